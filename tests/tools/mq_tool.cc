/*
 * mq_tool - talks to either daemon's inbox from the shell, for tests and for
 * a person poking at the simulated box:
 *
 *   mq_tool send [--no-wait] QUEUE KIND [TEXT]
 *                                       sends one message (QUEUE: ui|player|0..3)
 *                                       and waits up to 2 s for a daemon to
 *                                       take one from the queue; when none
 *                                       does it warns (the message waits
 *                                       there, and a daemon that starts anew
 *                                       empties its queue); --no-wait sends
 *                                       only
 *   mq_tool recv QUEUE [COUNT] [MS]     receives COUNT messages (1 to 10000,
 *                                       default 1), waiting at most MS ms in
 *                                       all (default 2000), printing
 *                                       "KIND TEXT" each; when fewer came,
 *                                       standard error says how many
 *
 * Exit status 0 when the message was sent (taken or not: the warning tells),
 * or all COUNT came; 1 otherwise (not sent, fewer came), 2 for bad
 * arguments (an unknown queue or kind, a count that is no number: one line
 * says which, and nothing is sent). Receiving never creates a queue: a queue that no daemon
 * opened is reported. On the simulated box, `. run/env` puts a form of
 * this tool first on PATH that runs inside the box's namespaces, where its
 * queues are; started without it (TQ58_ROOT unset) the tool says so.
 */
#include <fcntl.h>
#include <mqueue.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mq_transport.h"
#include "util.h"

/* The most messages one receive waits for: far more than a queue holds
 * (MQ_MAX_MSG), yet a mistyped count still fails at once. */
constexpr long k_most_messages = 10000;

/* The queue a name or number (0-3) stands for; -1 for any other word, so
 * that a misspelt name never reaches another daemon's queue. */
static int queue_number(const char *arg)
{
    static const struct {
        const char *name;
        int queue;
    } k_queues[] = {{"ui", MQ_UI}, {"player", MQ_PLAYER}, {"cli", MQ_CLI}, {"bt_control", MQ_BT_CONTROL}};
    for (const auto &q : k_queues)
        if (strcmp(arg, q.name) == 0)
            return q.queue;
    if (arg[0] >= '0' && arg[0] <= '3' && arg[1] == '\0')
        return arg[0] - '0';
    return -1;
}

/* A whole decimal number in [min, max]. */
static bool parse_number(const char *text, long min, long max, long &out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

static int usage()
{
    fprintf(stderr,
            "usage: mq_tool send [--no-wait] QUEUE KIND [TEXT] | mq_tool recv QUEUE [COUNT] [MS]\n"
            "  COUNT: 1 to %ld messages (default 1); MS: the whole wait (default 2000)\n",
            k_most_messages);
    return 2;
}

/* A wrong argument: one line saying which, status 2; nothing is sent. */
static int refuse(const std::string &what)
{
    fprintf(stderr, "mq_tool: %s\n", what.c_str());
    return 2;
}

static long ms_left(const struct timespec &until)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1000000L;
}

/* Opens a daemon's queue for reading (to receive, or to watch its length)
 * and gives its name; (mqd_t)-1, said why, when it cannot. */
static mqd_t open_existing(int queue, const char **name_out)
{
    const char *name = mq_name(queue);
    *name_out = name;
    if (!name)
        return (mqd_t)-1;
    mqd_t mq = mq_open(name, O_RDONLY);
    if (mq == (mqd_t)-1) {
        if (errno == ENOENT)
            fprintf(stderr, "mq_tool: no queue %s: no daemon has opened it (is the box running?)\n",
                    name);
        else
            fprintf(stderr, "mq_tool: open %s: %s\n", name, strerror(errno));
    }
    return mq;
}

static int receive(int queue, int count, long ms)
{
    const char *name = nullptr;
    mqd_t mq = open_existing(queue, &name);
    if (mq == (mqd_t)-1)
        return 1;
    static char buf[MQ_MSG_SIZE + 1];
    const struct timespec until = clock_after_ms(CLOCK_REALTIME, ms);
    int got = 0;
    const char *why = nullptr;
    while (got < count) {
        unsigned int prio = 0;
        ssize_t n;
        do {
            n = mq_timedreceive(mq, buf, MQ_MSG_SIZE, &prio, &until);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            why = errno == ETIMEDOUT ? nullptr : strerror(errno);
            break;
        }
        buf[n] = '\0';
        printf("%u %s\n", prio, buf);
        fflush(stdout);
        got++;
    }
    mq_close(mq);
    if (why)
        fprintf(stderr, "mq_tool: receive %s: %s; %d of %d came\n", name, why, got, count);
    else if (got < count)
        fprintf(stderr, "mq_tool: %d of %d came from %s within %ld ms\n", got, count, name, ms);
    return got == count ? 0 : 1;
}

/* Sends, then watches the queue's length: a daemon that reads the queue
 * takes a message (ours or one before it) within moments. */
static int send_one(int queue, int kind, const char *text, bool wait)
{
    const char *name = nullptr;
    mqd_t mq = open_existing(queue, &name);
    if (mq == (mqd_t)-1)
        return 1;
    if (send_mq_msg(queue, text, kind) != 0) {
        mq_close(mq);
        return 1;
    }
    if (!wait) {
        mq_close(mq);
        return 0;
    }
    struct mq_attr attr {};
    mq_getattr(mq, &attr);
    const long after_send = attr.mq_curmsgs;
    const struct timespec until = clock_after_ms(CLOCK_REALTIME, 2000);
    bool taken = after_send == 0;
    while (!taken && ms_left(until) > 0) {
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, nullptr);
        taken = mq_getattr(mq, &attr) == 0 && attr.mq_curmsgs < after_send;
    }
    mq_close(mq);
    if (!taken) {
        fprintf(stderr,
                "mq_tool: sent, but no daemon took a message from %s within 2 s (%ld waiting): "
                "is it running? One that starts anew empties its queue\n",
                name, after_send);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (!getenv("TQ58_ROOT")) {
        fprintf(stderr, "TQ58_ROOT is not set: run `. run/env` first\n");
        return 2;
    }
    bool wait = true;
    if (argc > 2 && strcmp(argv[1], "send") == 0 && strcmp(argv[2], "--no-wait") == 0) {
        wait = false;
        argv[2] = argv[1];
        argv++;
        argc--;
    }
    if (argc < 3)
        return usage();
    std::string verb = argv[1];
    if (verb != "send" && verb != "recv")
        return usage();
    const int queue = queue_number(argv[2]);
    if (queue < 0)
        return refuse(std::string("unknown queue ") + argv[2] + " (ui, player, cli, bt_control, or 0 to 3)");
    if (verb == "send") {
        if (argc < 4 || argc > 5)
            return usage();
        long kind = 0;
        if (!parse_number(argv[3], 0, 1000000, kind) || !mq_flag_known(static_cast<int>(kind)))
            return refuse(std::string("unknown kind ") + argv[3] + " (docs/using.md lists the kinds)");
        return send_one(queue, static_cast<int>(kind), argc > 4 ? argv[4] : nullptr, wait);
    }
    if (argc > 5)
        return usage();
    long count = 1, ms = 2000;
    if (argc > 3 && !parse_number(argv[3], 1, k_most_messages, count))
        return refuse("COUNT is a number of messages, 1 to " + std::to_string(k_most_messages) +
                      ", not " + argv[3]);
    if (argc > 4 && !parse_number(argv[4], 0, 24L * 3600 * 1000, ms))
        return refuse(std::string("MS is a number of milliseconds, not ") + argv[4]);
    return receive(queue, static_cast<int>(count), ms);
}
