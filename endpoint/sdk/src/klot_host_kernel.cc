/*
 * klot_host_kernel.cc - the box's settings for the script hosts' kernel
 * memory (klot_host_kernel.h).
 */
#include "klot_host_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "box.h"
#include "klot_host_budget.h"
#include "klot_limits.h"

namespace klot {

namespace {

/* The first figure of a setting, or -1 when it cannot be read. */
long long read_figure(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[64] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    return end == text ? -1 : v;
}

/* Writes the figure; the reason when it did not take. `make`: the file
 * may be made (a group's settings in a folder standing for the box). */
bool write_figure(const std::string &path, long long value, bool make, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (make ? O_CREAT : 0), 0644);
    const std::string text = std::to_string(value) + "\n";
    /* (the kernel's files take a write whole; a folder's file is emptied
     * first) */
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
    }
    bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (!done)
        *why = path + ": " + strerror(e);
    return done;
}

/* The setting lowered to `most` where it is higher. */
void lower(const char *setting, long long most, std::vector<std::string> *missing)
{
    const std::string path = box_path(setting);
    long long now = read_figure(path);
    std::string why;
    if (now < 0)
        missing->push_back(std::string(setting) + ": " + strerror(errno));
    else if (now > most && !write_figure(path, most, false, &why))
        missing->push_back(why);
}

bool make_group(const std::string &path, long long tcp_bytes, bool hierarchy, std::string *why)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    /* (the children's use counted in their parent's: before they are made) */
    if (hierarchy && read_figure(path + "/memory.use_hierarchy") != 1 &&
        !write_figure(path + "/memory.use_hierarchy", 1, true, why))
        return false;
    return write_figure(path + "/memory.kmem.tcp.limit_in_bytes", tcp_bytes, true, why);
}

} // namespace

std::vector<std::string> bound_hosts_kernel()
{
    std::vector<std::string> missing;
    lower("/proc/sys/fs/pipe-max-size", static_cast<long long>(k_box_pipe_bytes), &missing);
    /* (a socket that asks nothing keeps the default it has; one that asks
     * gains nothing past it) */
    for (const auto &[most, fallback] :
         {std::pair{"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/rmem_default"},
          std::pair{"/proc/sys/net/core/wmem_max", "/proc/sys/net/core/wmem_default"}}) {
        long long given = read_figure(box_path(fallback));
        long long bound = static_cast<long long>(k_box_socket_buffer);
        lower(most, given > 0 ? std::min(given, bound) : bound, &missing);
    }

    const std::string groups = box_path(k_host_memory_groups);
    const std::string controller = groups.substr(0, groups.rfind('/'));
    if (access((controller + "/memory.kmem.tcp.limit_in_bytes").c_str(), F_OK) != 0) {
        missing.push_back("no memory controller with a TCP limit at " +
                          box_path_from_host(controller) + ": the hosts' TCP memory is the box's");
        return missing;
    }
    const int handles = limits().script_handles.load();
    std::string why;
    if (!make_group(groups, static_cast<long long>(hosts_tcp_bytes(limits().max_sessions.load(), handles)),
                    true, &why)) {
        missing.push_back("the hosts' memory group: " + why);
        return missing;
    }
    const uint32_t first = limits().script_uid.load();
    for (int i = 0; i < limits().script_users.load(); i++)
        if (!make_group(groups + "/" + std::to_string(first + static_cast<uint32_t>(i)),
                        static_cast<long long>(host_tcp_bytes(handles)), false, &why)) {
            missing.push_back("a host's memory group: " + why);
            break;
        }
    return missing;
}

} // namespace klot
