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
 *                                            EV_MSC code 4, then a sync
 *   input_tool raw NAME TYPE CODE VALUE...   the records as given, nothing added
 *
 * NAME selects the first device whose name contains it, as the firmware
 * does. The records of one call go in one write, so a reader sees them
 * whole. Exit status 0, or 1 (no such device, nobody reading it, ...).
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

int find_device(const std::string &name)
{
    for (int n = 0; n < k_max_events; n++) {
        std::ifstream in(class_dir(n) + "/device/name");
        std::string dev;
        if (in && std::getline(in, dev) && dev.find(name) != std::string::npos)
            return n;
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

int send(const std::string &name, const std::vector<uint8_t> &records)
{
    int n = find_device(name);
    if (n < 0) {
        fprintf(stderr, "input_tool: no input device named %s\n", name.c_str());
        return 1;
    }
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

int usage()
{
    fprintf(stderr, "usage: input_tool add NAME | key NAME CODE [press|release|repeat|click] |\n"
                    "       ir NAME SCANCODE | raw NAME TYPE CODE VALUE...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("TQ58_ROOT")) {
        fprintf(stderr, "TQ58_ROOT is not set: run `. run/env` first\n");
        return 2;
    }
    if (argc < 3)
        return usage();
    std::string cmd = argv[1], name = argv[2];
    std::vector<uint8_t> recs;
    if (cmd == "add")
        return add_device(name);
    if (cmd == "key" && argc >= 4) {
        unsigned code = static_cast<unsigned>(strtoul(argv[3], nullptr, 0));
        std::string how = argc >= 5 ? argv[4] : "click";
        if (how == "press" || how == "click") {
            put_record(recs, 1, code, 1);
            put_record(recs, 0, 0, 0);
        }
        if (how == "repeat") {
            put_record(recs, 1, code, 2);
            put_record(recs, 0, 0, 0);
        }
        if (how == "release" || how == "click") {
            put_record(recs, 1, code, 0);
            put_record(recs, 0, 0, 0);
        }
        if (recs.empty())
            return usage();
    } else if (cmd == "ir" && argc == 4) {
        put_record(recs, 4, 4, static_cast<int32_t>(strtoul(argv[3], nullptr, 16)));
        put_record(recs, 0, 0, 0);
    } else if (cmd == "raw" && argc >= 6 && (argc - 3) % 3 == 0) {
        for (int i = 3; i < argc; i += 3)
            put_record(recs, static_cast<unsigned>(strtoul(argv[i], nullptr, 0)),
                       static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 0)),
                       static_cast<int32_t>(strtol(argv[i + 2], nullptr, 0)));
    } else {
        return usage();
    }
    return send(name, recs);
}
