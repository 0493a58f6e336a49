/*
 * system_core.cc - the TQ58 model's hardware start-up in the player daemon.
 */
#include "system_core.h"

#include "ir_handler.h"
#include "key_handler.h"
#include "rgb_control.h"

int system_core_init(void)
{
    start_ir_server();
    init_rgb_control();
    return start_key_server(TQ58_KEY_DEVICE_NAME);
}

void system_core_prepare(void) {}

void system_core_release(void) {}
