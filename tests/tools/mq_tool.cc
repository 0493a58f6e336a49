/*
 * mq_tool - talks to either daemon's inbox from the shell, for tests and for
 * a person poking at the simulated box:
 *
 *   mq_tool send QUEUE KIND [TEXT]      sends one message (QUEUE: ui|player|0..3)
 *   mq_tool recv QUEUE [COUNT] [MS]     receives COUNT messages (default 1),
 *                                       waiting at most MS ms for each
 *                                       (default 2000), printing "KIND TEXT"
 *
 * Exit status 0 when everything was sent or received, 1 otherwise, 2 for
 * bad arguments. Receiving never creates a queue: a queue that no daemon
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

static int queue_number(const char *arg)
{
    if (strcmp(arg, "ui") == 0)
        return MQ_UI;
    if (strcmp(arg, "player") == 0)
        return MQ_PLAYER;
    if (strcmp(arg, "cli") == 0)
        return MQ_CLI;
    if (strcmp(arg, "bt_control") == 0)
        return MQ_BT_CONTROL;
    return atoi(arg);
}

static int usage()
{
    fprintf(stderr, "usage: mq_tool send QUEUE KIND [TEXT] | mq_tool recv QUEUE [COUNT] [MS]\n");
    return 2;
}

static int receive(int queue, int count, long ms)
{
    const char *name = mq_name(queue);
    if (!name)
        return 1;
    mqd_t mq = mq_open(name, O_RDONLY);
    if (mq == (mqd_t)-1) {
        if (errno == ENOENT)
            fprintf(stderr, "mq_tool: no queue %s: no daemon has opened it (is the box running?)\n",
                    name);
        else
            fprintf(stderr, "mq_tool: open %s: %s\n", name, strerror(errno));
        return 1;
    }
    static char buf[MQ_MSG_SIZE + 1];
    int status = 0;
    for (int i = 0; i < count; i++) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += (ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        unsigned int prio = 0;
        ssize_t n;
        do {
            n = mq_timedreceive(mq, buf, MQ_MSG_SIZE, &prio, &until);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fprintf(stderr, "mq_tool: receive %s: %s\n", name, strerror(errno));
            status = 1;
            break;
        }
        buf[n] = '\0';
        printf("%u %s\n", prio, buf);
        fflush(stdout);
    }
    mq_close(mq);
    return status;
}

int main(int argc, char **argv)
{
    if (!getenv("TQ58_ROOT")) {
        fprintf(stderr, "TQ58_ROOT is not set: run `. run/env` first\n");
        return 2;
    }
    if (argc < 3)
        return usage();
    std::string verb = argv[1];
    int queue = queue_number(argv[2]);
    if (verb == "send") {
        if (argc < 4)
            return usage();
        return send_mq_msg(queue, argc > 4 ? argv[4] : nullptr, atoi(argv[3])) == 0 ? 0 : 1;
    }
    if (verb == "recv")
        return receive(queue, argc > 3 ? atoi(argv[3]) : 1, argc > 4 ? atol(argv[4]) : 2000);
    return usage();
}
