/*
 * update_pending.cc - the entries of the update and log module (kernel-log
 * capture, USB-disk and online updates, log export) while that module is
 * not part of the program: each call is logged, no thread is started and
 * every action reports that it found nothing to do. That module replaces
 * this file.
 */
#include "tq58_update.h"

#include <cstdio>

#include "util.h"

int start_kernel_log_thread(void)
{
    log_info("start_kernel_log_thread: the kernel-log capture is not part of this build\n");
    return 0;
}

void stop_kernel_log_thread(void)
{
    log_info("stop_kernel_log_thread: the kernel-log capture is not part of this build\n");
}

int tq58_udisk_update(void)
{
    log_info("tq58_udisk_update: the USB-disk update is not part of this build\n");
    return -1;
}

int export_log_to_udisk(void)
{
    log_info("export_log_to_udisk: the log export is not part of this build\n");
    return -1;
}

int tq58_ota_check(char *text, int size)
{
    log_info("tq58_ota_check: the online update is not part of this build\n");
    snprintf(text, static_cast<size_t>(size), " ERROR");
    return 0;
}

int tq58_ota_run(int yes, char *text, int size)
{
    log_info("tq58_ota_run %d: the online update is not part of this build\n", yes);
    if (size > 0)
        text[0] = '\0';
    return 0;
}
