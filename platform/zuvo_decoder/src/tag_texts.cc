/*
 * tag_texts.cc - reads the tag texts of an opened file and undoes FFmpeg's
 * ISO-8859-1 to UTF-8 conversion for the fields that were stored that way.
 *
 * Which fields were: FFmpeg does not say, so the file's own ID3v2 tag is
 * looked up (at the start of the file, behind a DSF file's metadata pointer,
 * or in an "ID3 " chunk of WAV, AIFF and DSDIFF files) and each field's
 * declared text encoding read from its frame header. An ID3v1 tag, which
 * FFmpeg reads only when no ID3v2 or APE tag exists, is ISO-8859-1 by
 * definition. Containers whose tags are UTF-8 by definition are left alone.
 */
#include "tag_texts.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
}

namespace zuvo {

namespace {

/* How an ID3v2 tag stores each slot: -1 absent, -2 unreadable (compressed,
 * encrypted), else the frame's text encoding byte (0 ISO-8859-1, 1 UTF-16,
 * 2 UTF-16BE, 3 UTF-8). */
struct Id3Encodings {
    bool found = false;
    std::array<int, kTagSlots> slot{-1, -1, -1, -1, -1, -1, -1, -1};
};

constexpr uint64_t kMaxTagBytes = 16u << 20;

bool read_at(FILE *f, uint64_t offset, void *buf, size_t n)
{
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return std::fread(buf, 1, n, f) == n;
}

uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint32_t syncsafe(const uint8_t *p)
{
    return (uint32_t(p[0] & 0x7f) << 21) | (uint32_t(p[1] & 0x7f) << 14) |
           (uint32_t(p[2] & 0x7f) << 7) | (p[3] & 0x7f);
}

int slot_of_frame(std::string_view id)
{
    static const struct {
        const char *id;
        TagSlot slot;
    } map[] = {
        {"TIT2", kTitle}, {"TT2", kTitle},   {"TPE1", kArtist}, {"TP1", kArtist},
        {"TALB", kAlbum}, {"TAL", kAlbum},   {"TCON", kGenre},  {"TCO", kGenre},
        {"TYER", kYear},  {"TDRC", kYear},   {"TYE", kYear},    {"COMM", kComment},
        {"COM", kComment}, {"TPOS", kDisc},  {"TPA", kDisc},    {"TRCK", kTrack},
        {"TRK", kTrack},
    };
    for (const auto &m : map)
        if (id == m.id)
            return m.slot;
    return -1;
}

/*
 * Walks the frames of the ID3v2 tag at offset. Frame bodies are skipped, not
 * read, so a large picture costs nothing; only a tag unsynchronised as a
 * whole (ID3v2.2/2.3) is read into memory to undo the unsynchronisation.
 */
Id3Encodings scan_id3v2(FILE *f, uint64_t offset)
{
    Id3Encodings enc;
    uint8_t h[10];
    if (!read_at(f, offset, h, sizeof h) || std::memcmp(h, "ID3", 3) != 0 || h[3] < 2 ||
        h[3] > 4)
        return enc;
    const int major = h[3];
    const uint8_t flags = h[5];
    const uint64_t size = syncsafe(h + 6);
    if (size > kMaxTagBytes)
        return enc;
    enc.found = true;

    // The frames as one byte source: the file itself, or the tag in memory.
    std::vector<uint8_t> mem;
    const bool in_memory = (flags & 0x80) && major < 4;
    if (in_memory) {
        std::vector<uint8_t> raw(size);
        if (!read_at(f, offset + 10, raw.data(), raw.size()))
            return enc;
        for (size_t i = 0; i < raw.size(); i++) {
            mem.push_back(raw[i]);
            if (raw[i] == 0xff && i + 1 < raw.size() && raw[i + 1] == 0)
                i++;
        }
    }
    const uint64_t end = in_memory ? mem.size() : size;
    auto get = [&](uint64_t at, void *buf, size_t n) {
        if (at + n > end)
            return false;
        if (in_memory) {
            std::memcpy(buf, mem.data() + at, n);
            return true;
        }
        return read_at(f, offset + 10 + at, buf, n);
    };

    uint64_t pos = 0;
    if (flags & 0x40) {  // extended header
        uint8_t x[4];
        if (!get(0, x, 4))
            return enc;
        pos = major == 4 ? syncsafe(x) : 4 + be(x, 4);
    }

    const int header = major == 2 ? 6 : 10;
    const int id_len = major == 2 ? 3 : 4;
    for (int frames = 0; frames < 4096; frames++) {
        uint8_t fh[10];
        if (!get(pos, fh, header) || fh[0] == 0)
            break;
        bool valid_id = true;
        for (int i = 0; i < id_len; i++)
            valid_id = valid_id && ((fh[i] >= 'A' && fh[i] <= 'Z') || (fh[i] >= '0' && fh[i] <= '9'));
        if (!valid_id)
            break;
        uint64_t body = major == 2 ? be(fh + 3, 3) : major == 3 ? be(fh + 4, 4) : syncsafe(fh + 4);
        int slot = slot_of_frame(std::string_view(reinterpret_cast<char *>(fh), id_len));
        if (slot >= 0 && enc.slot[slot] == -1) {
            uint64_t skip = 0;
            bool readable = true;
            if (major == 3) {
                readable = !(fh[9] & 0xc0);       // compressed, encrypted
                skip = (fh[9] & 0x20) ? 1 : 0;    // group byte
            } else if (major == 4) {
                readable = !(fh[9] & 0x0c);
                skip = ((fh[9] & 0x40) ? 1 : 0) + ((fh[9] & 0x01) ? 4 : 0);
            }
            uint8_t e = 0;
            if (!readable)
                enc.slot[slot] = -2;
            else if (skip < body && get(pos + header + skip, &e, 1))
                enc.slot[slot] = e;
        }
        pos += header + body;
    }
    return enc;
}

/* Where the file keeps its ID3v2 tag, when it has one: at its start, behind
 * a DSF metadata pointer, or as an "ID3 " chunk. */
Id3Encodings find_id3v2(FILE *f, uint64_t file_size)
{
    uint8_t h[28];
    if (!read_at(f, 0, h, 12))
        return {};
    if (std::memcmp(h, "ID3", 3) == 0)
        return scan_id3v2(f, 0);
    if (std::memcmp(h, "DSD ", 4) == 0) {
        if (!read_at(f, 0, h, 28))
            return {};
        uint64_t meta = le(h + 20, 8);
        return meta && meta < file_size ? scan_id3v2(f, meta) : Id3Encodings{};
    }

    // Chunked containers: RIFF (little-endian sizes), AIFF and DSDIFF.
    int size_len;
    bool little;
    if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0) {
        size_len = 4;
        little = true;
    } else if (std::memcmp(h, "FORM", 4) == 0) {
        size_len = 4;
        little = false;
    } else if (std::memcmp(h, "FRM8", 4) == 0) {
        size_len = 8;
        little = false;
    } else {
        return {};
    }
    uint64_t pos = 4 + size_len + 4;
    for (int chunks = 0; chunks < 1024 && pos + 4 + size_len <= file_size; chunks++) {
        uint8_t c[12];
        if (!read_at(f, pos, c, 4 + size_len))
            break;
        uint64_t len = little ? le(c + 4, size_len) : be(c + 4, size_len);
        if (std::memcmp(c, "ID3 ", 4) == 0 || std::memcmp(c, "id3 ", 4) == 0)
            return scan_id3v2(f, pos + 4 + size_len);
        pos += 4 + size_len + len + (len & 1);
    }
    return {};
}

bool has_id3v1_only(FILE *f, uint64_t file_size)
{
    if (file_size < 128 + 32)
        return false;
    char tag[3], ape[8];
    if (!read_at(f, file_size - 128, tag, 3) || std::memcmp(tag, "TAG", 3) != 0)
        return false;
    // An APE tag ahead of it wins over it in FFmpeg's readers.
    return !(read_at(f, file_size - 128 - 32, ape, 8) && std::memcmp(ape, "APETAGEX", 8) == 0);
}

/* Hands each code point of a UTF-8 text to fn; false when malformed. */
template <typename Fn>
bool walk_utf8(std::string_view s, Fn fn)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (n < 0 || i + n >= s.size())
            return false;
        uint32_t cp = n == 0 ? c : c & (0x3f >> n);
        for (int k = 1; k <= n; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        fn(cp);
        i += 1 + n;
    }
    return true;
}

/* The bytes of a UTF-8 text whose characters all lie below U+0100, one at
 * least above U+007F; nothing for any other text. */
std::optional<std::string> latin1_bytes(std::string_view utf8)
{
    std::string out;
    bool high = false, fits = true;
    bool ok = walk_utf8(utf8, [&](uint32_t cp) {
        fits = fits && cp < 0x100;
        high = high || cp >= 0x80;
        out.push_back(static_cast<char>(cp));
    });
    if (!ok || !fits || !high)
        return std::nullopt;
    return out;
}

bool format_is(const AVFormatContext *fmt, const char *names)
{
    return av_match_list(fmt->iformat->name, names, ',') > 0;
}

const char *dict_text(const AVFormatContext *fmt, const AVStream *st, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(fmt->metadata, key, nullptr, 0);
    if (!e && st)
        e = av_dict_get(st->metadata, key, nullptr, 0);
    return e ? e->value : nullptr;
}

}  // namespace

TagTexts read_tag_texts(const Input &in)
{
    static const char *const keys[kTagSlots][2] = {
        {"title", nullptr}, {"artist", nullptr}, {"album", nullptr},   {"genre", nullptr},
        {"date", "year"},   {"comment", nullptr}, {"disc", nullptr},   {"track", nullptr},
    };
    const AVFormatContext *fmt = in.fmt.get();
    const AVStream *st = in.stream >= 0 ? fmt->streams[in.stream] : nullptr;

    TagTexts texts;
    for (int s = 0; s < kTagSlots; s++) {
        const char *v = dict_text(fmt, st, keys[s][0]);
        if (!v && keys[s][1])
            v = dict_text(fmt, st, keys[s][1]);
        if (v)
            texts[s] = std::string(v);
    }

    // Tag formats that are UTF-8 by definition, and network streams, whose
    // tags the player does not take from here, keep FFmpeg's texts.
    if (in.kind != AddressKind::Local ||
        format_is(fmt, "flac,ogg,mov,matroska,asf,caf,tak"))
        return texts;

    FilePtr f(std::fopen(in.local_path.c_str(), "rb"));
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0)
        return texts;
    const uint64_t size = static_cast<uint64_t>(ftello(f.get()));
    Id3Encodings enc = find_id3v2(f.get(), size);
    const bool id3v1 = !enc.found && format_is(fmt, "mp3,aac,tta,wv,mpc,mpc8,ape") &&
                       has_id3v1_only(f.get(), size);

    for (int s = 0; s < kTagSlots; s++) {
        if (!texts[s])
            continue;
        bool stored_latin1 = enc.found ? enc.slot[s] == 0 : id3v1;
        if (!stored_latin1)
            continue;
        if (auto bytes = latin1_bytes(*texts[s]))
            texts[s] = std::move(bytes);
    }
    return texts;
}

}  // namespace zuvo
