/*
 * bt_sink_standin.cc - the Bluetooth sink as the work mode and the output
 * changes call it, recorded only, for the tests that do not run the sink
 * (the player daemon links the real one).
 */
#include "bt_sink_server.h"
#include "neighbour_standins.h"

int init_bt_sink(btsink_player_ops *ops)
{
    standin_record("init_bt_sink", ops ? "record" : "(null)");
    return 0;
}

void close_bt_sink(void)
{
    standin_record("close_bt_sink", "");
}

void start_bt_sink_read_thread(void)
{
    standin_record("start_bt_sink_read_thread", "");
}

void stop_bt_sink_read_thread(void)
{
    standin_record("stop_bt_sink_read_thread", "");
}
