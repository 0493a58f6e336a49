/*
 * usb_handler.cc - USB role and Type-C controller requests. The role text
 * goes to the kernel's role switch only after the controller's request, in
 * the order the controller expects.
 */
#include "usb_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board_io.h"
#include "box.h"
#include "util.h"

namespace {

const char k_usbcc_dev[] = "/dev/usbcc_ioctl";

constexpr int k_no_device = -1;
constexpr int k_request_failed = -2;

/* One open-request-close: 0, k_no_device or k_request_failed. */
int usbcc_call(unsigned long request, unsigned long value)
{
    int fd = board_open(k_usbcc_dev);
    if (fd < 0) {
        log_error("open %s failed!\n", k_usbcc_dev);
        return k_no_device;
    }
    int ret = board_ioctl_value(fd, request, value);
    if (ret < 0)
        log_error("usbcc ioctl 0x%08lx failed: %s\n", request, strerror(errno));
    board_close(fd);
    return ret < 0 ? k_request_failed : 0;
}

int usbcc_request(unsigned long request, unsigned long value)
{
    return usbcc_call(request, value) == 0 ? 0 : -1;
}

int write_role(const char *role)
{
    std::string path = box_path(USB_ROLE_SWITCH_FILE);
    /* O_TRUNC: a sysfs attribute ignores it; a plain file (the simulated
     * box) then holds exactly the last role written. */
    int fd = open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        log_info("open %s failed!\n", USB_ROLE_SWITCH_FILE);
        return -1;
    }
    size_t len = strlen(role);
    ssize_t n = write(fd, role, len);
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        log_error("write %s to %s failed: %s\n", role, USB_ROLE_SWITCH_FILE, strerror(err));
        return -1;
    }
    return 0;
}

/* The role switch is written even when the controller refused the
 * request, as the box always did; the failure is still reported. */
int switch_role(unsigned long request, const char *role)
{
    int ret = usbcc_call(request, 0);
    if (ret == k_no_device)
        return -1;
    int role_ret = write_role(role);
    return ret < 0 || role_ret < 0 ? -1 : 0;
}

} // namespace

int set_usb_host(void)
{
    return switch_role(USBCC_IOC_HOST, "host");
}

int set_usb_device(void)
{
    return switch_role(USBCC_IOC_DEVICE, "device");
}

int set_usb_low_pwr(void)
{
    return usbcc_request(USBCC_IOC_LOW_POWER, 0);
}

int set_cc_en(int on)
{
    return usbcc_request(USBCC_IOC_CC_EN, static_cast<unsigned long>(on));
}

int set_cc_dfp(void)
{
    return usbcc_request(USBCC_IOC_DFP, 0);
}

int set_cc_ufp(void)
{
    return usbcc_request(USBCC_IOC_UFP, 0);
}

int set_reset(void)
{
    return usbcc_request(USBCC_IOC_RESET, 0);
}

int set_cc_work_state(int state)
{
    return usbcc_request(USBCC_IOC_WORK_STATE, static_cast<unsigned long>(state));
}
