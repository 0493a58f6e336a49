/*
 * key_handler.cc - the front-panel key reader: presses only, one message
 * each, to the panel daemon.
 */
#include "key_handler.h"

#include <cstdio>

#include "input_reader.h"
#include "mq_transport.h"

namespace {

InputReader g_key_reader;

void forward_key(const input_event32_t &ev)
{
    if (ev.type != EV_TYPE_KEY || ev.value != 1)
        return;
    char text[20];
    snprintf(text, sizeof text, "code=%d,value=%d", ev.code, 1);
    send_mq_msg(MQ_UI, text, MQ_FLAG_KEY);
}

void *loop_key(void *)
{
    g_key_reader.run("loop_key", forward_key);
    return nullptr;
}

} // namespace

int start_key_server(const char *name)
{
    return g_key_reader.start(name, loop_key);
}

int stop_key_server(void)
{
    return g_key_reader.stop();
}
