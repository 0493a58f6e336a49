/*
 * cue_parse.cc - reading CUE sheets into track records and turning them
 * into playable tracks of one audio file.
 *
 * Every sheet is first brought to UTF-8 line by line (an 8-bit sheet with
 * the code page detected once over the sheet, a UTF-16 sheet decoded whole)
 * and then read by one line parser. Detecting the code page over the whole
 * sheet rather than value by value matters: a short title alone carries too
 * few bytes for the detector to tell GBK from a Latin code page.
 */
#include "cue_parse.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "box.h"
#include "decoder.h"
#include "encode_util.h"
#include "util.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a SheetFile around a failed fopen() never
// reaches fclose().
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using SheetFile = std::unique_ptr<FILE, FileCloser>;

/* How much of an 8-bit sheet the code-page detector sees. */
constexpr size_t k_detect_bytes = 64 * 1024;
/* The file types of a FILE line that name audio. */
const char *const k_audio_types[] = {"WAVE", "MP3", "AIFF", "FLAC"};

// Every control character from 1 up counts as blank, so the "\r\n" that fgets() leaves at the end
// of a line ends a word without being part of it. NUL is not blank, and the bytes of non-ASCII
// UTF-8 characters lie above 32.
bool is_blank(char c)
{
    auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= 32;
}

size_t skip_blanks(const std::string &line, size_t pos)
{
    while (pos < line.size() && is_blank(line[pos]))
        pos++;
    return pos;
}

/* The next run of non-blank bytes from pos; false when there is none. */
bool next_word(const std::string &line, size_t &pos, std::string &word)
{
    // pos moves past the word, so repeated calls walk along the line: "TRACK 01 AUDIO" gives
    // "TRACK", "01", "AUDIO", then false with an empty word.
    pos = skip_blanks(line, pos);
    size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos]))
        pos++;
    word.assign(line, start, pos - start);
    return !word.empty();
}

/* The next value from pos: a quoted text whole (to the end of the line when
 * the closing quote is missing), else the next word. */
bool next_value(const std::string &line, size_t &pos, std::string &value)
{
    pos = skip_blanks(line, pos);
    if (pos < line.size() && line[pos] == '"') {
        size_t close = line.find('"', pos + 1);
        // Without a closing quote the rest of the line is the value, less its trailing blanks (the
        // line end among them). pos then stands at the end, so a FILE line of this kind has no
        // type word left and handle_file() refuses it.
        if (close == std::string::npos) {
            value.assign(line, pos + 1, std::string::npos);
            while (!value.empty() && is_blank(value.back()))
                value.pop_back();
            pos = line.size();
        } else {
            value.assign(line, pos + 1, close - pos - 1);
            pos = close + 1;
        }
        // An empty pair of quotes is a value too, so true doesn't mean non-empty text; callers
        // test for that themselves.
        return true;
    }
    return next_word(line, pos, value);
}

/* A value as stored: lines are UTF-8 already; what a failed conversion left
 * in another encoding is decoded as a tag text would be. */
std::string clean_value(const std::string &value)
{
    // The size test comes first because the length is narrowed to int for the check.
    if (value.size() <= INT_MAX && is_utf8_text(value.data(), static_cast<int>(value.size())))
        return value;
    // Room for four output bytes per input byte, the longest UTF-8 sequence, plus the terminator.
    std::vector<char> out(value.size() * 4 + 1);
    decode_tag_text(value.c_str(), out.data(), out.size());
    return out.data();
}

// Turns empty text into null, which is how the records mark a value the sheet doesn't have.
char *dup_or_null(const std::string &text)
{
    return text.empty() ? nullptr : strdup(text.c_str());
}

// Releases the old text first, so a value given twice doesn't leak and the later one wins.
void set_text(char **slot, const std::string &text)
{
    free(*slot);
    *slot = dup_or_null(text);
}

/* A FILE name must stay beside the sheet or below it. */
bool name_stays_beside(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    // Checks the name one "/"-separated part at a time. "cd/../x.wav" fails at its second part,
    // while "..x.wav" and "a..b/x.wav" pass because no part is exactly "..". The bound includes
    // the size itself so that an empty last part, after a trailing slash, is visited as well.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

/* The state of one parse: the sheet-level values and the record list. */
class SheetParser {
public:
    // The first record is made before any line is read and later serves the first TRACK. cur_ is
    // initialised from head_, which works only while head_ is declared before it. The allocation
    // can fail, so ok() must be asked before line().
    SheetParser() : head_(static_cast<cue_record_t *>(calloc(1, sizeof(cue_record_t)))), cur_(head_)
    {
    }
    // Frees the list on every early return of the parsers; after hand_out() head_ is null and
    // nothing is released.
    ~SheetParser() { free_cue_records(head_); }
    // A copy would free the same list twice.
    SheetParser(const SheetParser &) = delete;
    SheetParser &operator=(const SheetParser &) = delete;

    bool ok() const { return head_ != nullptr; }
    /* One UTF-8 line; false for a malformed one (the parse fails). */
    bool line(const std::string &text);
    // Ends the parser's use: the list now belongs to the caller while cur_ still points into it,
    // so no line may follow.
    void hand_out(cue_record_t **records, int *track_count, char **album)
    {
        *records = head_;
        head_ = nullptr;
        *track_count = tracks_;
        *album = dup_or_null(album_);
    }

private:
    bool rem(const std::string &text, size_t pos);
    void track(const std::string &text, size_t pos);
    bool index(const std::string &text, size_t pos);

    cue_record_t *head_;
    cue_record_t *cur_;
    // Splits the sheet into two phases. Before it is set, TITLE, PERFORMER and REM GENRE describe
    // the whole sheet; afterwards TITLE and PERFORMER go to the current record, and TRACK and
    // INDEX begin to count.
    bool file_accepted_ = false;
    bool first_track_seen_ = false;
    // Counts accepted TRACK lines, not records: a sheet without any gives 0 although its list
    // holds one record.
    int tracks_ = 0;
    std::string performer_, genre_, file_, album_;
};

// Dispatches on the first word, compared exactly, so keywords must be in capitals. Blank lines and
// unknown keywords are accepted and skipped; only rem() and index() can fail the sheet.
bool SheetParser::line(const std::string &text)
{
    size_t pos = 0;
    std::string keyword;
    if (!next_word(text, pos, keyword))
        return true;
    if (keyword == "REM")
        return rem(text, pos);
    if (keyword == "FILE") {
        char *name = nullptr;
        // The first accepted name holds for the whole sheet. A refused FILE line leaves the phase
        // unchanged, so a later one can still be taken.
        if (!file_accepted_ && handle_file(text.c_str(), &name)) {
            file_ = name;
            free(name);
            file_accepted_ = true;
        }
        return true;
    }
    if (keyword == "TRACK") {
        track(text, pos);
        return true;
    }
    if (keyword == "TITLE" || keyword == "PERFORMER") {
        std::string value;
        if (!next_value(text, pos, value) || value.empty())
            return true;
        value = clean_value(value);
        bool title = keyword == "TITLE";
        // A TITLE between the FILE line and the first TRACK goes into the first record, which that
        // TRACK then takes over, so it stands until the track has a TITLE of its own.
        if (!file_accepted_)
            (title ? album_ : performer_) = value;
        else
            set_text(title ? &cur_->title : &cur_->performer, value);
        return true;
    }
    if (keyword == "INDEX")
        return index(text, pos);
    return true;
}

// The second word is demanded in both phases, but the genre is taken only before the FILE line.
// Other REM lines pass without effect.
bool SheetParser::rem(const std::string &text, size_t pos)
{
    std::string what;
    if (!next_word(text, pos, what))
        return false;
    if (what == "GENRE" && !file_accepted_) {
        std::string value;
        if (next_value(text, pos, value) && !value.empty())
            genre_ = clean_value(value);
    }
    return true;
}

void SheetParser::track(const std::string &text, size_t pos)
{
    std::string word;
    // The digit test keeps signs and plain words away from strtol(), so the number is never
    // negative.
    if (!file_accepted_ || !next_word(text, pos, word) || word[0] < '0' || word[0] > '9')
        return;
    long number = strtol(word.c_str(), nullptr, 10);
    // strtol() stops at LONG_MAX for an oversized number; this brings the result into int range
    // where long is wider.
    if (number > INT_MAX)
        number = INT_MAX;
    // The first TRACK fills the record made by the constructor, and later ones append at cur_.
    // Without this case every list would start with an empty record.
    if (!first_track_seen_) {
        first_track_seen_ = true;
        cur_->number = static_cast<int>(number);
    } else {
        auto *next = static_cast<cue_record_t *>(calloc(1, sizeof(cue_record_t)));
        if (!next) {
            log_error("calloc cue record failed\n");
            return;
        }
        next->number = static_cast<int>(number);
        cur_->next = next;
        cur_ = next;
    }
    tracks_++;
}

// Completes the current record from the sheet's values. This waits for INDEX because a track's own
// PERFORMER normally stands between TRACK and INDEX, and it must win over the sheet's.
bool SheetParser::index(const std::string &text, size_t pos)
{
    if (!file_accepted_)
        return true;
    std::string number, time;
    if (!next_word(text, pos, number) || !next_word(text, pos, time))
        return false;
    // Filled only while empty, so a second INDEX of the same track doesn't replace the track's
    // performer.
    if (!cur_->performer && !performer_.empty())
        cur_->performer = strdup(performer_.c_str());
    if (!cur_->genre && !genre_.empty())
        cur_->genre = strdup(genre_.c_str());
    set_text(&cur_->file, file_);
    // Compared as text: "01" is the start, while "1" or "02" stores no time. The time is kept
    // unchecked here; cue_time_to_ms() judges it later.
    if (number == "01")
        set_text(&cur_->index1, time);
    else if (number == "00")
        set_text(&cur_->index0, time);
    return true;
}

/* The code page of an 8-bit sheet from its first bytes: "UTF-8" when they
 * are UTF-8 already, "" when nothing is detected. A Latin-1 guess is read
 * as Windows-1252, its superset for every printable character. */
std::string sheet_charset(FILE *sheet)
{
    // The sheet is read ahead only for detection and then put back, so the line loop of
    // cue_parse_text() starts where it would have anyway.
    long start = ftell(sheet);
    std::string head(k_detect_bytes, '\0');
    head.resize(fread(head.data(), 1, head.size(), sheet));
    if (start >= 0)
        fseek(sheet, start, SEEK_SET);
    // A full buffer probably ends in the middle of a line, perhaps inside a multi-byte character.
    // Cutting after the last newline keeps that half character from spoiling the UTF-8 check and
    // the detection.
    if (head.size() == k_detect_bytes) {
        size_t last_line = head.rfind('\n');
        if (last_line != std::string::npos)
            head.resize(last_line + 1);
    }
    if (head.empty() || is_utf8_text(head.data(), static_cast<int>(head.size())))
        return "UTF-8";
    char *name = nullptr;
    if (detect_charset(head.data(), head.size(), &name) != 0 || !name)
        return "";
    std::string charset = name;
    free(name);
    if (charset == "ISO-8859-1")
        charset = "WINDOWS-1252";
    return charset;
}

/* One line of an 8-bit sheet in UTF-8. */
std::string line_to_utf8(const std::string &raw, const std::string &charset)
{
    if (charset == "UTF-8" || raw.empty())
        return raw;
    std::vector<char> out(raw.size() * 4 + 1);
    if (!charset.empty()) {
        size_t in_len = raw.size();
        // One byte stays reserved for the terminator. After the conversion room holds what is
        // left, so the text length is the difference: 10 raw bytes give 40 bytes of room, and 25
        // left over means 15 were written.
        size_t room = out.size() - 1;
        if (iconv_str_to_utf8(charset.c_str(), raw.data(), out.data(), &in_len, &room) == 0)
            return std::string(out.data(), out.size() - 1 - room);
    }
    // Reached when no code page was detected or the conversion failed. If this yields nothing
    // either, the raw bytes are kept, and clean_value() gets another chance at each value.
    ansi_to_utf8(raw.c_str(), out.data(), out.size());
    return out[0] ? std::string(out.data()) : raw;
}

/* Decodes UTF-16BE into UTF-8; a unit that is no character (a lone
 * surrogate) becomes U+FFFD. */
std::string utf16be_text(const unsigned char *in, size_t len)
{
    std::string out;
    // One 16-bit unit needs at most 3 UTF-8 bytes; a surrogate pair needs 4 for two units, so this
    // is always enough.
    out.reserve(len / 2 * 3);
    // Appends one code point in 1 to 4 bytes: U+00E9 becomes C3 A9, from its upper bits 3 and its
    // lower six bits 0x29.
    auto put = [&out](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint32_t unit = static_cast<uint32_t>(in[i] << 8 | in[i + 1]);
        // A high surrogate counts only with a low one right behind it. D83C DFB5 gives 0x10000 +
        // (0x3C << 10) + 0x3B5 = U+1F3B5. The extra step of 2 skips the low half; a high half
        // without a partner falls through to U+FFFD, and the unit after it is read normally.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < len) {
            uint32_t low = static_cast<uint32_t>(in[i + 2] << 8 | in[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        put(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
}

// Replaces the last component of the sheet's path: "/tmp/a/x.cue" with "cd/y.wav" gives
// "/tmp/a/cd/y.wav". A sheet path without a slash leaves the name as it is.
std::string audio_path_by_cue_path(const std::string &cue_path, const std::string &file)
{
    size_t slash = cue_path.rfind('/');
    std::string path = slash == std::string::npos ? file : cue_path.substr(0, slash) + "/" + file;
    log_debug("path_length %d cue_file len %d\n", static_cast<int>(path.size() + 2),
              static_cast<int>(cue_path.size()));
    log_debug("%s\n%s\n", cue_path.c_str(), file.c_str());
    return path;
}

// box_path() is applied only for the opening, so callers keep and hand out the path as they wrote
// it.
bool can_open(const char *path)
{
    SheetFile f(fopen(box_path(path).c_str(), "r"));
    return f != nullptr;
}

/* Frees the texts of a media record read into a zeroed record. */
struct MediaRecord {
    decoder_info_t *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    ~MediaRecord() { free_decoder_info(info); }
};

} // namespace

int handle_file(const char *line, char **file_name)
{
    if (!line || !file_name)
        return 0;
    std::string text = line;
    size_t pos = 0;
    std::string keyword, name, type;
    // The order matters, since each call continues at the pos the previous one left. The type is
    // the word after the name, so an unquoted name with spaces has its second word taken for the
    // type.
    if (!next_word(text, pos, keyword) || keyword != "FILE" || !next_value(text, pos, name) ||
        !next_word(text, pos, type))
        return 0;
    bool audio = false;
    for (const char *t : k_audio_types)
        audio = audio || type == t;
    if (!audio || name.empty())
        return 0;
    name = clean_value(name);
    // Checked after the conversion to UTF-8, so the test sees the same bytes that are handed out.
    if (!name_stays_beside(name)) {
        log_warn("cue FILE name refused, not beside the sheet: %s\n", name.c_str());
        return 0;
    }
    *file_name = strdup(name.c_str());
    if (!*file_name)
        return 0;
    log_debug("handle file audio file : %s\n", *file_name);
    return 1;
}

int cue_time_to_ms(const char *time)
{
    if (!time)
        return -1;
    int64_t fields[4] = {0, 0, 0, 0};
    int n = 0;
    int digits = 0;
    // Handles the final NUL like a colon, so that the last field is counted too; n is the number
    // of fields closed so far and the index of the one being read.
    for (const char *p = time;; p++) {
        if (*p == ':' || *p == '\0') {
            n++;
            digits = 0;
            if (*p == '\0')
                break;
            // A fourth colon would open a fifth field, beyond the array.
            if (n >= 4)
                return -1;
            continue;
        }
        /* Nine digits keep every field, and the sum below, in range. */
        if (*p < '0' || *p > '9' || ++digits > 9)
            return -1;
        fields[n] = fields[n] * 10 + (*p - '0');
    }
    int64_t ms;
    // Frames are scaled before the division so that their fraction of a second survives. With
    // three fields, "03:25:37" is 205 s plus 37 * 1000 / 75 = 493, so 205493 ms. Minutes may pass
    // 59 there: "75:00:00" is 4500000 ms.
    if (n == 4)
        ms = (fields[0] * 3600 + fields[1] * 60 + fields[2]) * 1000 + fields[3] * 1000 / 75;
    else if (n == 3)
        ms = (fields[0] * 60 + fields[1]) * 1000 + fields[2] * 1000 / 75;
    else
        return -1;
    return ms > INT_MAX ? -1 : static_cast<int>(ms);
}

int cue_parse_text(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                   char **album)
{
    if (!sheet || !records || !track_count || !album)
        return 0;
    // Owns everything read so far, so each return 0 below releases the partial list by itself.
    SheetParser parser;
    if (!parser.ok())
        return 0;
    std::string charset = "UTF-8";
    // The mark is read only to step over it; its presence already settles the encoding, and no
    // detection is run.
    if (encoding == CUE_ENCODING_UTF8_BOM) {
        unsigned char mark[3];
        if (fread(mark, 1, sizeof mark, sheet) != sizeof mark)
            return 0;
    } else {
        charset = sheet_charset(sheet);
    }
    // fgets() keeps one byte for the terminator, which makes the longest run CUE_LINE_MAX bytes.
    char buf[CUE_LINE_MAX + 1];
    while (fgets(buf, sizeof buf, sheet)) {
        if (!parser.line(line_to_utf8(buf, charset)))
            return 0;
    }
    parser.hand_out(records, track_count, album);
    return 1;
}

int cue_parse_utf16(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                    char **album)
{
    if (!sheet || !records || !track_count || !album)
        return 0;
    SheetParser parser;
    if (!parser.ok())
        return 0;
    // Steps over the byte-order mark, which would otherwise stick to the first keyword and hide
    // it.
    unsigned char mark[2];
    if (fread(mark, 1, sizeof mark, sheet) != sizeof mark)
        return 0;
    std::vector<unsigned char> units(CUE_UTF16_MAX_BYTES);
    // Clearing the lowest bit drops half a unit at the end: 1001 bytes become 1000.
    size_t n = fread(units.data(), 1, units.size(), sheet) & ~static_cast<size_t>(1);
    // Swapped in place, so one big-endian decoder serves both byte orders.
    if (encoding == CUE_ENCODING_UTF16LE)
        swap_utf16_bytes(units.data(), n);
    std::string text = utf16be_text(units.data(), n);

    size_t start = 0;
    while (start < text.size()) {
        // The explicit length 3 brings the NUL into the set, which a plain literal would lose. A
        // NUL therefore ends a line as CR and LF do, and no line passed on contains one.
        size_t end = text.find_first_of(std::string("\r\n\0", 3), start);
        if (end == std::string::npos)
            end = text.size();
        // CR LF leaves an empty piece between its two characters, which is skipped here.
        if (end > start && !parser.line(text.substr(start, end - start)))
            return 0;
        start = end + 1;
    }
    parser.hand_out(records, track_count, album);
    return 1;
}

int cue_open(const char *cue_path, cue_record_t **records, char **audio_path, int *track_count,
             char **album)
{
    if (!cue_path || !records || !audio_path || !track_count || !album)
        return -1;
    SheetFile sheet(fopen(box_path(cue_path).c_str(), "rb"));
    if (!sheet) {
        log_error("open cue file failed\n");
        return -1;
    }
    unsigned char mark[3] = {0, 0, 0};
    size_t got = fread(mark, 1, sizeof mark, sheet.get());
    int encoding = CUE_ENCODING_8BIT;
    // Two bytes are enough for a UTF-16 mark, but the UTF-8 mark needs all three. A sheet shorter
    // than its mark counts as 8-bit.
    if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE)
        encoding = CUE_ENCODING_UTF16LE;
    else if (got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF)
        encoding = CUE_ENCODING_UTF16BE;
    else if (got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)
        encoding = CUE_ENCODING_UTF8_BOM;
    // Both parsers expect the sheet at its start and read any mark again themselves.
    rewind(sheet.get());

    cue_record_t *list = nullptr;
    int tracks = 0;
    char *title = nullptr;
    // Relies on the two UTF-16 values being the highest of cue_encoding.
    int parsed = encoding >= CUE_ENCODING_UTF16LE
                     ? cue_parse_utf16(sheet.get(), encoding, &list, &tracks, &title)
                     : cue_parse_text(sheet.get(), encoding, &list, &tracks, &title);
    if (!parsed) {
        log_error("parse cue file failed\n");
        return -1;
    }
    // Only INDEX copies the file name into a record, so the first record has none when no INDEX
    // reached it, even if the FILE line was accepted. Such a sheet is refused.
    if (!*cue_path || !list->file || !*list->file) {
        log_error("get audio file path failed\n");
        free_cue_records(list);
        free(title);
        return -1;
    }
    std::string path = audio_path_by_cue_path(cue_path, list->file);
    // Has to be a writable copy, because find_correct_audio_file() may change the extension in
    // place.
    char *found = strdup(path.c_str());
    if (!found || !find_correct_audio_file(found)) {
        log_error("get audio file path failed\n");
        free(found);
        free_cue_records(list);
        free(title);
        return -1;
    }
    *records = list;
    *audio_path = found;
    *track_count = tracks;
    *album = title;
    return 1;
}

int find_correct_audio_file(char *audio_path)
{
    if (!audio_path) {
        log_error("fopen err! audio_file=%s\n", "(null)");
        return 0;
    }
    if (can_open(audio_path))
        return 1;
    const char *slash = strrchr(audio_path, '/');
    const char *dot = strrchr(audio_path, '.');
    // The dot must lie in the last component: in "/a.b/song" it belongs to the folder, and there
    // is no extension to swap.
    if (dot && (!slash || dot > slash)) {
        std::string swapped = audio_path;
        // Each letter is flipped on its own, so "wav" is retried as "WAV" but "Wav" as "wAV".
        for (size_t i = static_cast<size_t>(dot - audio_path) + 1; i < swapped.size(); i++) {
            char c = swapped[i];
            if (c >= 'a' && c <= 'z')
                swapped[i] = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                swapped[i] = static_cast<char>(c - 'A' + 'a');
        }
        if (can_open(swapped.c_str())) {
            // Copies no terminator: the length is unchanged, so the old one still stands in place.
            memcpy(audio_path, swapped.data(), swapped.size());
            return 1;
        }
    }
    log_error("fopen err! audio_file=%s\n", audio_path);
    return 0;
}

void cue_list_to_tracks(const cue_record_t *records, const char *audio_path, cue_track_t ***tracks,
                        int *count, char **album)
{
    if (!tracks || !count)
        return;
    *tracks = nullptr;
    *count = 0;
    if (!records || !audio_path)
        return;
    // Its destructor releases the media record on every return below, so the texts taken from it
    // have to be duplicated.
    MediaRecord media;
    if (!media.info || get_audio_mediainfo(audio_path, media.info) <= 0)
        return;
    const decoder_info_t *info = media.info;
    // Settled before the tracks are built, since each of them copies the album title.
    if (album && (!*album || !**album) && info->album && *info->album) {
        free(*album);
        *album = strdup(info->album);
    }

    /* Only records with a start can be placed in the file. */
    std::vector<std::pair<const cue_record_t *, int>> placed;
    for (const cue_record_t *r = records; r; r = r->next) {
        // A missing or invalid time leaves the record out; the track before it then runs on to the
        // next record that has a start.
        int start = r->index1 ? cue_time_to_ms(r->index1) : -1;
        if (start >= 0)
            placed.emplace_back(r, start);
    }
    if (placed.empty())
        return;
    auto **out = static_cast<cue_track_t **>(calloc(placed.size(), sizeof(cue_track_t *)));
    if (!out)
        return;

    const char *slash = strrchr(audio_path, '/');
    // Scaled to milliseconds to match the starts, in 64 bits so that a long duration can't
    // overflow.
    int64_t file_end = static_cast<int64_t>(info->duration) * 1000;
    int built = 0;
    for (size_t i = 0; i < placed.size(); i++) {
        const cue_record_t *r = placed[i].first;
        int start = placed[i].second;
        auto *t = static_cast<cue_track_t *>(calloc(1, sizeof(cue_track_t)));
        // Running out of memory here keeps the tracks finished so far; *count then covers just
        // those.
        if (!t)
            break;
        t->number = r->number;
        // Without a TITLE, track 3 of "/tmp/a/cd.flac" is shown as "3.cd.flac". The media record's
        // title is used only for a path without a slash, because it names the whole file and not
        // one track.
        if (r->title)
            t->title = strdup(r->title);
        else if (slash)
            t->title = strdup((std::to_string(r->number) + "." + (slash + 1)).c_str());
        else if (info->title)
            t->title = strdup(info->title);
        const char *performer = r->performer ? r->performer : info->artist;
        t->performer = performer ? strdup(performer) : nullptr;
        // With no album from the sheet or the media record, the audio file's path stands in, so
        // the field isn't left empty.
        t->album = strdup(album && *album && **album ? *album : audio_path);
        const char *genre = r->genre ? r->genre : info->genre;
        t->genre = genre ? strdup(genre) : nullptr;
        t->path = strdup(audio_path);
        t->start = start;
        // A track ends where the next placed one starts, the last at the end of the file. Starts
        // of 0 and 205493 in a 400 s file give 205493 and 194507 ms. A start behind its successor
        // gives a negative length, which becomes 0.
        int64_t end = i + 1 < placed.size() ? placed[i + 1].second : file_end;
        int64_t length = end - start;
        t->duration = length < 0 ? 0 : static_cast<int>(length > INT_MAX ? INT_MAX : length);
        out[built++] = t;
    }
    *tracks = out;
    *count = built;
}

void free_cue_records(cue_record_t *records)
{
    while (records) {
        // Read before the record is freed, as the link is gone afterwards.
        cue_record_t *next = records->next;
        free(records->title);
        free(records->performer);
        free(records->genre);
        free(records->file);
        free(records->index0);
        free(records->index1);
        free(records);
        records = next;
    }
}

void free_cue_track(cue_track_t *track)
{
    if (!track)
        return;
    free(track->title);
    free(track->album);
    free(track->performer);
    free(track->genre);
    free(track->path);
    free(track);
}

void free_cue_tracks(cue_track_t **tracks, int count)
{
    if (!tracks)
        return;
    // Null entries are harmless, because free_cue_track() returns at once for them.
    for (int i = 0; i < count; i++)
        free_cue_track(tracks[i]);
    free(tracks);
}

int cue_parse_text_if_open(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                           char **album)
{
    return sheet ? cue_parse_text(sheet, encoding, records, track_count, album) : 0;
}

int cue_parse_utf16_if_open(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                            char **album)
{
    return sheet ? cue_parse_utf16(sheet, encoding, records, track_count, album) : 0;
}

int cue_track_number_of_line(const char *line)
{
    if (!line)
        return -1;
    size_t pos = 0;
    // Only spaces are skipped here, unlike in the sheet parser, so a line indented with tabs gives
    // -1. "  TRACK 07 AUDIO" gives 7.
    while (line[pos] == ' ')
        pos++;
    if (strncmp(line + pos, "TRACK", 5) != 0)
        return -1;
    std::string text(line);
    pos += 5;
    std::string word;
    if (!next_word(text, pos, word) || word[0] < '0' || word[0] > '9')
        return -1;
    long number = strtol(word.c_str(), nullptr, 10);
    return static_cast<int>(number > INT_MAX ? INT_MAX : number);
}

int cue_is_title_line(const char *line)
{
    // Matches the word anywhere, so a quoted value that contains it counts as well.
    if (!line || !strstr(line, "TITLE"))
        return 0;
    std::string text(line), word;
    size_t pos = 0;
    return next_word(text, pos, word) ? 1 : 0;
}

int cue_copy_file_name(cue_record_t *dst, const cue_record_t *src)
{
    if (!dst || !src)
        return -1;
    // Copied before the old name is released: on failure dst keeps its name, and dst and src may
    // be the same record.
    char *copy = strdup(src->file ? src->file : "");
    if (!copy)
        return -1;
    free(dst->file);
    dst->file = copy;
    return 0;
}

int cue_count_path_parts(const char *text)
{
    if (!text)
        return 0;
    // One more than the number of backslashes: "a\b" has 2 parts and an empty text has 1, so only
    // a null text gives 0.
    int count = 1;
    for (const char *p = text; *p; p++)
        if (*p == '\\')
            count++;
    return count;
}

int cue_split_path(const char *text, char ***parts)
{
    *parts = nullptr;
    // parts itself must not be null. The loop below splits by the same rule as this count, so it
    // uses up the text exactly with its last part.
    int count = cue_count_path_parts(text);
    if (count == 0)
        return 0;
    auto **out = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    if (!out)
        return 0;
    const char *start = text;
    for (int i = 0; i < count; i++) {
        const char *end = strchr(start, '\\');
        size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
        out[i] = strndup(start, len);
        if (!out[i]) {
            // Entries 0 to i - 1 are filled at this point, so i is the number to release along
            // with the array.
            free_cue_path_parts(out, i);
            return 0;
        }
        start = end ? end + 1 : start + len;
    }
    *parts = out;
    return count;
}

void free_cue_path_parts(char **parts, int count)
{
    if (!parts)
        return;
    for (int i = 0; i < count; i++)
        free(parts[i]);
    free(parts);
}

audio_cue_node_t *init_audio_cue_list(void)
{
    auto *head = static_cast<audio_cue_node_t *>(calloc(1, sizeof(audio_cue_node_t)));
    if (!head)
        log_debug("init pnode null\n");
    return head;
}

namespace {

// Null text is stored as "", so every node after the head has text that can be printed.
audio_cue_node_t *new_cue_node(const char *text)
{
    auto *node = static_cast<audio_cue_node_t *>(calloc(1, sizeof(audio_cue_node_t)));
    if (!node)
        return nullptr;
    node->text = strdup(text ? text : "");
    if (!node->text) {
        free(node);
        return nullptr;
    }
    return node;
}

} // namespace

int audio_cue_list_set_first(audio_cue_node_t *head, const char *text)
{
    if (!head)
        return -1;
    audio_cue_node_t *node = new_cue_node(text);
    if (!node)
        return -1;
    // The new node takes over the old chain before the head is changed; the other way round the
    // chain would be lost.
    node->next = head->next;
    head->next = node;
    return 0;
}

int audio_cue_list_append(audio_cue_node_t *head, const char *text)
{
    if (!head)
        return -1;
    audio_cue_node_t *node = new_cue_node(text);
    if (!node)
        return -1;
    // Starting at the head node means an empty list needs no special case. The walk passes over
    // the whole list for each append.
    audio_cue_node_t *tail = head;
    while (tail->next)
        tail = tail->next;
    tail->next = node;
    return 0;
}

void audio_cue_list_clear(audio_cue_node_t *head)
{
    if (!head)
        return;
    audio_cue_node_t *node = head->next;
    while (node) {
        audio_cue_node_t *next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
    // Without this the head would keep pointing at freed nodes, and the list could not be filled
    // again.
    head->next = nullptr;
}

audio_cue_node_t *audio_cue_list_get(audio_cue_node_t *head, int position)
{
    if (!head || position < 1)
        return nullptr;
    // Position 1 is the node after the head. The loop also stops at the end of the list, so a
    // position beyond it gives null.
    audio_cue_node_t *node = head->next;
    for (int i = 1; node && i < position; i++)
        node = node->next;
    return node;
}

void print_audio_cue_list(const audio_cue_node_t *head)
{
    log_debug("-------------------------------------------\n");
    for (const audio_cue_node_t *node = head ? head->next : nullptr; node; node = node->next)
        log_debug("audio_cue_list : %s\n", node->text);
    log_debug("-------------------------------------------\n");
}

void free_audio_cue_list(audio_cue_node_t *head)
{
    // Does nothing for a null head, and neither does free(), so a list that could not be created
    // may be passed in.
    audio_cue_list_clear(head);
    free(head);
}
