/*
 * player_ctrl.cc - the phone's class-1 requests whose codes begin "01",
 * "02", "04" or "05": library pages, media control, play mode, favourites
 * and volume, each handed to its handler with the request's first argument
 * (and body). Codes the table does not hold are dropped; every path
 * answers 0.
 */
#include <cstdlib>
#include <cstring>

#include "comm_handler_interface.h"
#include "tunecore_server.h"
#include "tunecore_server_interface.h"
#include "util.h"

namespace {

struct player_route {
    const char *code;
    void (*act)(const mq_cmd_t *cmd);
};

void favourites_page(const mq_cmd_t *cmd)
{
    if (!cmd->other)
        return;
    if (strcmp(cmd->other, MY_LOVE_PLAYLIST_NAME) == 0)
        comm_handler_get_playlist_song_msg_love(0, cmd->arg1);
    else
        log_debug("no support playlist %s\n", cmd->other);
}

void queue_position(const mq_cmd_t *)
{
    char *text = nullptr;
    comm_handler_get_queue_position_msg(0, &text);
    comm_send_link_msg(text, 0);
    free(text);
}

/* The codes that act; the phone's other codes of these groups ("0411",
 * "0450".."0453", "0416", "0460".."0462", "0410", "0470".."0474", "0417",
 * "0480".."0482", "0405", "0418".."0422", "0495".."0498", "0407", "0203")
 * are accepted and do nothing. */
const player_route k_routes[] = {
    {"0401", [](const mq_cmd_t *c) { comm_handler_get_all_song_msg(0, c->arg1); }},
    {"0402", [](const mq_cmd_t *c) { comm_handler_get_artist_msg(0, c->arg1); }},
    {"0403", [](const mq_cmd_t *c) { comm_handler_get_album_msg(0, c->arg1); }},
    {"0404", [](const mq_cmd_t *c) { comm_handler_get_style_msg(0, c->arg1); }},
    {"0406", [](const mq_cmd_t *c) { comm_handler_get_play_queue_msg(0, c->arg1); }},
    {"0426", queue_position},
    {"0502", [](const mq_cmd_t *c) { comm_handler_set_volume("0502", c->arg1); }},
    {"0201", [](const mq_cmd_t *c) { comm_handler_media_control(0, c->arg1); }},
    {"0102", [](const mq_cmd_t *c) { comm_handler_set_play_mode(c->arg1); }},
    {"0104", [](const mq_cmd_t *c) { comm_handler_set_playing_song_love(c->arg1); }},
    {"0106", [](const mq_cmd_t *c) { comm_handler_set_playing_song_to_list(0, c->arg1); }},
    {"0412", [](const mq_cmd_t *c) { comm_handler_get_artist_song_msg(0, c->arg1, c->other); }},
    {"0413", [](const mq_cmd_t *c) { comm_handler_get_album_song_msg(0, c->arg1, c->other); }},
    {"0414", [](const mq_cmd_t *c) { comm_handler_get_style_song_msg(0, c->arg1, c->other); }},
    {"0415", favourites_page},
    {"0408", [](const mq_cmd_t *c) { comm_handler_get_folder_msg(0, c->arg1, c->other, 0); }},
};

} // namespace

int player_ctrl(mq_cmd_t *cmd)
{
    for (const auto &r : k_routes) {
        if (strcmp(cmd->cmd, r.code) == 0) {
            r.act(cmd);
            break;
        }
    }
    return 0;
}
