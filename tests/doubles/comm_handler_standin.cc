/*
 * comm_handler_standin.cc - the control server's reports and play control
 * as the engine calls them, for the engine's tests, which do not run the
 * control server (the player daemon links the real one).
 * The reports are built and sent for real ("/ui" and the phone link); the
 * play control starts nothing and answers as the test set it; the folder
 * release has nothing to release.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "cmd_text.h"
#include "comm_handler_interface.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "util.h"
#include "zuvo_link.h"

namespace {

std::string text_arg(const char *text)
{
    return text ? text : "(null)";
}

/* Writes the text to the phone when one is connected: the write's result,
 * -1 without a phone. Recorded as "phone_link(text)" either way, so that
 * tests see what a phone would get. */
int to_phone(const char *text)
{
    standin_record("phone_link", text);
    if (!get_zuvo_link_status())
        return -1;
    return zuvo_link_write(text, static_cast<int>(strlen(text)));
}

} // namespace

int comm_send_ui_play_status(int queue, int status, int sample_rate, int is_dsd, int is_mqa,
                             int bt_codec)
{
    char text[1024];
    snprintf(text, sizeof text, "status=%d,sample=%d,dsd=%d,mqa=%d,bt_code=%d", status,
             sample_rate, is_dsd, is_mqa, bt_codec);
    standin_record("comm_send_ui_play_status", std::to_string(queue) + ", " + text);
    return send_mq_msg(queue, text, MQ_FLAG_PLAY_STATUS);
}

int comm_send_play_state(int type, int state)
{
    standin_record("comm_send_play_state", std::to_string(type) + ", " + std::to_string(state));
    char body[32];
    snprintf(body, sizeof body, "{\"state\":%d}", state);
    char *msg = nullptr;
    if (generate_command(type, "a202", 8, "", body, &msg) != 0 || !msg) {
        printf("msg null!\n");
        return 0;
    }
    to_phone(msg);
    send_mq_msg(MQ_UI, msg, MQ_FLAG_CMD_TEXT);
    free(msg);
    return 0;
}

namespace {
std::mutex g_play_ctrl_lock;
std::deque<int> g_play_ctrl_results;
} // namespace

void standin_set_play_ctrl_results(const std::vector<int> &results)
{
    std::lock_guard<std::mutex> l(g_play_ctrl_lock);
    g_play_ctrl_results.assign(results.begin(), results.end());
}

int comm_play_ctrl(int type, int play_ctrl, int idx)
{
    standin_record("comm_play_ctrl", std::to_string(type) + ", " + std::to_string(play_ctrl) +
                                         ", " + std::to_string(idx));
    std::lock_guard<std::mutex> l(g_play_ctrl_lock);
    if (g_play_ctrl_results.empty())
        return -1;
    int r = g_play_ctrl_results.front();
    g_play_ctrl_results.pop_front();
    return r;
}

/* Recorded and answered as comm_play_ctrl with class 0: the sequencer's
 * tests read one sequence of play controls. */
int comm_play_ctrl_track_end(int play_ctrl, int idx)
{
    return comm_play_ctrl(0, play_ctrl, idx);
}

int comm_send_link_msg(const char *text, int to_ui)
{
    standin_record("comm_send_link_msg", text_arg(text) + ", " + std::to_string(to_ui));
    if (!text) {
        printf("msg null!\n");
        return -1;
    }
    to_phone(text);
    if (to_ui)
        send_mq_msg(MQ_UI, text, MQ_FLAG_CMD_TEXT);
    return 0;
}

int comm_send_phone_link_msg(const char *code, int value)
{
    standin_record("comm_send_phone_link_msg", text_arg(code) + ", " + std::to_string(value));
    char text[64];
    snprintf(text, sizeof text, "%s%s%04X", code ? code : "", "000C", value);
    int result = to_phone(text);
    if (!get_zuvo_link_status())
        log_debug("link not connect\n");
    return result;
}

void comm_send_ui_link_msg(const char *code, int value)
{
    standin_record("comm_send_ui_link_msg", text_arg(code) + ", " + std::to_string(value));
    char text[20];
    snprintf(text, sizeof text, "%s%s%04X", code ? code : "", "000C", value);
    send_mq_msg(MQ_UI, text, MQ_FLAG_CMD_TEXT);
    log_notice("[PLAYER SEND]: %s\n", text);
}

int comm_send_play_position(long ms)
{
    standin_record("comm_send_play_position", std::to_string(ms));
    char text[32];
    snprintf(text, sizeof text, "a1030010%08lx", ms);
    return to_phone(text);
}

int comm_handler_get_folder_msg(int type, int offset, const char *folder, int to_ui)
{
    standin_record("comm_handler_get_folder_msg", std::to_string(type) + ", " +
                                                      std::to_string(offset) + ", " +
                                                      text_arg(folder) + ", " +
                                                      std::to_string(to_ui));
    return 0;
}
