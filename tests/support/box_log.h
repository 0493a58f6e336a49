/*
 * box_log.h - the process's log (every level, message only) sent to a file
 * of a test's box root while the object lives.
 */
#ifndef TQ58_TEST_BOX_LOG_H
#define TQ58_TEST_BOX_LOG_H

#include <string>

#include "box_root.h"

class BoxLog {
public:
    explicit BoxLog(const BoxRoot &box);
    ~BoxLog();
    BoxLog(const BoxLog &) = delete;
    BoxLog &operator=(const BoxLog &) = delete;
    std::string text() const;
    bool has(const std::string &line) const { return text().find(line) != std::string::npos; }

private:
    const BoxRoot &box_;
};

/* How often needle occurs in text from position from (a log line, say). */
size_t count_of(const std::string &text, const std::string &needle, size_t from = 0);

#endif
