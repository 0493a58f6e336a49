/*
 * panel_senders.cc - the setting commands the panel daemon puts on the
 * player daemon's queue "/player": one sender per setting, each with its
 * kind and text. An argument outside a sender's values sends nothing.
 */
#include <cstdio>

#include "mq_transport.h"
#include "tunepanel_server.h"

namespace {

void send(int kind, const char *text)
{
    send_mq_msg(MQ_PLAYER, text, kind);
}

/* The index as one decimal digit when it is below count. */
void send_index(int kind, int index, int count)
{
    if (index < 0 || index >= count)
        return;
    char text[2] = {static_cast<char>('0' + index), '\0'};
    send(kind, text);
}

/* The text of a table when the index is inside it. */
template <size_t N>
void send_choice(int kind, int index, const char *const (&texts)[N])
{
    if (index >= 0 && static_cast<size_t>(index) < N)
        send(kind, texts[index]);
}

} // namespace

void send_work_mode(int index)
{
    static const int k_kinds[] = {MQ_FLAG_MODE_LOCAL,   MQ_FLAG_MODE_DLNA, MQ_FLAG_MODE_YELTO,
                                  MQ_FLAG_MODE_AIRPLAY, MQ_FLAG_MODE_MIX,  MQ_FLAG_MODE_BTSINK};
    if (index >= 0 && index < static_cast<int>(sizeof k_kinds / sizeof k_kinds[0]))
        send(k_kinds[index], nullptr);
}

void send_out_dev(int index)
{
    static const char *const k_texts[] = {"OUT SPD", "OUT USB", "OUT BT"};
    send_choice(MQ_FLAG_OUT_DEV, index, k_texts);
}

void send_dsd_mode(int index)
{
    static const char *const k_texts[] = {"DSD D2P", "DSD DOP"};
    send_choice(MQ_FLAG_DSD_MODE, index, k_texts);
}

void send_mem_play(int index)
{
    static const char *const k_texts[] = {"MANUAL", "AUTO"};
    send_choice(MQ_FLAG_MEMORY_PLAY, index, k_texts);
}

void send_vol_mode(int index)
{
    static const char *const k_texts[] = {"VOL ADJ", "VOL MAX"};
    send_choice(MQ_FLAG_VOLUME_MODE, index, k_texts);
}

void send_light_on_time(int index)
{
    send_index(MQ_FLAG_LIGHT_ON_TIME, index, 6);
}

void send_light_level(int index)
{
    send_index(MQ_FLAG_LIGHT_LEVEL, index, 3);
}

void send_rgb_level(int level, int save)
{
    send_index(save ? MQ_FLAG_RGB_LEVEL_STORE : MQ_FLAG_RGB_LEVEL, level, 6);
}

void send_rgb_status(int index)
{
    send_index(MQ_FLAG_RGB_STATE, index, 3);
}

void send_rgb_colour(int r, int g, int b)
{
    for (int c : {r, g, b})
        if (c < 0 || c > 255)
            return;
    char text[32];
    snprintf(text, sizeof text, "R=%d,G=%d,B=%d", r, g, b);
    send(MQ_FLAG_RGB_COLOUR, text);
}

void send_mute(int mute)
{
    static const char *const k_texts[] = {"CLOSE", "OPEN"};
    send_choice(MQ_FLAG_MUTE, mute, k_texts);
}

void rgb_light_off(void)
{
    send(MQ_FLAG_RGB_LEVEL, "0");
}

void send_net_state(int state)
{
    const char *text = "NONE";
    if (state == 1)
        text = "ETH";
    else if (state == 3)
        text = "WLAN";
    else if (state == 5)
        text = "LINK";
    send(MQ_FLAG_NET_STATE, text);
}

void send_volume_step(int up)
{
    send(up ? MQ_FLAG_VOLUME_UP : MQ_FLAG_VOLUME_DOWN, nullptr);
}

void send_volume_max(void)
{
    send(MQ_FLAG_VOLUME_MAX, nullptr);
}
