/*
 * klot_sood.cc - the discovery datagram: "SOOD", version 2, 'Q' or 'R',
 * then properties [u8 key length][key][u16 big-endian value length][value]
 * to the end. The reader never reads past the datagram.
 */
#include "klot_sood.h"

#include "klot_discovery.h"
#include "klot_status.h"

namespace klot {

// Parses and builds discovery packets. sood_read checks the six header bytes, then walks the
// properties with one offset that stays within length, while sood_append adds one property and
// writes no header. Both rely on the same layout, so they must change together. After an error the
// output may still hold the type and the properties read so far, so callers must check the result
// first.
SoodError sood_read(const uint8_t *bytes, size_t length, SoodPacket &out)
{
    out.properties.clear();
    out.type = 0;
    if (length < 4 || bytes[0] != 'S' || bytes[1] != 'O' || bytes[2] != 'O' || bytes[3] != 'D')
        return SoodError::missing_header;
    if (length < 5 || bytes[4] != 2)
        return SoodError::bad_version;
    if (length < 6 || (bytes[5] != 'Q' && bytes[5] != 'R'))
        return SoodError::bad_type;
    out.type = static_cast<char>(bytes[5]);
    size_t at = 6;
    while (at < length) {
        size_t key_len = bytes[at++];
        // The 2 stands for the value length bytes read below. The offset is at most length here,
        // so the subtraction cannot wrap; a 7-byte datagram ending in key length 0 leaves 0 < 2
        // and fails.
        if (length - at < key_len + 2)
            return SoodError::bad_lengths;
        std::string key(reinterpret_cast<const char *>(bytes + at), key_len);
        at += key_len;
        size_t value_len = (static_cast<size_t>(bytes[at]) << 8) | bytes[at + 1];
        at += 2;
        if (length - at < value_len)
            return SoodError::bad_lengths;
        // A repeated key gets a second entry; nothing is merged.
        out.properties.emplace_back(std::move(key),
                                    std::string(reinterpret_cast<const char *>(bytes + at), value_len));
        at += value_len;
    }
    return SoodError::none;
}

const char *sood_error_text(SoodError error)
{
    switch (error) {
    case SoodError::none:
        return "ok";
    case SoodError::short_packet:
    case SoodError::missing_header:
        return "missing sood header";
    case SoodError::bad_version:
        return "bad version";
    case SoodError::bad_type:
        return "bad type";
    case SoodError::bad_lengths:
        return "property runs past the packet";
    }
    return "?";
}

int sood_append(std::vector<uint8_t> &packet, const std::string &key, const std::string &value)
{
    if (key.size() > 255 || value.size() > 65534)
        return KLOT__DISCOVERY_STATUS_INVALID_KEY_OR_VALUE;
    // The 3 is one key length byte and two value length bytes: at 4,000 bytes, a 10-byte key
    // leaves room for an 83-byte value.
    if (packet.size() + key.size() + value.size() + 3 > KLOT__DISCOVERY_MAX_PACKET)
        return KLOT__DISCOVERY_STATUS_PACKET_TOO_LARGE;
    packet.push_back(static_cast<uint8_t>(key.size()));
    packet.insert(packet.end(), key.begin(), key.end());
    // High byte first: 300 is written as 1, 44.
    packet.push_back(static_cast<uint8_t>(value.size() >> 8));
    packet.push_back(static_cast<uint8_t>(value.size() & 0xFF));
    packet.insert(packet.end(), value.begin(), value.end());
    return 0;
}

} // namespace klot
