/*
 * control_test_util.cc - the daemons' inboxes and the phone for the
 * tests of the control server and the daemons.
 */
#include "control_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mq_transport.h"
#include "util.h"
#include "zuvo_link.h"
#include "run_command.h"

using namespace std::chrono_literals;

/* ---- "/ui" ------------------------------------------------------------------- */

QueueInbox::QueueInbox(const char *name, long msg_size, bool unlink_at_end)
    : name_(name), msg_size_(msg_size), unlink_at_end_(unlink_at_end)
{
    // These attributes count only when mq_open creates the queue; one that already exists keeps
    // its own sizes, whatever is passed here.
    struct mq_attr attr {};
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = msg_size;
    mq_ = mq_open(name, O_RDONLY | O_CREAT, 0600, &attr);
    // Started last, because run() reads mq_, which must hold its final value by then.
    thread_ = std::thread([this] { run(); });
}

QueueInbox::~QueueInbox()
{
    // The order matters: the flag ends run(), the join waits until it has left its current receive
    // (about 50 ms at most), and only then may the descriptor it uses be closed.
    stop_ = true;
    thread_.join();
    if (mq_ >= 0)
        mq_close(mq_);
    if (unlink_at_end_)
        mq_unlink(name_.c_str());
}

void QueueInbox::run()
{
    std::vector<char> buf(static_cast<size_t>(msg_size_) + 1);
    while (!stop_) {
        // mq_timedreceive takes an absolute CLOCK_REALTIME time, so the deadline is computed anew
        // for each pass. Its 50 ms bound how late stop_ is noticed.
        const struct timespec until = clock_after_ms(CLOCK_REALTIME, 50);
        unsigned prio = 0;
        ssize_t n = mq_timedreceive(mq_, buf.data(), static_cast<size_t>(msg_size_), &prio, &until);
        if (n < 0) {
            // Other errors return at once, for example EBADF when mq_open failed; the pause keeps
            // the loop from spinning on them.
            if (errno != ETIMEDOUT && errno != EINTR)
                std::this_thread::sleep_for(10ms);
            continue;
        }
        std::lock_guard<std::mutex> lock(lock_);
        // The message priority serves as its kind. The kernel hands out higher priorities first,
        // so msgs_ is in order of receipt, which can differ from the order of sending.
        msgs_.push_back({static_cast<int>(prio), std::string(buf.data(), static_cast<size_t>(n))});
    }
}

size_t QueueInbox::size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return msgs_.size();
}

std::vector<QueueMsg> QueueInbox::since(size_t from) const
{
    // Messages are only ever appended, so an index stays valid: a size() taken before an action
    // works as `from` for what follows it.
    std::lock_guard<std::mutex> lock(lock_);
    if (from >= msgs_.size())
        return {};
    return std::vector<QueueMsg>(msgs_.begin() + static_cast<long>(from), msgs_.end());
}

std::vector<std::string> QueueInbox::texts(int kind, size_t from) const
{
    std::vector<std::string> out;
    // since() takes lock_ itself and returns a copy; holding the mutex here as well would
    // deadlock.
    for (const auto &m : since(from))
        if (m.kind == kind)
            out.push_back(m.text);
    return out;
}

size_t QueueInbox::count(int kind, size_t from) const
{
    return texts(kind, from).size();
}

long QueueInbox::wait_for(int kind, size_t from, std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    // The list is searched before the clock is checked, so even a zero timeout finds a message
    // already there. The inner block releases lock_ before the sleep, letting run() append.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (size_t i = from; i < msgs_.size(); i++)
                if (msgs_[i].kind == kind)
                    return static_cast<long>(i);
        }
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

bool QueueInbox::wait_count(int kind, size_t n, size_t from,
                            std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count(kind, from) < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

UiInbox::UiInbox() : QueueInbox("/ui", MQ_MSG_SIZE, false) {}

/* ---- the network ---------------------------------------------------------------- */

void give_box_network()
{
    take_box_network();
    // The order is needed: the default route is accepted only once eth1 is up and its address
    // makes the gateway reachable. The peer end is raised too, since a veth end has no carrier
    // while the other is down.
    run_shell("/sbin/ip link add eth1 type veth peer name eth1p && /sbin/ip link set eth1 up && "
           "/sbin/ip link set eth1p up && /sbin/ip addr add 198.51.100.2/24 dev eth1 && "
           "/sbin/ip route add default via 198.51.100.1 dev eth1");
}

void take_box_network()
{
    // Deleting one end of a veth pair removes the other with it. The error output is dropped
    // because eth1 may not exist.
    run_shell("/sbin/ip link del eth1 2>/dev/null");
}

/* ---- the phone -------------------------------------------------------------------- */

long frame_length(const std::string &data)
{
    // Data shorter than code plus length field also gives -1, so callers can't tell an incomplete
    // header from a malformed one.
    if (data.size() < 8)
        return -1;
    long v = 0;
    for (size_t i = 4; i < 8; i++) {
        char c = data[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        // For the digits "03c0", v goes 0, 3, 60, 960.
        v = v * 16 + d;
    }
    return v;
}

PhoneClient::~PhoneClient()
{
    close();
}

bool PhoneClient::connect(std::chrono::milliseconds timeout)
{
    close();
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Each attempt gets a fresh socket, as one whose connect failed can't portably be reused.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(ZUVO_LINK_TCP_PORT);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            fd_ = fd;
            // Leftover bytes of an earlier connection would be parsed as the start of the first
            // new frame. close() leaves them, so pending() still shows them after a disconnect.
            buf_.clear();
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void PhoneClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool PhoneClient::send(const std::string &text)
{
    // A partial send counts as failure. MSG_NOSIGNAL turns a connection closed by the peer into an
    // error instead of a SIGPIPE that would end the test.
    return fd_ >= 0 &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool PhoneClient::fill(std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char tmp[4096];
    ssize_t n = read(fd_, tmp, sizeof tmp);
    // End of stream and read errors look like a timeout to the caller; fd_ stays open, so
    // connected() remains true.
    if (n <= 0)
        return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

std::string PhoneClient::frame(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        long len = frame_length(buf_);
        // The announced length includes the 8 header characters. With a malformed header this
        // never holds, so frame() returns "" in the end and the bytes stay in buf_.
        if (len >= 8 && buf_.size() >= static_cast<size_t>(len)) {
            std::string f = buf_.substr(0, static_cast<size_t>(len));
            buf_.erase(0, static_cast<size_t>(len));
            /* The empty favourites and now-playing pages announce their
             * header only and carry "[]" behind it; no frame begins with
             * '[', so it belongs to the page. */
            if (buf_.rfind("[]", 0) == 0) {
                // With "a406000c0000[]" the length 000c takes 12 characters, and the two left over
                // make the returned frame 14 long.
                f += "[]";
                buf_.erase(0, 2);
            }
            return f;
        }
        // One deadline covers all reads, so a frame arriving in pieces can't extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left))
            return "";
    }
}

std::vector<std::string> PhoneClient::frames(std::chrono::milliseconds window)
{
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Each call gets only what remains of the window. An empty result means that the time is
        // up or the connection has ended, so collecting stops.
        std::string f = frame(left);
        if (f.empty())
            break;
        out.push_back(f);
    }
    return out;
}
