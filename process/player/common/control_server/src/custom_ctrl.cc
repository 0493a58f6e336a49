/*
 * custom_ctrl.cc - the phone's class-1 requests whose codes begin "06":
 * rescan, library wipe and the work-mode code, through custom_ctrl_table.
 */
#include <cstring>

#include "tunecore_server.h"
#include "tunecore_server_interface.h"
#include "util.h"

const custom_ctrl_entry_t custom_ctrl_table[] = {
    {"0622", handle_manual_update_songs},
    {"0621", comm_handler_clear_song_db},
    {"0607", comm_handler_get_work_mode},
    {nullptr, nullptr},
};

int custom_ctrl(mq_cmd_t *cmd)
{
    for (const custom_ctrl_entry_t *e = custom_ctrl_table; e->code; e++) {
        if (strncmp(cmd->cmd, e->code, strlen(e->code)) != 0)
            continue;
        if (e->handler)
            e->handler(cmd);
        else
            log_warn("cmd %s, no handler\n", cmd->cmd);
        break;
    }
    return 0;
}
