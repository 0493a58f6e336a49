/*
 * klot_sood.h - the datagram form of a discovery message: writing the
 * packet and reading one back, apart from sockets so that both can be
 * tested and fuzzed alone.
 */
#ifndef KLOT_SOOD_H
#define KLOT_SOOD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace klot {

enum class SoodError { none, short_packet, missing_header, bad_version, bad_type, bad_lengths };

struct SoodPacket {
    char type = 0; /* 'Q' or 'R' */
    std::vector<std::pair<std::string, std::string>> properties; /* in packet order */
};

/* Reads a datagram; properties whose lengths run past the end make it bad. */
SoodError sood_read(const uint8_t *bytes, size_t length, SoodPacket &out);
const char *sood_error_text(SoodError error);

/* Appends one property to a packet under construction: 0; 3004 for a key
 * over 255 or a value over 65,534 bytes; 3003 when the packet would pass
 * 4,096 bytes. Nothing is appended on failure. */
int sood_append(std::vector<uint8_t> &packet, const std::string &key, const std::string &value);

} // namespace klot

#endif
