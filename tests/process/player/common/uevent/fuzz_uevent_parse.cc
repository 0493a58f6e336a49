/*
 * fuzz_uevent_parse.cc - any bytes (not terminated: the length alone bounds
 * them) as a hot-plug message: the parser reads nothing beyond them and
 * gives an event of its table.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "uevent_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UEVENT_MSG_BUF_SIZE)
        return 0;
    // Exactly the input bytes on the heap, so any read past them is caught.
    std::vector<char> msg(data, data + size);
    uevent_record_t rec;
    uevent_parse(msg.data(), msg.size(), &rec);
    switch (rec.event) {
    case EVENT_NONE: case EVENT_SDCARD: case EVENT_POWER_SUPPLY_USB: case EVENT_CHARGING:
    case EVENT_NOT_CHARGING: case EVENT_BATTERY_FULL: case EVENT_POWER_SUPPLY_AC:
    case EVENT_BOARD_VIRTUAL: case EVENT_USB_DAC_ADD: case EVENT_USB_DAC_REMOVE:
    case EVENT_USB_HOST_ADD: case EVENT_USB_HOST_REMOVE: case EVENT_USB_ROLE:
    case EVENT_USB_DAC_FORMAT:
        break;
    default:
        abort();
    }
    if (rec.param2 != 0 && rec.param2 != 1)
        abort();
    return 0;
}
