/*
 * engine_test_util.h - what the engine's tests share: the panel daemon's
 * inbox "/ui" as a real POSIX queue (each test binary runs in its own IPC
 * namespace), and the log written to a file of the box root.
 */
#ifndef TQ58_ENGINE_TEST_UTIL_H
#define TQ58_ENGINE_TEST_UTIL_H

#include <mqueue.h>

#include <string>
#include <vector>

#include "box_log.h"
#include "box_root.h"

struct UiMsg {
    int kind;
    std::string text;
    bool operator==(const UiMsg &o) const { return kind == o.kind && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const UiMsg &m);

/* "/ui", created empty (10 messages of 8192 bytes) and removed at the end. */
class UiQueue {
public:
    UiQueue();
    ~UiQueue();
    UiQueue(const UiQueue &) = delete;
    UiQueue &operator=(const UiQueue &) = delete;

    /* Everything queued now, as the queue hands it out (the highest kind
     * first, in sending order within a kind); without the kinds in skip. */
    std::vector<UiMsg> take(const std::vector<int> &skip = {});
    /* The next message within timeout_ms; kind -1 when none came. */
    UiMsg next(int timeout_ms);

private:
    mqd_t q_;
};

#endif
