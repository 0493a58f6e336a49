/*
 * tunecore_server.cc - the player daemon's command loop: one message of the
 * receive list per pass, handed to the panel kinds, the keep-alive or the
 * phone-request router; the keep-alive that opens the stored work mode once;
 * the stored settings applied at start-up; and the routing of phone
 * requests by header class (class 1 is routed on in player_ctrl.cc and
 * custom_ctrl.cc).
 */
#include "tunecore_server.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sqlite3.h>

#include "comm_handler_interface.h"
#include "play_order.h"
#include "pcm_control.h"
#include "player_interface.h"
#include "player_output.h"
#include "sysconfig.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "vol_manager.h"

namespace {

using namespace std::chrono_literals;

/* The pause after starting the resume thread, so that it finds the disks
 * before the next request arrives. */
constexpr auto k_resume_start_pause = 1s;

/* 1 once the keep-alive has opened the stored work mode; never cleared, so
 * a run of the daemon opens at most one mode. Only the loop's thread uses it. */
int work_mode_opened = 0;

/* SYSCONFIG column positions of "SELECT *" (0 is the row ID). */
enum sys_conf_position {
    POS_DSD_MODE = SYS_CONF_DSD_MODE,
    POS_OUT_DEV = SYS_CONF_OUT_DEV,
    POS_VOLUME = SYS_CONF_VOLUME,
    POS_WORK_MODE = SYS_CONF_WORK_MODE,
    POS_VOL_MODE = SYS_CONF_VOL_MODE,
    POS_PLAY_MODE = SYS_CONF_PLAY_MODE,
    POS_MEMORY_PLAY = SYS_CONF_MEMORY_PLAY,
};

/* A column's value text, null when the row has no such column. */
const char *column(int argc, char **argv, int pos)
{
    return argv && pos < argc ? argv[pos] : nullptr;
}

int column_int(int argc, char **argv, int pos)
{
    const char *v = column(argc, argv, pos);
    return v ? atoi(v) : 0;
}

double column_double(int argc, char **argv, int pos)
{
    const char *v = column(argc, argv, pos);
    return v ? atof(v) : 0.0;
}

void handle_node(mq_node_t *node, void *)
{
    const int kind = node->flag;
    /* The keep-alive and the panel's volume answer come every 2 s. */
    if (kind != MQ_FLAG_KEEP_ALIVE && kind != MQ_FLAG_VOLUME_QUERY)
        log_debug("[PLAYER RECV]:flag=%d, data=%s\n", kind, node->data ? node->data : "");
    if (kind == MQ_FLAG_CMD_TEXT)
        tunecore_buf_queue_trans(node);
    else if (kind >= 1 && kind < MQ_FLAG_KEEP_ALIVE)
        tunecore_buf_queue_trans_tq58(node);
    else if (kind == MQ_FLAG_KEEP_ALIVE)
        player_sys_init_ok();
}

void start_memory_play()
{
    comm_play_memory_server();
}

} // namespace

/* ---- the loop ---------------------------------------------------------------- */

int player_server_handle_one(void)
{
    return g_mq_handle_one(handle_node, nullptr);
}

int player_server_wait_one(int timeout_ms)
{
    return g_mq_wait_handle_one(handle_node, nullptr, timeout_ms);
}

/* The loop sleeps while the receive list is empty and wakes when a feeder
 * appends a message; it takes one message per pass, in the order they were
 * appended. */
void player_server_handle(void)
{
    for (;;)
        player_server_wait_one(-1);
}

/* ---- stored settings ------------------------------------------------------------- */

int player_load_cb(void *, int argc, char **argv, char **col_names)
{
    log_info("query SYSCONFIG table of all colume num: %d\n", argc);
    for (int i = 0; i < argc; i++)
        log_info("colume: %s = %s\n", col_names && col_names[i] ? col_names[i] : "",
                 argv && argv[i] ? argv[i] : "NULL");

    set_dsd_mode(column_int(argc, argv, POS_DSD_MODE));
    set_out_device(0, column_int(argc, argv, POS_OUT_DEV));
    set_volume_callback(column_double(argc, argv, POS_VOLUME));
    set_work_mode(column_int(argc, argv, POS_WORK_MODE));
    /* A stored mute never survives a restart. */
    set_player_mute_status(0);
    set_player_vol_mode(column_int(argc, argv, POS_VOL_MODE));
    set_play_mode(column_int(argc, argv, POS_PLAY_MODE));
    set_memory_play(column_int(argc, argv, POS_MEMORY_PLAY));
    return 0;
}

int player_load_sys_conf(void)
{
    int rc = query_sys_config(player_load_cb, nullptr);
    if (rc != SQLITE_OK) {
        log_error("load err : %s\n", sqlite3_errstr(rc));
        return -1;
    }
    return 0;
}

/* ---- keep-alive ------------------------------------------------------------------ */

void player_sys_init_ok(void)
{
    if (work_mode_opened)
        return;
    if (!get_ui_status())
        return;
    const int mode = get_work_mode();
    log_info("SYS_INIT_OK! %s\n", get_work_mode_name(mode));
    open_player(mode);
    work_mode_opened = 1;
    if (mode == LOCALPLAYER && get_memory_play() != 0) {
        only_once_thread_start(start_memory_play);
        std::this_thread::sleep_for(k_resume_start_pause);
    }
}

/* ---- phone requests ---------------------------------------------------------------- */

int tunecore_buf_queue_trans(mq_node_t *node)
{
    if (!node || node->flag != MQ_FLAG_CMD_TEXT)
        return 0;
    int ret = tunecore_array_queue_trans_soon(node);
    if (ret < 0)
        log_error("MQ_S_RESPONSE_SOON error:ret=%d\n", ret);
    return 0;
}

int tunecore_array_queue_trans_soon(mq_node_t *node)
{
    if (!node || !node->data) {
        log_error("node->data is NULL\n");
        return -1;
    }
    mq_cmd_t *cmd = mq_cut_out_data(node->data);
    if (!cmd) {
        log_error("extract data fail\n");
        return -1;
    }
    int ret = 0;
    switch (cmd->type) {
    case 0:
        ret = zuvo_link_8B_cmd_handler(cmd);
        break;
    case 1:
        zuvo_link_12B_cmd_handler(cmd);
        break;
    case 2:
        zuvo_link_16B_cmd_handler(cmd);
        break;
    default:
        break;
    }
    free_and_null(&cmd->other);
    free_and_null(&cmd);
    return ret;
}

int zuvo_link_8B_cmd_handler(mq_cmd_t *cmd)
{
    const char *code = cmd->cmd;
    if (strcmp(code, "0425") == 0 || strcmp(code, "0435") == 0 || strcmp(code, "0445") == 0)
        return 0;
    if (strcmp(code, "0501") == 0) {
        char *text = nullptr;
        comm_handler_get_device_msg(0, &text);
        comm_send_link_msg(text, 0);
        free(text);
        return 0;
    }
    if (strcmp(code, "0105") == 0)
        return comm_handler_get_play_mode();
    if (strcmp(code, "0202") == 0)
        return comm_handler_get_playing_song_msg(0);
    if (strcmp(code, "0599") == 0)
        return comm_handler_answer_0599(0);
    log_error("untreated cmd:%s\n", code);
    return -1;
}

int zuvo_link_12B_cmd_handler(mq_cmd_t *cmd)
{
    const char *code = cmd->cmd;
    if (strncmp(code, "01", 2) == 0 || strncmp(code, "02", 2) == 0 ||
        strncmp(code, "04", 2) == 0 || strncmp(code, "05", 2) == 0)
        player_ctrl(cmd);
    else if (strncmp(code, "06", 2) == 0)
        custom_ctrl(cmd);
    return 0;
}

int zuvo_link_16B_cmd_handler(mq_cmd_t *cmd)
{
    const char *code = cmd->cmd;
    if (strcmp(code, "0103") == 0) {
        /* The two 16-bit fields are the halves of a position in ms that may
         * exceed an int; past INT_MAX it is as far as a seek can go. */
        char text[16];
        snprintf(text, sizeof text, "%04X%04X", static_cast<unsigned>(cmd->arg1) & 0xFFFFu,
                 static_cast<unsigned>(cmd->arg2) & 0xFFFFu);
        int64_t ms = (static_cast<int64_t>(cmd->arg1 & 0xFFFF) << 16) + (cmd->arg2 & 0xFFFF);
        if (ms > INT_MAX)
            ms = INT_MAX;
        log_debug("seconds_str: %s, play_time: %d\n", text, static_cast<int>(ms));
        comm_handler_seek(static_cast<int>(ms));
        return 0;
    }
    if (strcmp(code, "0100") == 0) {
        const int kind = cmd->arg2;
        const int index = cmd->arg1;
        const char *name = cmd->other;
        switch (kind) {
        case 0:
            set_play_type(kind);
            comm_list_play_control(0, index);
            break;
        case 1:
            set_play_type(kind);
            comm_all_play_control(0, index);
            break;
        case 2:
            set_play_type(kind);
            comm_artist_play_control(0, index, name);
            break;
        case 3:
            set_play_type(kind);
            comm_album_play_control(0, index, name);
            break;
        case 4:
            set_play_type(kind);
            comm_folder_play_control(0, index, name);
            break;
        case 6:
            set_play_type(kind);
            comm_love_play_control(0, index);
            break;
        case 10:
            set_play_type(kind);
            comm_style_play_control(0, index, name);
            break;
        default:
            break;
        }
    }
    return 0;
}
