/*
 * main.cc - the panel daemon tunepanel: opens its devices, starts the
 * watchdog that brings up the player daemon, and runs the "/ui" loop for
 * the life of the process.
 *
 * No step's result is tested: a device that cannot be opened is missing
 * and the daemon runs on without it. The panel's own services (timer,
 * blinking, network, kernel log) start when the first settings text has
 * arrived.
 */
#include <cstdio>

#include "lcd_handler.h"
#include "maint_util.h"
#include "mdio_handler.h"
#include "mq_transport.h"
#include "tq58_control.h"
#include "tunepanel_server.h"
#include "util.h"

int main()
{
    /* Log records and the lines printed on standard output reach a log
     * file in the order they were written. */
    setvbuf(stdout, nullptr, _IOLBF, 0);

    log_init(TQ58_LOG_CONF);
    g_mq_init();
    open_kmsg_log();
    mdio_init();
    open_lcd_fd();
    start_tq58_init_thread();
    tunepanel_server_loop();

    mdio_deinit();
    close_lcd_fd();
    g_mq_deinit();
    close_kmsg_log();
    log_fini();
    return 0;
}
