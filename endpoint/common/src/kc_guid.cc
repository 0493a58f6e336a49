/*
 * kc_guid.cc - GUID forms and the serial number held in a GUID.
 */
#include "kc_guid.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>

#include "kc_alloc.h"

namespace {

/* A group of the text form read as hexadecimal, as strtoul reads it. */
unsigned long read_group(const char *text, size_t length)
{
    // Room for eight digits and the terminator. The longest group is data1 with eight, so a
    // greater length would write past the array.
    char group[9];
    memcpy(group, text, length);
    group[length] = '\0';
    // A stray character is not reported: strtoul stops at it, so "12G4" reads as 0x12 and "zz" as
    // 0.
    return strtoul(group, nullptr, 16);
}

// The value of one hexadecimal digit in either case. Anything else counts as 0, so the pair "G5"
// becomes the byte 0x05.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

/* Used only when the kernel cannot give random bytes: distinct per call. */
uint64_t fallback_word()
{
    static std::atomic<uint64_t> counter{0};
    // The atomic increment gives each call its own count, so two threads reading the same time
    // still start from different words. The xor-shift and odd-multiplier steps below can be
    // inverted, so different inputs stay different.
    uint64_t z = (uint64_t)KC__now_ns() + 0x9E3779B97F4A7C15ULL * ++counter;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

extern "C" {

void KC__guid_init(KC__Guid *guid, uint32_t data1, uint16_t data2, uint16_t data3, uint8_t b0,
                   uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6,
                   uint8_t b7)
{
    guid->data1 = data1;
    guid->data2 = data2;
    guid->data3 = data3;
    const uint8_t d4[8] = {b0, b1, b2, b3, b4, b5, b6, b7};
    memcpy(guid->data4, d4, sizeof d4);
}

void KC__guid_init_random(KC__Guid *guid)
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop
        // asks again for just the bytes still wanting.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Any other result gives up on the kernel: both halves are overwritten, including
            // bytes already received, and got is set to end the loop.
            uint64_t a = fallback_word(), b = fallback_word();
            memcpy(bytes, &a, 8);
            memcpy(bytes + 8, &b, 8);
            got = sizeof bytes;
        }
    }
    KC__guid_init_bytes(guid, bytes);
}

// Returns 0, or -1 for null text or a length other than 36 or 32. The length is settled before the
// first write, so a refused text leaves the guid as it was.
int KC__guid_init_string(KC__Guid *guid, const char *text)
{
    if (!text)
        return -1;
    size_t length = strlen(text);
    /* Offsets of data1, data2, data3 and the eight bytes of data4. */
    static const size_t dashed[11] = {0, 9, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    // Without dashes the offsets simply follow on. The dashed table steps over positions 8, 13, 18
    // and 23, which are never looked at: only the length picks the table.
    static const size_t compact[11] = {0, 8, 12, 16, 18, 20, 22, 24, 26, 28, 30};
    const size_t *at;
    if (length == 36)
        at = dashed;
    else if (length == 32)
        at = compact;
    else
        return -1;
    guid->data1 = (uint32_t)read_group(text + at[0], 8);
    guid->data2 = (uint16_t)read_group(text + at[1], 4);
    guid->data3 = (uint16_t)read_group(text + at[2], 4);
    for (int i = 0; i < 8; i++)
        guid->data4[i] = (uint8_t)read_group(text + at[3 + i], 2);
    return 0;
}

// The first three fields are read low byte first, so bytes 33 22 11 00 give data1 0x00112233 on
// any host. data4 is a plain byte run and is copied in order.
void KC__guid_init_bytes(KC__Guid *guid, const uint8_t bytes[16])
{
    guid->data1 = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                  (uint32_t)bytes[3] << 24;
    guid->data2 = (uint16_t)(bytes[4] | bytes[5] << 8);
    guid->data3 = (uint16_t)(bytes[6] | bytes[7] << 8);
    memcpy(guid->data4, bytes + 8, 8);
}

// The exact inverse of KC__guid_init_bytes. The byte order here must stay in step with it, or
// serials would not survive the round trip.
void KC__guid_tobytes(const KC__Guid *guid, uint8_t bytes[16])
{
    bytes[0] = (uint8_t)guid->data1;
    bytes[1] = (uint8_t)(guid->data1 >> 8);
    bytes[2] = (uint8_t)(guid->data1 >> 16);
    bytes[3] = (uint8_t)(guid->data1 >> 24);
    bytes[4] = (uint8_t)guid->data2;
    bytes[5] = (uint8_t)(guid->data2 >> 8);
    bytes[6] = (uint8_t)guid->data3;
    bytes[7] = (uint8_t)(guid->data3 >> 8);
    memcpy(bytes + 8, guid->data4, 8);
}

// The buffer must hold 37 bytes: 32 digits, four dashes and the terminator. Digits are upper case.
void KC__guid_tostring(const KC__Guid *guid, char *text)
{
    const uint8_t *d = guid->data4;
    snprintf(text, 37, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)guid->data1,
             (unsigned)guid->data2, (unsigned)guid->data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
             d[7]);
}

void KC__guid_tostring_compact(const KC__Guid *guid, char *text)
{
    const uint8_t *d = guid->data4;
    snprintf(text, 33, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", (unsigned)guid->data1,
             (unsigned)guid->data2, (unsigned)guid->data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
             d[7]);
}

// Text of exactly 12 characters is packed as six hexadecimal bytes followed by ten zeros. Any
// other text is kept as raw characters, cut at 16 and padded with 0xFF; null or empty text gives
// sixteen 0xFF bytes.
void KC__guid_init_serial_string(KC__Guid *guid, const char *text)
{
    uint8_t bytes[16];
    size_t length = text ? strlen(text) : 0;
    if (length == 12) {
        memset(bytes, 0, sizeof bytes);
        for (int i = 0; i < 6; i++)
            bytes[i] = (uint8_t)(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    } else {
        memset(bytes, 0xFF, sizeof bytes);
        if (length > 16)
            length = 16;
        if (length)
            memcpy(bytes, text, length);
    }
    KC__guid_init_bytes(guid, bytes);
}

void KC__guid_serial_tostring(const KC__Guid *guid, char *text)
{
    uint8_t bytes[16];
    KC__guid_tobytes(guid, bytes);
    // Bytes 6 and 7 are data3 and bytes 8 to 15 are data4, so all of them being zero marks the
    // packed form, which prints as 12 digits.
    bool zero_tail = guid->data3 == 0;
    for (int i = 0; i < 8; i++)
        zero_tail = zero_tail && guid->data4[i] == 0;
    if (zero_tail) {
        snprintf(text, 13, "%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                 bytes[4], bytes[5]);
        return;
    }
    size_t n = 0;
    // The raw form ends at the first 0xFF pad byte, or after 16 characters when there was no room
    // for padding. The buffer therefore needs 17 bytes.
    while (n < 16 && bytes[n] != 0xFF) {
        text[n] = (char)bytes[n];
        n++;
    }
    text[n] = '\0';
}

int KC__guid_equals(const KC__Guid *guid, const KC__Guid *other)
{
    uint8_t a[16], b[16];
    KC__guid_tobytes(guid, a);
    KC__guid_tobytes(other, b);
    return memcmp(a, b, sizeof a) == 0;
}

} // extern "C"
