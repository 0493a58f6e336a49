/*
 * board_sim.cc - the board's drivers played in files under the box root,
 * so that the firmware runs whole on a host and a test or a person can see
 * what it asked of the hardware: a trace of every request per device, the
 * state a viewer reads (panel RAM, LED frame, USB role), and registers that
 * a test writes (PHY, GPIO). Everything runs under one lock; the requests
 * are few and small.
 */
#include "board_sim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board_io.h"
#include "box.h"

namespace fs = std::filesystem;

namespace {

/* A trace above this size is moved aside to "<device>.log.1". */
constexpr std::uintmax_t k_max_trace = 8u << 20;

struct SimDevice {
    std::string name;     /* "gpio", "mdio_ioctl", ... */
    unsigned column = 0;  /* the panel controller's write address */
    std::vector<uint8_t> ram; /* the panel controller's RAM */
    bool ram_changed = false; /* data written since the RAM file was */
};

std::mutex g_lock;
std::map<int, SimDevice> g_devices;

std::string board_dir()
{
    return box_path("/var/board");
}

std::string board_file(const std::string &rel)
{
    return board_dir() + "/" + rel;
}

bool read_text(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

/* Writes through a temporary name, so that a reader never sees half a file. */
void write_text(const std::string &path, const std::string &text)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, path, ec);
}

/* A number in decimal or 0x hex at the start of a file; `fallback` when the
 * file is missing or holds none. */
long read_number(const std::string &path, long fallback)
{
    std::string text;
    if (!read_text(path, text))
        return fallback;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    return end == text.c_str() ? fallback : v;
}

std::vector<long> read_numbers(const std::string &path)
{
    std::vector<long> out;
    std::string text;
    if (!read_text(path, text))
        return out;
    std::istringstream in(text);
    long v;
    while (in >> v)
        out.push_back(v);
    return out;
}

std::string hex_bytes(const void *p, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < len; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

void trace(const SimDevice &dev, unsigned long request, const void *arg, size_t len,
           unsigned long value)
{
    std::error_code ec;
    fs::create_directories(board_dir(), ec);
    std::string path = board_file(dev.name + ".log");
    if (fs::exists(path, ec) && fs::file_size(path, ec) > k_max_trace)
        fs::rename(path, path + ".1", ec);
    char head[16];
    snprintf(head, sizeof head, "%08lx ", request & 0xffffffffUL);
    std::string line = head;
    if (arg) {
        line += hex_bytes(arg, len);
    } else {
        const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        line += hex_bytes(le, sizeof le);
    }
    line += '\n';
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line;
}

/* The injected failure count of a device: true when this request fails. */
bool take_failure(const SimDevice &dev)
{
    std::string path = board_file(dev.name + ".fail");
    long n = read_number(path, 0);
    if (n <= 0)
        return false;
    write_text(path, std::to_string(n - 1) + "\n");
    return true;
}

int fail(int err)
{
    errno = err;
    return -1;
}

/* ---- the drivers ---- */

int mdio_request(unsigned long request, void *arg, size_t len)
{
    if (!arg || len < sizeof(mdio_reg_t))
        return fail(EINVAL);
    auto *rec = static_cast<mdio_reg_t *>(arg);
    std::string reg = board_file("mdio/" + std::to_string(rec->phy) + "/" + std::to_string(rec->reg));
    if (request == MDIO_IOC_READ) {
        /* An MDIO bus reads all ones where no PHY answers. */
        rec->value = static_cast<int32_t>(read_number(reg, 0xffff) & 0xffff);
        return 0;
    }
    if (request == MDIO_IOC_WRITE) {
        char text[16];
        snprintf(text, sizeof text, "0x%04x\n", static_cast<unsigned>(rec->value) & 0xffff);
        write_text(reg, text);
        return 0;
    }
    return fail(ENOTTY);
}

int gpio_request(unsigned long request, void *arg, size_t len, unsigned long value)
{
    auto pin_file = [](long pin) { return board_file("gpio/" + std::to_string(pin)); };
    switch (request) {
    case GPIO_IOC_GET_VALUE:
        return static_cast<int>(read_number(pin_file(static_cast<long>(value)), 0));
    case GPIO_IOC_SET_LOW:
    case GPIO_IOC_SET_HIGH:
        write_text(pin_file(static_cast<long>(value)), request == GPIO_IOC_SET_HIGH ? "1\n" : "0\n");
        return 0;
    case GPIO_IOC_SET_FUNC: {
        if (!arg || len < sizeof(gpio_func_set_head_t))
            return fail(EINVAL);
        gpio_func_set_head_t head;
        std::memcpy(&head, arg, sizeof head);
        size_t words = (len - sizeof head) / sizeof(int32_t);
        if (head.count < 0 || static_cast<size_t>(head.count) > words)
            return fail(EINVAL);
        std::string text;
        for (int i = 0; i < head.count; i++) {
            int32_t w;
            std::memcpy(&w, static_cast<const uint8_t *>(arg) + sizeof head + i * sizeof w, sizeof w);
            text += std::to_string(w) + (i + 1 < head.count ? " " : "");
        }
        write_text(pin_file(head.pin) + ".func", text + "\n");
        return 0;
    }
    case GPIO_IOC_GET_FUNC: {
        if (!arg || len < sizeof(gpio_func_get_t))
            return fail(EINVAL);
        auto *rec = static_cast<gpio_func_get_t *>(arg);
        auto funcs = read_numbers(pin_file(rec->pin) + ".func");
        for (int32_t i = 0; i < rec->len && static_cast<size_t>(i) < funcs.size(); i++)
            rec->out[i] = static_cast<uint8_t>(funcs[i]);
        return 0;
    }
    case GPIO_IOC_GET_FUNC2: {
        if (!arg || len < sizeof(gpio_func_get2_t))
            return fail(EINVAL);
        auto *rec = static_cast<gpio_func_get2_t *>(arg);
        auto funcs = read_numbers(pin_file(rec->pin) + ".func");
        for (int32_t i = 0; i < rec->count && static_cast<size_t>(i) < funcs.size(); i++)
            rec->outs[i][0] = static_cast<uint8_t>(funcs[i]);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int led_request(unsigned long request, void *arg, size_t len)
{
    if (request != WS2812_IOC_SET_LED)
        return fail(ENOTTY);
    if (!arg || len < sizeof(rgb_led_t))
        return fail(EINVAL);
    const auto *rec = static_cast<const rgb_led_t *>(arg);
    if (rec->index >= 6)
        return fail(EINVAL);
    std::string path = board_file("ws2812_pwm.leds");
    std::vector<std::string> lines(6);
    std::string text;
    if (read_text(path, text)) {
        std::istringstream in(text);
        for (auto &l : lines)
            std::getline(in, l);
    }
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].empty())
            lines[i] = std::to_string(i) + " 0 000000";
    char line[32];
    snprintf(line, sizeof line, "%u %d %02x%02x%02x", rec->index, rec->on, rec->r, rec->g, rec->b);
    lines[rec->index] = line;
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    write_text(path, out);
    return 0;
}

/* The panel's RAM file, written whole once a burst of data ends. */
void publish_ram(SimDevice &dev)
{
    if (!dev.ram_changed)
        return;
    dev.ram_changed = false;
    write_text(board_file("aip_ioctl.ram"), hex_bytes(dev.ram.data(), dev.ram.size()) + "\n");
}

/* The panel controller: command bytes 0x00-0x0f and 0x10-0x1f set the low
 * and high nibble of the write address, 0xb0-0xbf the page (one page here);
 * each data byte goes to the address, which then moves on. The RAM file
 * shows whole frames: it is written when the data reaches the end of the
 * RAM (a flush writes it all), or at the next command or close after a
 * shorter burst, never byte by byte; meanwhile the write address is kept
 * in its own file. */
int panel_request(SimDevice &dev, unsigned long request, unsigned long value)
{
    uint8_t byte = static_cast<uint8_t>(value);
    if (request == AIP_IOC_WRITE_CMD) {
        publish_ram(dev);
        if (byte <= 0x0f)
            dev.column = (dev.column & 0xf0) | byte;
        else if (byte <= 0x1f)
            dev.column = ((byte & 0x0fu) << 4) | (dev.column & 0x0f);
        return 0;
    }
    if (request != AIP_IOC_WRITE_DATA)
        return fail(ENOTTY);
    if (dev.column < dev.ram.size()) {
        dev.ram[dev.column] = byte;
        dev.ram_changed = true;
    }
    dev.column++;
    if (dev.column >= dev.ram.size())
        publish_ram(dev);
    else
        write_text(board_file("aip_ioctl.addr"), std::to_string(dev.column) + "\n");
    return 0;
}

int usbcc_request(unsigned long request, unsigned long value)
{
    std::string path = board_file("usbcc_ioctl.state");
    std::map<std::string, std::string> state;
    std::string text;
    if (read_text(path, text)) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                state[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    switch (request) {
    case USBCC_IOC_LOW_POWER: state["low_power"] = "1"; break;
    case USBCC_IOC_HOST: state["role"] = "host"; break;
    case USBCC_IOC_DEVICE: state["role"] = "device"; break;
    case USBCC_IOC_RESET:
        state["resets"] = std::to_string(std::atol(state["resets"].c_str()) + 1);
        break;
    case USBCC_IOC_DFP: state["port"] = "dfp"; break;
    case USBCC_IOC_UFP: state["port"] = "ufp"; break;
    case USBCC_IOC_CC_EN: state["cc_en"] = std::to_string(static_cast<int>(value)); break;
    case USBCC_IOC_WORK_STATE: state["work_state"] = std::to_string(static_cast<int>(value)); break;
    default: return fail(ENOTTY);
    }
    std::string out;
    for (const auto &[k, v] : state)
        out += k + "=" + v + "\n";
    write_text(path, out);
    return 0;
}

} // namespace

void board_sim_attach(int fd, const std::string &dev_path)
{
    std::lock_guard<std::mutex> lock(g_lock);
    SimDevice dev;
    dev.name = fs::path(dev_path).filename().string();
    if (dev.name == "aip_ioctl") {
        /* The controller keeps its RAM while nobody has it open. */
        dev.ram.assign(AIP_RAM_SIZE, 0);
        std::string text;
        if (read_text(board_file("aip_ioctl.ram"), text))
            for (size_t i = 0; i < dev.ram.size() && 2 * i + 1 < text.size(); i++)
                dev.ram[i] = static_cast<uint8_t>(
                    std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    g_devices[fd] = dev;
}

void board_sim_detach(int fd)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_devices.find(fd);
    if (it == g_devices.end())
        return;
    if (it->second.name == "aip_ioctl")
        publish_ram(it->second);
    g_devices.erase(it);
}

int board_sim_request(int fd, unsigned long request, void *arg, size_t len, unsigned long value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_devices.find(fd);
    if (it == g_devices.end())
        return fail(EBADF);
    SimDevice &dev = it->second;
    trace(dev, request, arg, len, value);
    if (take_failure(dev))
        return fail(EIO);
    if (dev.name == "mdio_ioctl")
        return mdio_request(request, arg, len);
    if (dev.name == "gpio")
        return gpio_request(request, arg, len, value);
    if (dev.name == "ws2812_pwm")
        return led_request(request, arg, len);
    if (dev.name == "aip_ioctl")
        return panel_request(dev, request, value);
    if (dev.name == "usbcc_ioctl")
        return usbcc_request(request, value);
    return fail(ENOTTY);
}
