/*
 * gpio_handler.cc - general-purpose pins: one descriptor of "/dev/gpio" and
 * one lock for all its requests.
 */
#include "gpio_handler.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "board_io.h"
#include "util.h"

namespace {
std::mutex g_gpio_lock;
// -1 while closed. The request functions don't test for it; the request itself then fails with
// EBADF and is logged.
int g_gpio_fd = -1;
constexpr int k_einval = -22;
}

// Opens the new descriptor before closing the old one, so a failed reopen leaves the previous
// descriptor in use.
int gpio_open(void)
{
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    int fd = board_open("/dev/gpio");
    if (fd < 0) {
        log_error("open /dev/gpio fail: %s\n", strerror(errno));
        return -1;
    }
    if (g_gpio_fd >= 0)
        board_close(g_gpio_fd);
    g_gpio_fd = fd;
    return fd;
}

int gpio_close(void)
{
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    if (g_gpio_fd < 0)
        return -1;
    int ret = board_close(g_gpio_fd);
    // Back to -1, so a second close returns -1 instead of closing a number that may by then belong
    // to something else.
    g_gpio_fd = -1;
    return ret;
}

// Sends one block of 32-bit words: pin, count, then the values. Three values make 2 + 3 = 5 words,
// 20 bytes. A count of 0 is accepted, even with null values. Bad arguments return -22 without
// touching errno or the device, whereas a failed request returns the negative ioctl result.
int gpio_set_func(int pin, const int *values, int count)
{
    if (count < 0 || (count > 0 && !values))
        return k_einval;
    gpio_func_set_head_t head;
    std::memset(&head, 0, sizeof head);
    head.pin = pin;
    head.count = count;
    std::vector<int32_t> rec(2 + static_cast<size_t>(count));
    std::memcpy(rec.data(), &head, sizeof head);
    for (int i = 0; i < count; i++)
        rec[2 + static_cast<size_t>(i)] = values[i];
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    int ret = board_ioctl(g_gpio_fd, GPIO_IOC_SET_FUNC, rec.data(), rec.size() * sizeof(int32_t));
    if (ret < 0)
        log_error("gpio_set_func fail: %s\n", strerror(errno));
    return ret;
}

int gpio_get_func(int pin, uint8_t *out, int len)
{
    if (len < 1 || !out)
        return k_einval;
    // Cleared up front, so the first byte reads 0 if the request fails or brings nothing; the
    // bytes after it keep what the caller had there.
    out[0] = 0;
    gpio_func_get_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.pin = pin;
    rec.out = out;
    rec.len = len;
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    int ret = board_ioctl(g_gpio_fd, GPIO_IOC_GET_FUNC, &rec, sizeof rec);
    if (ret < 0)
        log_error("gpio_get_func fail: %s\n", strerror(errno));
    return ret;
}

int gpio_get_func2(int pin, uint8_t **outs, int count, int len)
{
    if (count < 1 || len < 1 || !outs)
        return k_einval;
    // Checks and clears in one pass: a null entry at index 2 returns -22 after entries 0 and 1
    // have already been zeroed.
    for (int i = 0; i < count; i++) {
        if (!outs[i])
            return k_einval;
        outs[i][0] = 0;
    }
    gpio_func_get2_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.pin = pin;
    rec.outs = outs;
    rec.count = count;
    rec.len = len;
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    int ret = board_ioctl(g_gpio_fd, GPIO_IOC_GET_FUNC2, &rec, sizeof rec);
    if (ret < 0)
        log_error("gpio_get_func2 fail: %s\n", strerror(errno));
    return ret;
}

// The level comes back as the ioctl result itself, so a negative return means failure and not a
// level.
int gpio_get_value(int pin)
{
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    int ret = board_ioctl_value(g_gpio_fd, GPIO_IOC_GET_VALUE, static_cast<unsigned long>(pin));
    if (ret < 0)
        log_error("gpio_get_value fail: %s\n", strerror(errno));
    return ret;
}

int gpio_set_value(int pin, int level)
{
    std::lock_guard<std::mutex> lock(g_gpio_lock);
    // Any non-zero level drives the pin high; the level is carried by the choice of request, and
    // the argument holds just the pin.
    int ret = board_ioctl_value(g_gpio_fd, level ? GPIO_IOC_SET_HIGH : GPIO_IOC_SET_LOW,
                                static_cast<unsigned long>(pin));
    if (ret < 0)
        log_error("gpio_set_value fail: %s\n", strerror(errno));
    return ret;
}
