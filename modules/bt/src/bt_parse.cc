/*
 * bt_parse.cc - the checks and parsers of the Bluetooth stack's output.
 * Pure functions over one line: no allocation, no global state.
 */
#include "bt_parse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Checks and takes apart single lines of tool output. The parsers skip blanks, find the part they
// want, check it with the address, path or number helpers and only then write to the caller's
// memory, so a refused line leaves the outputs as they were. Addresses found in stream paths and
// in device lines both end up in the same address check.
bool is_upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool is_path_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '/';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The decimal number at p (an optional sign, then digits) when it is one:
 * true and *out. */
bool read_int(const char *p, long *out)
{
    while (*p == ' ' || *p == '\t')
        p++;
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    // No digits leave end at p, and an overflow sets errno, which is why it is cleared before the
    // call. Text after the number is allowed: "44100 Hz" gives 44100.
    if (end == p || errno != 0)
        return false;
    *out = v;
    return true;
}

} // namespace

int bt_addr_valid(const char *addr)
{
    if (!addr)
        return 0;
    for (int i = 0; i < BT_ADDR_LEN; i++) {
        char c = addr[i];
        // Positions 2, 5, 8, 11 and 14 hold the separators. A short string fails at its
        // terminator, which is neither hexadecimal nor ":", so nothing past it is read.
        if (i % 3 == 2) {
            if (c != ':')
                return 0;
        } else if (!is_upper_hex(c)) {
            return 0;
        }
    }
    return addr[BT_ADDR_LEN] == '\0' ? 1 : 0;
}

int bt_pcm_path_valid(const char *path)
{
    if (!path)
        return 0;
    size_t len = strlen(path);
    size_t prefix = strlen(BT_PCM_PATH_PREFIX);
    // A path that is only the prefix is refused too.
    if (len > BT_PCM_PATH_MAX || len <= prefix || strncmp(path, BT_PCM_PATH_PREFIX, prefix) != 0)
        return 0;
    for (size_t i = prefix; i < len; i++)
        if (!is_path_char(path[i]))
            return 0;
    return 1;
}

int bt_parse_pcm_line(const char *line, char *path, char *addr)
{
    if (!line)
        return -1;
    while (is_blank(*line))
        line++;
    size_t len = strlen(line);
    while (len > 0 && is_blank(line[len - 1]))
        len--;
    // Checked before the copy, since p has room for 127 characters and the terminator.
    if (len > BT_PCM_PATH_MAX)
        return -1;
    char p[BT_PCM_PATH_MAX + 1];
    memcpy(p, line, len);
    p[len] = '\0';
    if (!bt_pcm_path_valid(p))
        return -1;
    size_t dev = strlen(BT_PCM_DEV_PREFIX);
    // The prefix has 23 characters, so the address lies at 23..39 and the "/" at 40; the line
    // needs at least 41 characters.
    if (strncmp(p, BT_PCM_DEV_PREFIX, dev) != 0 || len < dev + BT_ADDR_LEN + 1 ||
        p[dev + BT_ADDR_LEN] != '/')
        return -1;
    char a[BT_ADDR_LEN + 1];
    for (int i = 0; i < BT_ADDR_LEN; i++) {
        char c = p[dev + static_cast<size_t>(i)];
        if (i % 3 == 2) {
            if (c != '_')
                return -1;
            c = ':';
        }
        a[i] = c;
    }
    a[BT_ADDR_LEN] = '\0';
    // Path characters include lower-case letters, so the hexadecimal groups still need this check.
    if (!bt_addr_valid(a))
        return -1;
    if (path)
        memcpy(path, p, len + 1);
    if (addr)
        memcpy(addr, a, sizeof a);
    return 0;
}

int bt_codec_code(const char *name)
{
    if (!name)
        return BT_CODEC_OTHER;
    static const struct {
        const char *name;
        int code;
    } k_codecs[] = {{"AAC", BT_CODEC_AAC},
                    {"SBC", BT_CODEC_SBC},
                    {"aptX", BT_CODEC_APTX},
                    {"aptX-HD", BT_CODEC_APTX_HD},
                    {"LDAC", BT_CODEC_LDAC}};
    for (const auto &c : k_codecs)
        if (strcmp(name, c.name) == 0)
            return c.code;
    return BT_CODEC_OTHER;
}

int bt_parse_info_line(const char *line, bt_stream_params *p)
{
    if (!line || !p)
        return 0;
    const char *at;
    long v = 0;
    // The first label found decides: a bad value returns 0 without trying the other labels.
    if ((at = strstr(line, "Format:"))) {
        at += strlen("Format:");
        while (*at == ' ' || *at == '\t')
            at++;
        if (*at != 'S' || !read_int(at + 1, &v))
            return 0;
        // The digits are scanned again because read_int also takes blanks and a sign. In "S16_LE"
        // the scan stops at "_" and gives 16; "S-16_LE" stops at "-" and is refused.
        const char *after = at + 1;
        while (*after >= '0' && *after <= '9')
            after++;
        if (*after != '_' || (v != 8 && v != 16 && v != 24 && v != 32))
            return 0;
        p->bits = static_cast<int>(v);
        return 1;
    }
    if ((at = strstr(line, "Channels:"))) {
        if (!read_int(at + strlen("Channels:"), &v) || v < 1 || v > 8)
            return 0;
        p->channels = static_cast<int>(v);
        return 1;
    }
    if ((at = strstr(line, "Sampling:"))) {
        if (!read_int(at + strlen("Sampling:"), &v) || v < 1 || v > 768000)
            return 0;
        p->rate = static_cast<int>(v);
        return 1;
    }
    if ((at = strstr(line, "Selected codec:"))) {
        // Nine characters and the terminator fill the buffer. A longer name is cut, and still
        // matches no codec, as the longest known one has seven characters.
        char name[10] = {0};
        if (sscanf(at, "Selected codec: %9s", name) != 1)
            return 0;
        // An unknown name counts as a value too: it stores BT_CODEC_OTHER and returns 1.
        p->codec = bt_codec_code(name);
        return 1;
    }
    return 0;
}

int bt_parse_device_line(const char *line, char *addr, char *name, size_t name_size)
{
    // The name needs room for at least one character and the terminator.
    if (!line || !addr || !name || name_size < 2)
        return -1;
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (!*p)
        return -1;
    // The first word is skipped whatever it says.
    while (*p && !is_blank(*p))
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    char a[BT_ADDR_LEN + 1];
    size_t n = 0;
    while (p[n] && !is_blank(p[n]) && n < BT_ADDR_LEN)
        n++;
    // The count stops at 17, so a longer word shows up as a non-blank character right after it.
    if (n != BT_ADDR_LEN || (p[n] && !is_blank(p[n])))
        return -1;
    memcpy(a, p, BT_ADDR_LEN);
    a[BT_ADDR_LEN] = '\0';
    if (!bt_addr_valid(a))
        return -1;
    p += BT_ADDR_LEN;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t len = strcspn(p, "\r\n");
    if (len == 0)
        return -1;
    // The cut is by bytes: a size of 8 keeps the first 7.
    if (len > name_size - 1)
        len = name_size - 1;
    memcpy(addr, a, sizeof a);
    memcpy(name, p, len);
    name[len] = '\0';
    return 0;
}

int bt_parse_info_flag(const char *line, const char *key)
{
    if (!line || !key || !*key)
        return -1;
    while (*line == ' ' || *line == '\t')
        line++;
    size_t k = strlen(key);
    // The ":" must follow the key directly, so a longer word that starts with the key is another
    // line.
    if (strncmp(line, key, k) != 0 || line[k] != ':')
        return -1;
    const char *v = line + k + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    // "yes" must end the line or be followed by a blank; "yes1" gives 0.
    return strncmp(v, "yes", 3) == 0 && (v[3] == '\0' || is_blank(v[3])) ? 1 : 0;
}
