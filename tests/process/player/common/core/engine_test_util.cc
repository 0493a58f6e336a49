/*
 * engine_test_util.cc - the "/ui" queue and the log file of the engine's
 * tests.
 */
#include "engine_test_util.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <ostream>
#include <stdexcept>

#include "mq_transport.h"
#include "util.h"

std::ostream &operator<<(std::ostream &os, const UiMsg &m)
{
    return os << "{" << m.kind << ", \"" << m.text << "\"}";
}

UiQueue::UiQueue()
{
    // With O_CREAT, mq_open ignores attr for a queue that already exists, so a leftover "/ui"
    // would keep its old messages and sizes.
    mq_unlink("/ui");
    mq_attr attr{};
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = MQ_MSG_SIZE;
    q_ = mq_open("/ui", O_RDONLY | O_CREAT, 0600, &attr);
    if (q_ == (mqd_t)-1)
        throw std::runtime_error("cannot create /ui");
}

UiQueue::~UiQueue()
{
    mq_close(q_);
    mq_unlink("/ui");
}

UiMsg UiQueue::next(int timeout_ms)
{
    // The receive takes an absolute deadline, so it is computed once and a retry after EINTR does
    // not lengthen the wait.
    const timespec until = clock_after_ms(CLOCK_REALTIME, timeout_ms);
    // mq_timedreceive fails with EMSGSIZE if the buffer is smaller than the queue's mq_msgsize.
    std::string buf(MQ_MSG_SIZE, '\0');
    unsigned prio = 0;
    ssize_t n;
    do {
        n = mq_timedreceive(q_, buf.data(), buf.size(), &prio, &until);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return {-1, ""};
    return {static_cast<int>(prio), buf.substr(0, static_cast<size_t>(n))};
}

std::vector<UiMsg> UiQueue::take(const std::vector<int> &skip)
{
    std::vector<UiMsg> out;
    // A message's kind is its priority, which is never negative here, so -1 can only mean that
    // nothing was received.
    for (UiMsg m = next(0); m.kind >= 0; m = next(0)) {
        bool skipped = false;
        for (int k : skip)
            skipped = skipped || m.kind == k;
        if (!skipped)
            out.push_back(m);
    }
    return out;
}

