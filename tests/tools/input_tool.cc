/*
 * input_tool - plays the board's input devices on the simulated box: each
 * device is a FIFO at $TQ58_ROOT/dev/input/eventN with its name in
 * sys/class/input/eventN/device/name, and carries the box's 16-byte input
 * records (32-bit seconds and microseconds, 16-bit type and code, 32-bit
 * value, little-endian).
 *
 *   input_tool add NAME                      makes the next free eventN named NAME, prints N
 *   input_tool key NAME CODE [press|release|repeat|click]   a key event (default click:
 *                                            press then release), each followed by a sync
 *   input_tool ir NAME SCANCODE              an IR scan code (hex) as the receiver sends it:
 *                                            EV_MSC code 4, then a sync; only the codes of
 *                                            the box's remotes
 *   input_tool raw NAME TYPE CODE VALUE...   the records as given, nothing added
 *   input_tool key --any NAME CODE ...       a key code the box does not know, and
 *   input_tool ir --any NAME SCANCODE        a scan code no remote of the box sends
 *                                            (for tests of the input readers)
 *
 *   input_tool --help                        this, with the devices of the box and the
 *                                            key and remote codes it knows
 *
 * NAME selects the first device whose name contains it, as the firmware
 * does. On the box's own devices a key code must be one of its front keys
 * and the remote's receiver takes scan codes only: anything else would
 * reach a reader that drops it. The records of one call go in one write,
 * so a reader sees them whole. Exit status 0; 2 for what cannot be sent
 * (bad arguments, a code or value that is no number in range or that the
 * box does not know, no such device: one line says which, and nothing is
 * written); 1 when sending failed (nobody reading the device, ...).
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int k_max_events = 32;

std::string root()
{
    const char *r = getenv("TQ58_ROOT");
    return r ? r : "";
}

std::string class_dir(int n)
{
    return root() + "/sys/class/input/event" + std::to_string(n);
}

std::string fifo_path(int n)
{
    return root() + "/dev/input/event" + std::to_string(n);
}

constexpr char k_key_device[] = "tq58_key";
constexpr char k_ir_device[] = "gpio_ir_recv";
/* The front keys the panel acts on. */
constexpr long long k_front_keys[] = {143, 249, 250, 251, 252, 253, 254};
/* The scan codes the panel acts on: the user remote's sixteen keys
 * (address BEBA) and the factory remote's test keys (address 0816); the
 * panel drops any other with no more than a line in its log. */
constexpr long long k_user_remote = 0xBEBA00;
constexpr int k_user_remote_keys = 16;
constexpr long long k_factory_codes[] = {0x081684, 0x08168B, 0x08168D, 0x08168E, 0x0816B2, 0x0816BB};

bool known_scan_code(long long code)
{
    if (code >= k_user_remote && code < k_user_remote + k_user_remote_keys)
        return true;
    for (long long c : k_factory_codes)
        if (c == code)
            return true;
    return false;
}

int find_device(const std::string &name, std::string &full_name)
{
    for (int n = 0; n < k_max_events; n++) {
        std::ifstream in(class_dir(n) + "/device/name");
        std::string dev;
        if (in && std::getline(in, dev) && dev.find(name) != std::string::npos) {
            full_name = dev;
            return n;
        }
    }
    return -1;
}

int add_device(const std::string &name)
{
    for (int n = 0; n < k_max_events; n++) {
        if (fs::exists(class_dir(n)))
            continue;
        fs::create_directories(class_dir(n) + "/device");
        fs::create_directories(root() + "/dev/input");
        std::ofstream(class_dir(n) + "/device/name") << name << "\n";
        if (mkfifo(fifo_path(n).c_str(), 0600) != 0 && errno != EEXIST) {
            perror("mkfifo");
            return 1;
        }
        printf("%d\n", n);
        return 0;
    }
    fprintf(stderr, "input_tool: no free event number\n");
    return 1;
}

void put_record(std::vector<uint8_t> &out, unsigned type, unsigned code, int32_t value)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    auto put = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(tv.tv_sec), 4);
    put(static_cast<uint32_t>(tv.tv_usec), 4);
    put(type, 2);
    put(code, 2);
    put(static_cast<uint32_t>(value), 4);
}

/* The names of the box's input devices, comma-separated. */
std::string device_names()
{
    std::string out;
    for (int n = 0; n < k_max_events; n++) {
        std::ifstream in(class_dir(n) + "/device/name");
        std::string dev;
        if (in && std::getline(in, dev))
            out += (out.empty() ? "" : ", ") + dev;
    }
    return out.empty() ? "none" : out;
}

/* A whole number in [min, max] (decimal, 0x hex or 0 octal; hexadecimal
 * only when base is 16). */
bool parse_number(const char *text, int base, long long min, long long max, long long &out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, base);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

int send(int n, const std::vector<uint8_t> &records)
{
    int fd = open(fifo_path(n).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "input_tool: %s: %s\n", fifo_path(n).c_str(),
                errno == ENXIO ? "nobody reads it" : strerror(errno));
        return 1;
    }
    ssize_t w = write(fd, records.data(), records.size());
    close(fd);
    if (w != static_cast<ssize_t>(records.size())) {
        fprintf(stderr, "input_tool: short write to %s\n", fifo_path(n).c_str());
        return 1;
    }
    return 0;
}

const char k_usage[] = "usage: input_tool add NAME | key [--any] NAME CODE [press|release|repeat|click] | "
                       "ir [--any] NAME SCANCODE | raw NAME TYPE CODE VALUE... | --help\n";

int usage()
{
    fputs(k_usage, stderr);
    return 2;
}

int refuse(const std::string &what)
{
    fprintf(stderr, "input_tool: %s\n", what.c_str());
    return 2;
}

int help()
{
    fputs(k_usage, stdout);
    if (getenv("TQ58_ROOT"))
        printf("\ndevices: %s\n", device_names().c_str());
    printf("\nfront keys (input_tool key tq58_key CODE):\n"
           "  143 power (a short press darkens or lights the panel)\n"
           "  254 power, long press (closes or opens the system)\n"
           "  249 knob press, 253 knob long press (the settings menu)\n"
           "  250 knob next, 251 knob previous (the volume on the home screen,\n"
           "      the next or previous item in a menu)\n"
           "  252 factory reset\n"
           "\nuser remote (input_tool ir gpio_ir_recv SCANCODE, hexadecimal):\n"
           "  BEBA00 power     BEBA01 output    BEBA02 up        BEBA03 left\n"
           "  BEBA04 OK        BEBA05 right     BEBA06 down      BEBA07 mute\n"
           "  BEBA08 back      BEBA09 input     BEBA0A volume +  BEBA0B home\n"
           "  BEBA0C F1        BEBA0D volume -  BEBA0E F3        BEBA0F F2\n"
           "factory remote (the factory's tests): 081684 iperf client, 08168B the IP,\n"
           "  08168D iperf server, 08168E home, 0816B2 Wi-Fi set-up, 0816BB every segment lit\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        return help();
    if (!getenv("TQ58_ROOT")) {
        fprintf(stderr, "TQ58_ROOT is not set: run `. run/env` first\n");
        return 2;
    }
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    bool any_code = false;
    if ((cmd == "key" || cmd == "ir") && strcmp(argv[2], "--any") == 0) {
        any_code = true;
        argv++;
        argc--;
        if (argc < 3)
            return usage();
    }
    std::string name = argv[2];
    std::vector<uint8_t> recs;
    if (cmd == "add")
        return argc == 3 ? add_device(name) : usage();
    long long code = 0, value = 0, type = 0;
    if (cmd == "key" && argc >= 4 && argc <= 5) {
        if (!parse_number(argv[3], 0, 0, 0xffff, code))
            return refuse(std::string("a key code is a number from 0 to 65535, not ") + argv[3]);
        std::string how = argc >= 5 ? argv[4] : "click";
        if (how == "press" || how == "click") {
            put_record(recs, 1, static_cast<unsigned>(code), 1);
            put_record(recs, 0, 0, 0);
        }
        if (how == "repeat") {
            put_record(recs, 1, static_cast<unsigned>(code), 2);
            put_record(recs, 0, 0, 0);
        }
        if (how == "release" || how == "click") {
            put_record(recs, 1, static_cast<unsigned>(code), 0);
            put_record(recs, 0, 0, 0);
        }
        if (recs.empty())
            return refuse("a key event is press, release, repeat or click, not " + how);
    } else if (cmd == "ir" && argc == 4) {
        if (!parse_number(argv[3], 16, 0, 0xffffffffLL, value))
            return refuse(std::string("a scan code is a hexadecimal number of at most 32 bits, not ") +
                          argv[3]);
        if (!any_code && !known_scan_code(value))
            return refuse(std::string("the box's remotes send no scan code ") + argv[3] +
                          " (BEBA00 to BEBA0F: input_tool --help)");
        put_record(recs, 4, 4, static_cast<int32_t>(static_cast<uint32_t>(value)));
        put_record(recs, 0, 0, 0);
    } else if (cmd == "raw" && argc >= 6 && (argc - 3) % 3 == 0) {
        for (int i = 3; i < argc; i += 3) {
            if (!parse_number(argv[i], 0, 0, 0xffff, type) ||
                !parse_number(argv[i + 1], 0, 0, 0xffff, code) ||
                !parse_number(argv[i + 2], 0, INT32_MIN, INT32_MAX, value))
                return refuse("a record is TYPE and CODE of 16 bits and a 32-bit VALUE");
            put_record(recs, static_cast<unsigned>(type), static_cast<unsigned>(code),
                       static_cast<int32_t>(value));
        }
    } else {
        return usage();
    }
    std::string device;
    int n = find_device(name, device);
    if (n < 0)
        return refuse("no input device named " + name + " (devices: " + device_names() + ")");
    if (cmd == "key" && !any_code) {
        bool known = false;
        for (long long k : k_front_keys)
            known = known || k == code;
        if (device == k_ir_device)
            return refuse(device + " takes scan codes: input_tool ir " + device + " SCANCODE");
        if (device == k_key_device && !known)
            return refuse("the box has no front key " + std::to_string(code) +
                          " (143, 249 to 254: input_tool --help)");
    }
    if (cmd == "ir" && device == k_key_device)
        return refuse(device + " takes key codes: input_tool key " + device + " CODE");
    return send(n, recs);
}
