/*
 * pwm_rgb_handler.cc - the LED chain: the driver's descriptor, the PWM
 * controller's four files (open for the life of the process) and the lock
 * that keeps six records and their latch together.
 */
#include "pwm_rgb_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "board_io.h"
#include "box.h"
#include "util.h"

namespace {

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

const char k_led_dev[] = "/dev/ws2812_pwm";
constexpr size_t k_pwm_record = 20;

std::mutex g_chain_lock;
int g_rgb_fd = -1;
File g_pwm_request, g_pwm_free, g_pwm_config, g_pwm_enable;

/* The mode the free file gets: read and write for its owner, the daemon. */
constexpr mode_t k_free_mode = 0600;

File open_pwm_file(const char *name, std::string &shown)
{
    shown = std::string(PWM_SYSFS_DIR) + "/" + name;
    return File(fopen(box_path(shown).c_str(), "w+e"));
}

/* One 20-byte record from the start of the file; failures leave the
 * controller as it was and are not reported. */
void pwm_write(FILE *fp, const char *text)
{
    if (!fp)
        return;
    char rec[k_pwm_record] = {};
    snprintf(rec, sizeof rec, "%s", text);
    fseek(fp, 0, SEEK_SET);
    fwrite(rec, 1, sizeof rec, fp);
    fflush(fp);
}

void load_chain(int r, int g, int b)
{
    for (unsigned i = 0; i < RGB_LED_COUNT; i++)
        set_rgb_led(g_rgb_fd, r, g, b, i, 1);
}

} // namespace

int open_rgb_fd(void)
{
    if (g_rgb_fd >= 0)
        board_close(g_rgb_fd);
    g_rgb_fd = board_open(k_led_dev);
    if (g_rgb_fd < 0) {
        log_error("error opening %s device\n", k_led_dev);
        return -1;
    }
    std::string path;
    g_pwm_request = open_pwm_file("request", path);
    if (!g_pwm_request) {
        log_error("error opening %s file\n", path.c_str());
        return -1;
    }
    /* The daemon writes the free file; nobody else may: a device file that
     * every process can write would let any of them drive the lights. */
    if (chmod(box_path(std::string(PWM_SYSFS_DIR) + "/free").c_str(), k_free_mode) != 0) {
        log_error("error changing file permissions: %s\n", strerror(errno));
        return -1;
    }
    g_pwm_free = open_pwm_file("free", path);
    if (!g_pwm_free)
        log_error("error opening %s file\n", path.c_str());
    g_pwm_config = open_pwm_file("config", path);
    if (!g_pwm_config)
        log_error("error opening %s file\n", path.c_str());
    g_pwm_enable = open_pwm_file("enable", path);
    if (!g_pwm_enable) {
        log_error("error opening %s file\n", path.c_str());
        return -1;
    }
    return 0;
}

int close_rgb_fd(void)
{
    if (g_rgb_fd < 0)
        return -1;
    int ret = board_close(g_rgb_fd);
    g_rgb_fd = -1;
    return ret;
}

int pwm_request(int channel)
{
    pwm_write(g_pwm_request.get(), std::to_string(channel).c_str());
    return 0;
}

int pwm_free(int channel)
{
    pwm_write(g_pwm_free.get(), std::to_string(channel).c_str());
    return 0;
}

int pwm_rgb_latch(void)
{
    pwm_write(g_pwm_config.get(), "1 2 2");
    pwm_write(g_pwm_enable.get(), "1");
    usleep(5000);
    pwm_write(g_pwm_enable.get(), "0");
    return 0;
}

int set_rgb_color(int r, int g, int b)
{
    std::lock_guard<std::mutex> lock(g_chain_lock);
    load_chain(r, g, b);
    pwm_rgb_latch();
    return 0;
}

int clear_rgb_leds(void)
{
    load_chain(0, 0, 0);
    pwm_rgb_latch();
    return 0;
}

int set_rgb_led(int fd, int r, int g, int b, unsigned index, int on)
{
    if (index >= RGB_LED_COUNT)
        return 0;
    rgb_led_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.index = index;
    rec.on = on;
    rec.r = static_cast<uint8_t>(r);
    rec.g = static_cast<uint8_t>(g);
    rec.b = static_cast<uint8_t>(b);
    board_ioctl(fd, WS2812_IOC_SET_LED, &rec, sizeof rec);
    return 0;
}

void scale_rgb_to_level(uint8_t *r, uint8_t *g, uint8_t *b, int level)
{
    if (!r || !g || !b)
        return;
    if (level < 5)
        level = 5;
    int m = *r;
    if (*g > m)
        m = *g;
    if (*b > m)
        m = *b;
    if (m == 0)
        return;
    /* The factor and the product in single precision, as the box computes
     * them; through a 64-bit integer so that a level far above 255 wraps
     * in the byte instead of overflowing the conversion. */
    float factor = m < level ? 1.0f + static_cast<float>(level - m) / static_cast<float>(m)
                             : 1.0f - static_cast<float>(m - level) / static_cast<float>(m);
    auto scale = [factor](uint8_t *c) {
        float v = static_cast<float>(*c) * factor;
        *c = static_cast<uint8_t>(static_cast<int64_t>(v));
    };
    scale(r);
    scale(g);
    scale(b);
}
