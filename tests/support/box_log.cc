/*
 * box_log.cc - the test log of box_log.h: a zlog configuration under the
 * box root that writes every record's message to /tmp/player.log there.
 */
#include "box_log.h"

#include "util.h"

BoxLog::BoxLog(const BoxRoot &box) : box_(box)
{
    box.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                 box.path("/tmp/player.log") + "\"; plain\n");
    log_init(nullptr);
}

BoxLog::~BoxLog()
{
    log_fini();
}

std::string BoxLog::text() const
{
    return box_.read("/tmp/player.log");
}

size_t count_of(const std::string &text, const std::string &needle, size_t from)
{
    size_t n = 0;
    for (size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}
