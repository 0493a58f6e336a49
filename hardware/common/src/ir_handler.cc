/*
 * ir_handler.cc - the IR receiver reader: every scan code, one message
 * each, to the panel daemon.
 */
#include "ir_handler.h"

#include <cstdio>

#include "input_reader.h"
#include "mq_transport.h"
#include "util.h"

namespace {

InputReader g_ir_reader;

void forward_scan_code(const input_event32_t &ev)
{
    if (ev.type != EV_TYPE_MSC)
        return;
    char text[64] = {};
    snprintf(text, sizeof text, "code=%d,value=%x", ev.code, static_cast<unsigned>(ev.value));
    send_mq_msg(MQ_UI, text, MQ_FLAG_IR);
}

void *loop_ir(void *)
{
    g_ir_reader.run("loop_ir", forward_scan_code);
    return nullptr;
}

} // namespace

int start_ir_server(void)
{
    if (g_ir_reader.start(IR_INPUT_NAME, loop_ir) != 0)
        return -1;
    log_info("start_ir_server!\n");
    return 0;
}

int stop_ir_server(void)
{
    return g_ir_reader.stop();
}
