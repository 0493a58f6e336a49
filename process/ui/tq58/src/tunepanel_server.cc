/*
 * tunepanel_server.cc - the panel daemon's "/ui" loop: one message at a
 * time off the receive list of g_mq_t, dispatched by its kind.
 *
 * Until the first settings text has created the panel state every other
 * kind is dropped. A settings text that fails to create the state leaves
 * the loop unconfigured, so the next one tries again and no handler ever
 * meets a missing record. Handlers run under the panel state lock; the
 * restart of the player daemon runs outside it, so the timer and the
 * blinking go on meanwhile.
 */
#include "tunepanel_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmd_text.h"
#include "tq58_control.h"
#include "tq58_ir_control.h"
#include "tq58_key.h"
#include "util.h"

std::atomic<int> g_sys_init{0};

namespace {

/* "key=NUMBER" in a "code=..,value=.." text, in the given base; 0 when
 * missing. */
int field(const char *text, const char *key, int base)
{
    const char *p = text ? strstr(text, key) : nullptr;
    if (!p)
        return 0;
    return static_cast<int>(strtol(p + strlen(key), nullptr, base));
}

void handle_device_event(const char *text)
{
    if (strcmp(text, "DISK IN") == 0) {
        log_notice("DISK IN\n");
        udisk_in_handler();
    } else if (strcmp(text, "DISK OUT") == 0) {
        log_notice("DISK OUT\n");
        udisk_out_handler();
    } else if (strcmp(text, "ADD") == 0 || strcmp(text, "REMOVE") == 0) {
        const int in = text[0] == 'A';
        log_notice(in ? "USB ADD\n" : "USB REMOVE\n");
        set_usb_dev_in(in);
        reopen_tunecore(1);
    }
}

void handle_configured(int flag, const char *text, int len, mq_node_t *node)
{
    switch (flag) {
    case MQ_FLAG_PART:
        if (insert_array_queue_handler(text, MQ_FLAG_PART, len) < 0)
            printf("insert_array_queue_handler failde!\n");
        break;
    case MQ_FLAG_LAST_PART:
        tunepanel_join_parts(node);
        break;
    case MQ_FLAG_VOLUME: {
        Tq58Lock lock;
        ui_volume_update(static_cast<int>(strtol(text, nullptr, 10)));
        break;
    }
    case MQ_FLAG_VOLUME_QUERY: {
        char reply[16];
        snprintf(reply, sizeof reply, "%d", get_tq58_volume());
        send_mq_msg(MQ_PLAYER, reply, MQ_FLAG_VOLUME_QUERY);
        break;
    }
    case MQ_FLAG_UI_MUTE: {
        Tq58Lock lock;
        if (strcmp(text, "OPEN") == 0)
            ui_mute_on();
        else if (strcmp(text, "CLOSE") == 0)
            ui_mute_off();
        break;
    }
    case MQ_FLAG_PLAY_STATUS: {
        Tq58Lock lock;
        if (strcmp(text, "USB_HOST_NULL") == 0)
            show_no_usb();
        else
            parse_play_status(text);
        break;
    }
    case MQ_FLAG_KEY: {
        Tq58Lock lock;
        tq58_key_event(field(text, "code=", 10), field(text, "value=", 10));
        break;
    }
    case MQ_FLAG_IR: {
        const int code = field(text, "code=", 10);
        const int value = field(text, "value=", 16);
        printf("code=%d,value=%x\n", code, static_cast<unsigned>(value));
        Tq58Lock lock;
        tq58_ir_event(code, value);
        break;
    }
    case MQ_FLAG_DEVICE_EVENT:
        handle_device_event(text);
        break;
    case MQ_FLAG_SETTINGS:
        // a later settings text updates the record; nothing starts twice
        init_tq58_project(text);
        break;
    case MQ_FLAG_RESTART:
        log_debug("PLAYER_NEED_REOPEN\n");
        reopen_tunecore(1);
        break;
    case MQ_FLAG_BT_STATE: {
        Tq58Lock lock;
        if (strcmp(text, "PAIRING") == 0)
            set_bt_connected(0);
        else if (strcmp(text, "CONNECT") == 0)
            set_bt_connected(1);
        break;
    }
    default:
        break; // command texts, the player's own kinds and 47 and above
    }
}

void dispatch_node(mq_node_t *node, void *)
{
    tunepanel_buf_queue_trans(node);
}

} // namespace

void tunepanel_buf_queue_trans(mq_node_t *node)
{
    if (!node)
        return;
    const int flag = node->flag;
    const char *text = node->data ? node->data : "";
    const int len = node->len;
    if (flag != MQ_FLAG_VOLUME_QUERY)
        log_debug("[UI]:data:%s, flag=%d,len=%d\n", text, flag, len);
    if (!g_sys_init.load()) {
        if (flag == MQ_FLAG_SETTINGS) {
            if (init_tq58_project(text) == 0)
                g_sys_init.store(1);
        } else {
            log_warn("sys not init, skip cmd %d\n", flag);
        }
        return;
    }
    handle_configured(flag, text, len, node);
}

void tunepanel_join_parts(mq_node_t *node)
{
    if (!node)
        return;
    char *out = nullptr;
    if (get_array_queue_data(&out, node->data ? node->data : "", node->flag, node->len) == 0 &&
        out) {
        printf("out=%s, strlen(out)=%d\n", out, static_cast<int>(strlen(out)));
        free(out);
    }
}

int tunepanel_array_queue_trans_soon(mq_node_t *node)
{
    mq_cmd_t *cmd = node && node->data ? mq_cut_out_data(node->data) : nullptr;
    if (!cmd) {
        log_error("extract data fail\n");
        return -1;
    }
    printf("cmd:%s, data_len=%d, other=%s\n", cmd->cmd, cmd->data_len, cmd->other ? cmd->other : "");
    if (strcmp(cmd->cmd, "a60a") == 0) {
        Tq58Lock lock;
        if (get_tq58_view()) {
            ui_show(UI_SHOW_TEXT, "NO DISK");
            set_tq58_menu_state(MENU_ERROR);
        }
    }
    mq_cmd_free(cmd);
    return 0;
}

/* One message per pass and 10 ms after each pass, so that a burst is
 * drained at most 100 messages a second; while the receive list is empty
 * a pass waits until a message is appended instead of finding nothing
 * every 10 ms. */
void tunepanel_server_pass(void)
{
    g_mq_wait_handle_one(dispatch_node, nullptr, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void tunepanel_server_loop(void)
{
    start_mq_recv_thread(MQ_UI);
    for (;;)
        tunepanel_server_pass();
}
