/*
 * tunecore_server_interface.cc - the senders through which the player daemon
 * answers the phone app and copies replies and pushes to the panel daemon's
 * inbox "/ui", and the phone's folder page.
 *
 * The phone reads every frame by the length in its header, so a field that
 * could outgrow its fixed width (a count in 4 hexadecimal digits, the play
 * position in 8) is limited to the largest value the width can carry: a
 * wider field would shift every later frame the phone reads.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box.h"
#include "cmd_text.h"
#include "comm_cjson.h"
#include "comm_handler_interface.h"
#include "file_scanner.h"
#include "mq_transport.h"
#include "play_order.h"
#include "util.h"
#include "zuvo_link.h"

namespace {

constexpr unsigned long k_field4_max = 0xFFFFul;
constexpr unsigned long k_field8_max = 0xFFFFFFFFul;

unsigned long limit_field(long value, unsigned long max)
{
    if (value < 0)
        return 0;
    return static_cast<unsigned long>(value) > max ? max : static_cast<unsigned long>(value);
}

/* The text to the phone when one is connected: the write's result; -1
 * without a phone. */
int to_phone(const char *text, size_t len)
{
    if (!get_zuvo_link_status())
        return -1;
    return zuvo_link_write(text, static_cast<int>(len));
}

/* The 12-character push of comm_send_phone_link_msg and
 * comm_send_ui_link_msg. */
std::string link_push_text(const char *code, int value)
{
    char text[64];
    snprintf(text, sizeof text, "%s%s%04lX", code ? code : "", "000C",
             limit_field(value, k_field4_max));
    return text;
}

} // namespace

int comm_send_ui_play_status(int queue, int status, int sample_rate, int is_dsd, int is_mqa,
                             int bt_codec)
{
    char text[1024];
    snprintf(text, sizeof text, "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d", status,
             sample_rate, is_dsd, is_mqa, bt_codec);
    return send_mq_msg(queue, text, MQ_FLAG_PLAY_STATUS);
}

int comm_send_play_state(int type, int state)
{
    char body[32];
    snprintf(body, sizeof body, "{\"state\":%d}", state);
    char *msg = nullptr;
    if (generate_command(type, "a202", 8, "", body, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    to_phone(msg, strlen(msg));
    send_mq_msg(MQ_UI, msg, MQ_FLAG_CMD_TEXT);
    free(msg);
    return 0;
}

int comm_send_link_msg(const char *text, int to_ui)
{
    if (!text) {
        printf("msg null!\n");
        return -1;
    }
    to_phone(text, strlen(text));
    if (to_ui)
        send_mq_msg(MQ_UI, text, MQ_FLAG_CMD_TEXT);
    return 0;
}

int comm_send_phone_link_msg(const char *code, int value)
{
    if (!get_zuvo_link_status()) {
        log_debug("link not connect\n");
        return -1;
    }
    std::string text = link_push_text(code, value);
    return to_phone(text.c_str(), text.size());
}

void comm_send_ui_link_msg(const char *code, int value)
{
    std::string text = link_push_text(code, value);
    send_mq_msg(MQ_UI, text.c_str(), MQ_FLAG_CMD_TEXT);
    log_notice("[PLAYER SEND]: %s\n", text.c_str());
}

int comm_send_play_position(long ms)
{
    if (!get_zuvo_link_status())
        return 0;
    char text[32];
    snprintf(text, sizeof text, "a1030010%08lx", limit_field(ms, k_field8_max));
    return to_phone(text, strlen(text));
}

int comm_send_phone_link_msg_with_extern(const char *code, int value, const char *body)
{
    if (!get_zuvo_link_status()) {
        log_debug("link not connect\n");
        return -1;
    }
    if (!code) {
        log_error("cmd is NULL\n");
        return -1;
    }
    const size_t body_len = body ? strlen(body) : 0;
    const size_t size = strlen(code) + 8 + body_len + 1;
    char *msg = static_cast<char *>(malloc(size));
    if (!msg) {
        log_error("malloc msg failed\n");
        return -1;
    }
    snprintf(msg, size, "%s%04lX%04lX%s", code,
             limit_field(static_cast<long>(12 + body_len), k_field4_max),
             limit_field(value, k_field4_max), body ? body : "");
    int ret = to_phone(msg, strlen(msg));
    free(msg);
    return ret;
}

int get_monotonic_time(struct timespec *ts)
{
    return clock_gettime(CLOCK_MONOTONIC, ts);
}

/* ---- the folder page ----------------------------------------------------------- */

namespace {

/* The longest folder text the page takes (a longer one is refused rather
 * than cut, which would list another folder). */
constexpr size_t k_folder_max = 1023;

} // namespace

int comm_handler_get_folder_msg(int type, int offset, const char *folder, int to_ui)
{
    if (!folder) {
        file_scanner_free_buf();
        set_list_source(255);
        return 0;
    }
    /* The phone's root "mnt/" is the box's mount root; any other folder is
     * one that an earlier page gave the phone, used as it is. */
    std::string dir = strcmp(folder, "mnt/") == 0 ? std::string("/tmp/") : std::string(folder);
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    if (dir.size() > k_folder_max) {
        log_warn("folder too long: %zu characters\n", dir.size());
        return 0;
    }
    log_debug("folder: %s\n", dir.c_str());
    if (!dir_exists(box_path(dir).c_str())) {
        log_warn("folder: %s not exist\n", dir.c_str());
        return 0;
    }

    char *json = nullptr;
    int count = 0;
    {
        /* The scanner and folder playback share the listing. A folder
         * paged through again is not read again while it is unchanged. */
        auto listing = file_scanner_lock();
        file_scanner_free_buf();
        count = file_scanner_list_sorted(dir.c_str());
        file_data_t *entries = file_scanner_get_buf();
        if (count > 0 && entries)
            cjson_pack_folder_list(type, entries, &json, count, offset > 0 ? offset : 0);
    }
    if (!json) {
        log_warn("%s no subdir, or no music file!\n", dir.c_str());
        count = 0;
    }
    char count_field[16];
    snprintf(count_field, sizeof count_field, "%04lx", limit_field(count, k_field4_max));
    char *msg = nullptr;
    if (generate_command(type, "a408", 12, count_field, json ? json : "[]", &msg) != 0 || !msg) {
        printf("msg null!\n");
    } else {
        to_phone(msg, strlen(msg));
        if (to_ui)
            send_mq_msg(MQ_UI, msg, MQ_FLAG_CMD_TEXT);
    }
    free(msg);
    free(json);
    return 0;
}
