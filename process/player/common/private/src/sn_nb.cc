/*
 * sn_nb.cc - the factory provisioning service: the line service thread on
 * the USB gadget serial port, the request parser and the two stored files.
 *
 * The thread waits for the port and for a stop request at once (poll on
 * the port and an eventfd), so a stop never has to cancel it in the middle
 * of a read or a write. Each file is written to a temporary name, synced
 * and renamed over the old one, so that a power cut leaves either the old
 * or the new value, never half of one.
 */
#include "sn_nb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "box.h"
#include "util.h"

namespace {

constexpr char k_reply_prefix[] = "TQ58-";
constexpr char k_mac_field[] = "-00:00:00:00:00:00";
constexpr char k_get[] = "GET\n";
constexpr size_t k_max_line = SN_NB_RECORD_LEN - 1;
constexpr int k_pass_ms = 100;

static_assert(sizeof k_reply_prefix - 1 + SN_NB_MAX_LEN + sizeof k_mac_field - 1 + 1 ==
                  SN_NB_RECORD_LEN,
              "a serial number of the longest kind fills the GET reply exactly");

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::mutex g_ctl_lock;
std::thread g_thread;
std::atomic<int> g_run{0};
std::atomic<bool> g_alive{false};
/* Written by a stop request; the thread polls it beside the port. */
std::atomic<int> g_stop_fd{-1};

bool stop_requested(short revents) { return (revents & POLLIN) != 0 || g_run.load() == 0; }

/* Waits up to `ms` for a stop: true while the service is to run on. */
bool pass_pause(int ms)
{
    pollfd p = {g_stop_fd.load(), POLLIN, 0};
    int r = poll(&p, 1, ms);
    return !(r > 0 && stop_requested(p.revents)) && g_run.load() != 0;
}

int open_port()
{
    return open(box_path(SN_NB_TTY).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

/* The port and what it delivered beyond the last line. */
struct Port {
    Fd fd;
    std::string pending;
    bool skipping = false; /* inside the rest of an over-long line */
};

enum class ReadResult { Line, Nothing, Stopped };

/* Takes one line from what is pending: up to its newline, or the first 127
 * characters of a longer one (`cut`; the rest of it is then dropped). */
bool take_line(Port &port, std::string &line, bool &cut)
{
    cut = false;
    for (;;) {
        size_t nl = port.pending.find('\n');
        if (port.skipping) {
            if (nl == std::string::npos) {
                port.pending.clear();
                return false;
            }
            port.pending.erase(0, nl + 1);
            port.skipping = false;
            continue;
        }
        if (nl != std::string::npos && nl < k_max_line) {
            line = port.pending.substr(0, nl + 1);
            port.pending.erase(0, nl + 1);
            return true;
        }
        if (port.pending.size() >= k_max_line) {
            line = port.pending.substr(0, k_max_line);
            port.pending.erase(0, k_max_line);
            port.skipping = true;
            cut = true;
            return true;
        }
        return false;
    }
}

/* One line of at most 127 characters, as a line reader of the port gives
 * it; Nothing when the port ended or failed without a byte of a line. */
ReadResult read_line(Port &port, std::string &line, bool &cut)
{
    line.clear();
    cut = false;
    for (;;) {
        if (take_line(port, line, cut))
            return ReadResult::Line;
        if (!port.fd)
            return ReadResult::Nothing;
        pollfd p[2] = {{port.fd.get(), POLLIN, 0}, {g_stop_fd.load(), POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Nothing;
        }
        if (stop_requested(p[1].revents))
            return ReadResult::Stopped;
        char buf[256];
        ssize_t n = read(port.fd.get(), buf, sizeof buf);
        if (n > 0) {
            port.pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        /* The end of the port: a last line without its newline still counts. */
        if (!port.pending.empty() && !port.skipping) {
            line.swap(port.pending);
            return ReadResult::Line;
        }
        port.pending.clear();
        port.skipping = false;
        return ReadResult::Nothing;
    }
}

bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* Writes `text` beside a file of the box, as "<file>.tmp", and brings it to
 * the storage; the temporary's path, or "" (nothing left behind). */
std::string stage_file(const char *abs, const std::string &text)
{
    std::string tmp = box_path(abs) + ".tmp";
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        log_error("open file failed, %s\n", abs);
        return "";
    }
    if (!write_all(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) {
        log_error("write file failed, %s\n", abs);
        unlink(tmp.c_str());
        return "";
    }
    return tmp;
}

/* Puts a staged temporary in place of its file; the rename itself reaches
 * the storage with its folder. */
bool commit_file(const char *abs, const std::string &tmp)
{
    std::string path = box_path(abs);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("rename file failed, %s\n", abs);
        unlink(tmp.c_str());
        return false;
    }
    std::string dir = path.substr(0, path.rfind('/') + 1);
    Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd)
        fsync(dfd.get());
    return true;
}

/* What a file of the box holds now, or nullopt when there is none. */
std::optional<std::string> current_file(const char *abs)
{
    std::ifstream in(box_path(abs), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Stores the serial number and the board number together: both are staged
 * before either is replaced, and when the second cannot be put in place the
 * first gets back what it held, so the factory tool's "fail" always means
 * that the box holds the pair it held before. */
bool store_pair(const std::string &sn, const std::string &nb)
{
    std::string sn_tmp = stage_file(SN_FILE, sn);
    if (sn_tmp.empty())
        return false;
    std::string nb_tmp = stage_file(NB_FILE, nb);
    if (nb_tmp.empty()) {
        unlink(sn_tmp.c_str());
        return false;
    }
    std::optional<std::string> old_sn = current_file(SN_FILE);
    if (!commit_file(SN_FILE, sn_tmp)) {
        unlink(nb_tmp.c_str());
        return false;
    }
    log_info("write sn:%zu %s\n", sn.size(), sn.c_str());
    if (!commit_file(NB_FILE, nb_tmp)) {
        std::string back;
        bool restored = false;
        if (old_sn) {
            back = stage_file(SN_FILE, *old_sn);
            restored = !back.empty() && commit_file(SN_FILE, back);
        } else {
            restored = unlink(box_path(SN_FILE).c_str()) == 0;
        }
        if (!restored)
            log_error("restore sn failed, %s\n", SN_FILE);
        return false;
    }
    log_info("write nb:%zu %s\n", nb.size(), nb.c_str());
    return true;
}

int read_file(const char *abs, const char *what, char *buf, int n)
{
    if (!buf || n <= 0)
        return -1;
    memset(buf, 0, static_cast<size_t>(n));
    FILE *fp = fopen(box_path(abs).c_str(), "re");
    if (!fp) {
        log_error("open file failed, %s\n", abs);
        return -1;
    }
    size_t got = fread(buf, 1, static_cast<size_t>(n - 1), fp);
    fclose(fp);
    log_debug("%s: %s\n", what, buf);
    return static_cast<int>(got);
}

/* What the box stores must come back in a GET reply and stay readable. */
bool storable(const std::string &value)
{
    if (value.empty() || value.size() > SN_NB_MAX_LEN)
        return false;
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

void send_record(int fd, const std::string &text)
{
    char rec[SN_NB_RECORD_LEN] = {};
    memcpy(rec, text.data(), text.size() < sizeof rec ? text.size() : sizeof rec - 1);
    if (fd < 0 || !write_all(fd, rec, sizeof rec))
        log_error("send reply failed\n");
}

void answer_get(int fd)
{
    std::string reply = k_reply_prefix;
    char sn[SN_NB_MAX_LEN + 1];
    if (read_sn(sn, sizeof sn) > 0)
        reply += sn;
    reply += k_mac_field;
    send_record(fd, reply);
    log_debug("send old sn: %d\n", fd >= 0 ? SN_NB_RECORD_LEN : -1);
}

/* A set request "<prefix>-<sn>-<nb>[-<rest>]": true when it was stored. */
bool store_request(const std::string &line)
{
    size_t first = line.find('-');
    if (first == std::string::npos) {
        log_error("p_data is null\n");
        return false;
    }
    size_t second = line.find('-', first + 1);
    if (second == std::string::npos) {
        log_error("p is NULL");
        return false;
    }
    std::string sn = line.substr(first + 1, second - first - 1);
    log_debug("sn: %s\n", sn.c_str());
    std::string nb;
    size_t third = line.find('-', second + 1);
    if (third != std::string::npos) {
        nb = line.substr(second + 1, third - second - 1);
    } else {
        log_debug("without mac");
        nb = line.substr(second + 1);
        if (!nb.empty() && nb.back() == '\n')
            nb.pop_back();
    }
    log_debug("nb:\"%s\"\n", nb.c_str());
    if (!storable(sn) || !storable(nb)) {
        log_error("sn or nb not storable\n");
        return false;
    }
    if (!store_pair(sn, nb)) {
        log_error("write sn nb failed\n");
        return false;
    }
    log_debug("write sn nb done\n");
    return true;
}

void answer(int fd, const std::string &line, bool cut)
{
    if (cut) {
        /* Not a request of the protocol: its fields may have been cut. */
        log_error("line too long\n");
        send_record(fd, std::string(k_reply_prefix) + "fail");
        return;
    }
    if (line == k_get) {
        answer_get(fd);
        return;
    }
    if (!store_request(line)) {
        send_record(fd, std::string(k_reply_prefix) + "fail");
        return;
    }
    send_record(fd, std::string(k_reply_prefix) + "success");
    log_debug("succeed done\n");
}

} // namespace

int read_sn(char *buf, int n)
{
    return read_file(SN_FILE, "read sn", buf, n);
}

int read_nb(char *buf, int n)
{
    return read_file(NB_FILE, "read nb code", buf, n);
}

void *sys_sn_nb_code_thread(void *)
{
    log_info("sys sn nb code thread start\n");
    Port port;
    port.fd.reset(open_port());
    if (!port.fd) {
        log_error("open %s failed\n", SN_NB_TTY);
        g_alive = false;
        return nullptr;
    }
    prctl(PR_SET_NAME, "sys_sn_nb_code_thread");
    while (g_run.load() && pass_pause(k_pass_ms)) {
        log_debug("SN_NB code start read\n");
        std::string line;
        bool cut;
        ReadResult r = read_line(port, line, cut);
        if (r == ReadResult::Stopped)
            break;
        log_debug("read from PC: %s\n", line.c_str());
        if (r == ReadResult::Nothing) {
            /* The PC went away: the gadget port comes back on a new open. */
            port.fd.reset(open_port());
            if (!port.fd)
                log_error("fopen %s failed, %s\n", SN_NB_TTY, strerror(errno));
            continue;
        }
        answer(port.fd.get(), line, cut);
    }
    port.fd.reset();
    log_debug("sys_sn_nb_code_thread exit\n");
    g_alive = false;
    return nullptr;
}

int sys_sn_nb_code_thread_start(void)
{
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    if (g_thread.joinable()) {
        if (g_alive.load())
            return 0;
        g_thread.join();
    }
    int efd = g_stop_fd.load();
    if (efd < 0) {
        efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) {
            log_error("pthread_create sys_sn_nb_code_thread failed");
            return errno;
        }
        g_stop_fd = efd;
    }
    uint64_t drain;
    while (read(efd, &drain, sizeof drain) > 0) {
    }
    g_run = 1;
    g_alive = true;
    try {
        g_thread = std::thread(sys_sn_nb_code_thread, nullptr);
    } catch (const std::system_error &e) {
        g_run = 0;
        g_alive = false;
        log_error("pthread_create sys_sn_nb_code_thread failed");
        return e.code().value();
    }
    return 0;
}

int sys_sn_nb_code_thread_stop(void)
{
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    if (!g_thread.joinable())
        return 0;
    g_run = 0;
    uint64_t one = 1;
    if (write(g_stop_fd.load(), &one, sizeof one) < 0)
        log_error("wake sys_sn_nb_code_thread failed\n");
    g_thread.join();
    return 0;
}
