/*
 * main.cc - the player daemon tunecore: starts its services in one fixed
 * order, loads the stored settings and runs the command loop for the life
 * of the process.
 *
 * No step's result is tested: a service that cannot start is missing and
 * the daemon runs on without it (the database manager alone ends the
 * process when it cannot create its folder). No work mode is opened here;
 * the first keep-alive that finds the system open does that.
 */
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "db_manager.h"
#include "decoder.h"
#include "fd_budget.h"
#include "mq_transport.h"
#include "pcm_control.h"
#include "player_output.h"
#include "sound_effects.h"
#include "system_core.h"
#include "tunecore_server.h"
#include "tunecore_server_interface.h"
#include "uevent_handler.h"
#include "uevent_listener.h"
#include "util.h"
#include "yelto_host.h"

namespace {

/* The sound-effects preset of every start (POP). */
constexpr int k_start_eq_style = 4;

void step(const char *name)
{
    log_info("start: %s\n", name);
}

} // namespace

int main()
{
    /* A phone that goes away mid-reply must cost a failed write, not the
     * process. */
    signal(SIGPIPE, SIG_IGN);
    /* Log records and the lines printed on standard output reach a log
     * file in the order they were written. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    /* Every door's share of descriptors is counted under this limit, and
     * the UPnP stack's select() cannot wait on a descriptor above it. */
    const int limited = fd_budget::apply_soft_limit();
    /* Large blocks in mappings of their own and free memory at an arena's
     * top given back, at fixed bounds: otherwise the allocator raises both
     * bounds after the first large block is freed, and the memory of a
     * burst of large answers or event bodies (built on the network doors'
     * threads, each with an arena of its own) stays resident for good. */
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);

    log_init(TQ58_LOG_CONF);
    if (limited != fd_budget::k_soft_limit)
        log_error("start: descriptor limit %d, not the %d the doors' shares are counted for\n", limited,
                  fd_budget::k_soft_limit);
    /* Nothing of a script host of an earlier run (one that outlived a
     * daemon killed hard) lives on to hold a port or a share of its
     * user's processes: before any service binds. */
    step("yelto_end_script_users");
    yelto_end_script_users();
    /* What a host may make the kernel hold is bounded before the first. */
    step("yelto_bound_script_hosts");
    yelto_bound_script_hosts();
    step("db_manager_server_init");
    db_manager_server_init();
    step("g_mq_init");
    g_mq_init();
    step("system_core_init");
    system_core_init();
    step("init_decoder");
    init_decoder();
    step("init_pcm_device");
    init_pcm_device();
    step("init_player");
    init_player();
    set_eq_style(k_start_eq_style);
    step("start_uevent_listener");
    start_uevent_listener();
    step("bind_usb_event_listeners");
    bind_usb_event_listeners();
    step("player_load_sys_conf");
    player_load_sys_conf();
    step("start_mq_recv_thread");
    start_mq_recv_thread(MQ_PLAYER);
    /* A rescan that a crash or a power loss cut short left a partial
     * library: it runs again once a disk is mounted. */
    resume_interrupted_scan();
    step("player_server_handle");
    player_server_handle();
    return 0;
}
