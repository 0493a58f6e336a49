/*
 * uevent_handler.cc - what the player daemon does when a USB disk or a USB
 * DAC comes or goes.
 */
#include "uevent_handler.h"

#include <atomic>

#include "audio_track.h"
#include "bt_sink_server.h"
#include "comm_handler_interface.h"
#include "mount_storage_dev.h"
#include "mq_transport.h"
#include "pcm_control.h"
#include "player_output.h"
#include "uevent_listener.h"
#include "util.h"

namespace {

// Reacts to hot-plug of a USB disk or USB DAC and keeps the mount flag that other code reads
// through get_udisk_mounted. The callbacks run on the listener thread while dispatch holds the
// list lock, so none of them may bind or unregister a listener. Binding needs
// start_uevent_listener to have run first, as bind_listener fails without its list.
std::atomic<int> udisk_mounted{0};

uevent_listener_node *g_usb_audio_add_node = nullptr;
uevent_listener_node *g_usb_audio_remove_node = nullptr;
uevent_listener_node *g_usb_host_add_node = nullptr;
uevent_listener_node *g_usb_host_remove_node = nullptr;

// USB_HOST_NULL counts as selected because on_usb_audio_remove sets it in BTSINK mode; without it
// the next plug-in would be ignored.
bool usb_output_selected()
{
    int dev = get_out_device();
    return dev == USB_HOST || dev == USB_HOST_NULL;
}

void to_panel(const char *text)
{
    send_mq_msg(MQ_UI, text, MQ_FLAG_DEVICE_EVENT);
}

} // namespace

void on_usb_host_add(int action)
{
    log_info("usb_event:%d\n", action);
    to_panel(UEVENT_UI_DISK_IN);
    // The phone gets two messages: this one before the mount is tried, then its outcome.
    comm_send_phone_link_msg(UEVENT_PHONE_DISK_CODE, UDISK_STATE_IN);
    if (mount_udisk() == 0) {
        udisk_mounted = 1;
        comm_send_phone_link_msg(UEVENT_PHONE_DISK_CODE, UDISK_STATE_MOUNTED);
    } else {
        log_error("mount udisk failed\n");
        udisk_mounted = 0;
        comm_send_phone_link_msg(UEVENT_PHONE_DISK_CODE, UDISK_STATE_MOUNT_FAILED);
    }
}

void on_usb_host_remove(int action)
{
    log_info("usb_event:%d\n", action);
    // Cleared before the work mode is tested, so the flag drops in every mode.
    udisk_mounted = 0;
    to_panel(UEVENT_UI_DISK_OUT);
    if (get_work_mode() != LOCALPLAYER)
        return;
    int status = get_player_status();
    // The track ends before the unmount, as a file still open can keep a disk busy.
    if (status == PLAYER_PLAYING || status == PLAYER_PAUSED || status == PLAYER_PREPARING)
        audio_track_stop();
    comm_send_phone_link_msg(UEVENT_PHONE_DISK_CODE, UDISK_STATE_OUT);
    unmount_udisk();
}

void on_usb_audio_add(int action)
{
    log_info("usb_event:%d\n", action);
    if (!usb_output_selected())
        return;
    if (get_work_mode() == BTSINK) {
        // The output is switched before the reader starts; removal goes the other way round and
        // stops the reader first.
        set_out_device(0, USB_HOST);
        start_bt_sink_read_thread();
    } else {
        to_panel(UEVENT_UI_DAC_ADD);
    }
}

void on_usb_audio_remove(int action)
{
    log_info("usb_event:%d\n", action);
    if (!usb_output_selected())
        return;
    if (get_work_mode() == BTSINK) {
        stop_bt_sink_read_thread();
        set_out_device(0, USB_HOST_NULL);
    } else {
        to_panel(UEVENT_UI_DAC_REMOVE);
    }
}

int bind_usb_event_listeners(void)
{
    int rc = 0;
    // OR-ing the results lets all four bindings be tried; one failure gives -1 but leaves the
    // others bound.
    rc |= bind_listener(EVENT_USB_DAC_ADD, on_usb_audio_add, &g_usb_audio_add_node);
    rc |= bind_listener(EVENT_USB_DAC_REMOVE, on_usb_audio_remove, &g_usb_audio_remove_node);
    rc |= bind_listener(EVENT_USB_HOST_ADD, on_usb_host_add, &g_usb_host_add_node);
    rc |= bind_listener(EVENT_USB_HOST_REMOVE, on_usb_host_remove, &g_usb_host_remove_node);
    return rc ? -1 : 0;
}

void unbind_usb_event_listeners(void)
{
    // unregister_listener skips null handles and clears those it frees, so a partial binding or a
    // second call is harmless.
    unregister_listener(&g_usb_audio_add_node);
    unregister_listener(&g_usb_audio_remove_node);
    unregister_listener(&g_usb_host_add_node);
    unregister_listener(&g_usb_host_remove_node);
}

int get_udisk_mounted(void)
{
    return udisk_mounted.load();
}
