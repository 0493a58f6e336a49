/*
 * phone_client - the phone app's side of the box's phone link, for a person
 * trying the simulated box and for tests: it connects to TCP port 12100,
 * sends one request (or a line of requests after another) and prints what
 * the box answers, page by page, in words.
 *
 *   phone_client [OPTIONS] COMMAND [ARGS]     one request and its answer
 *   phone_client [OPTIONS] shell              requests from standard input, one a line
 *   phone_client [OPTIONS] listen [SECONDS]   only prints what the box pushes
 *
 * Run it without arguments for the list of commands and options.
 *
 * The texts on the link are command texts: a 4-character code, the total
 * length in 4 hexadecimal digits, then 0, 1 or 2 arguments of 4 hexadecimal
 * digits each (by code) and a body, with nothing between two texts. The box
 * serves one phone at a time and joins a text that TCP split over reads;
 * each request still goes in one write, as the phone app sends it.
 *
 * Everything here is written from the link's description, apart from the
 * box's own code, so that the two check each other. Not shipped.
 *
 * Exit status: 0 when the request was answered (or needs no answer), 1 when
 * the answer did not come in time, 2 for a usage error, 3 when the box could
 * not be reached or closed the link, 4 when the box answered that it did
 * not do it (a play that starts no song). A status other than 0 comes with
 * one line on standard error saying why.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int k_default_port = 12100;
/* The box splits what one read brings; a text must fit one read. */
constexpr size_t k_max_request = 1024;
/* The favourites page is asked for by this name of the list. */
constexpr char k_favourites_name[] = "\xe6\x88\x91\xe7\x9a\x84\xe6\x9c\x80\xe7\x88\xb1";

struct Options {
    std::string host = "127.0.0.1";
    int port = k_default_port;
    int wait_ms = -1;        /* -1: the command's own */
    int connect_ms = 3000;
    bool raw = false;        /* also the texts themselves */
    bool positions = false;  /* play positions outside "listen" */
};

Options g_opt;

const char k_usage[] =
    "usage: phone_client [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Talks to the box's phone link as the phone app does and prints the answers.\n"
    "\n"
    "Library pages (6 rows a page from OFFSET, default 0; the first column is the\n"
    "row's INDEX for play):\n"
    "  songs [OFFSET]             all songs\n"
    "  artists [OFFSET]           artists        albums [OFFSET]    albums\n"
    "  genres [OFFSET]            genres\n"
    "  artist NAME [OFFSET]       songs of one artist, by a NAME the artists page lists\n"
    "  album NAME [OFFSET]        songs of one album, as albums lists it\n"
    "  genre NAME [OFFSET]        songs of one genre, as genres lists it\n"
    "                             (songs without the tag are under the box's own names,\n"
    "                             in its language: 未知艺术家, 未知专辑, 未知风格 by default)\n"
    "  favourites [OFFSET]        favourite songs\n"
    "  queue [OFFSET]             the now-playing list\n"
    "  position                   the now-playing position\n"
    "  folder [PATH] [OFFSET]     a folder of the disks; without PATH the disks\n"
    "Playing:\n"
    "  play LIST INDEX            play from row INDEX of a list: queue, songs, favourites,\n"
    "  play LIST INDEX NAME         artist NAME, album NAME, genre NAME, folder PATH\n"
    "  now                        the playing song\n"
    "  toggle (pause)             play/pause\n"
    "  next, previous             the next or previous song\n"
    "  seek TIME                  go to TIME (seconds, or M:SS) in the song\n"
    "  volume STEP                set the volume (0-100)\n"
    "  mode [MODE]                the play mode, or set it: once, shuffle, repeat-one,\n"
    "                             repeat, single (or 0-4)\n"
    "  favourite on|off           mark or unmark the playing song\n"
    "The box:\n"
    "  probe                      the protocol answer (a599)\n"
    "  device                     settings and disk state\n"
    "  workmode                   the running work mode\n"
    "  rescan                     scan the disks again, followed until it is done\n"
    "  stop-scan                  stop a running scan\n"
    "  wipe-library               empty the library (the next rescan fills it)\n"
    "Anything else:\n"
    "  send CODE [ARG [ARG]] [BODY]   a request built from its code (args in decimal)\n"
    "  raw TEXT                   TEXT exactly as given, e.g. raw 05990008\n"
    "  listen [SECONDS]           print what the box pushes until Ctrl-C or SECONDS\n"
    "  shell                      commands from standard input, one a line, on one link\n"
    "\n"
    "Options:\n"
    "  --host HOST                the box (default 127.0.0.1)\n"
    "  --port PORT                its phone link (default 12100)\n"
    "  --wait MS                  how long to wait for an answer (default 5000 ms;\n"
    "                             play, next and previous 8000, rescan 10000 between reports)\n"
    "  --connect-wait MS          how long to keep trying to connect, also again when the box\n"
    "                             closes the link unanswered, as a restarting player does\n"
    "                             (default 3000)\n"
    "  -r, --raw                  also print the texts sent (>>) and received (<<)\n"
    "  --positions                also print the play position pushes (a103)\n"
    "\n"
    "The box serves one phone at a time. While one holds the link (a phone_client\n"
    "listen or shell, say), another still connects, but the box reads none of its\n"
    "requests: this tool then reports that the box did not answer. The box closes\n"
    "a link on which no request came within 10 s of connecting.\n"
    "play waits until the box reports the song playing (or why not); seek then\n"
    "asks for the playing song, so both end with the state the box reports.\n"
    "Exit status: 0 answered, 1 the box did not answer or ignored the request,\n"
    "2 usage, 3 no link or the box closed it, 4 the box refused (play: the song\n"
    "could not be started, the disk is missing, no song plays).\n";

/* ---- command texts ------------------------------------------------------------- */

std::string hex4(unsigned v)
{
    char b[8];
    snprintf(b, sizeof b, "%04x", v & 0xffffu);
    return b;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_code_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

long hex_value(const std::string &s, size_t at, size_t n)
{
    if (at + n > s.size())
        return -1;
    long v = 0;
    for (size_t i = at; i < at + n; i++) {
        char c = s[i];
        if (!is_hex(c))
            return -1;
        v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

/* The number of arguments a request code carries in its header. */
int request_args(const std::string &code)
{
    for (const char *c : {"0425", "0435", "0445", "0501", "0105", "0202", "0599", "0503"})
        if (code == c)
            return 0;
    for (const char *c : {"0103", "0100", "0101"})
        if (code == c)
            return 2;
    return 1;
}

std::string build_text(const std::string &code, const std::vector<unsigned> &args,
                       const std::string &body)
{
    std::string fields;
    for (unsigned a : args)
        fields += hex4(a);
    return code + hex4(static_cast<unsigned>(8 + fields.size() + body.size())) + fields + body;
}

/* ---- frames from the box ------------------------------------------------------------ */

struct Frame {
    std::string code;
    std::string text;   /* the whole text */
    long arg = -1;      /* the header argument, -1 when the code has none */
    long arg2 = -1;
    std::string body;
};

/* The header size of each reply: most carry one argument, a few none,
 * and the position and picture pushes two. */
size_t reply_header(const std::string &code)
{
    if (code == "a202" || code == "a501" || code == "a426")
        return 8;
    if (code == "a103" || code == "a204")
        return 16;
    return 12;
}

/* Cuts whole texts off the front of what has been read. Characters that
 * start no text are collected as stray and reported together. */
class Framer {
public:
    void add(const char *data, size_t n) { buf_.append(data, n); }

    /* The next frame, or false when more must be read first. */
    bool next(Frame &f, std::string &stray)
    {
        stray.clear();
        for (;;) {
            if (buf_.size() < 8) {
                /* A text cannot start with what is there already. */
                if (!buf_.empty() && !plausible_prefix()) {
                    stray += buf_[0];
                    buf_.erase(0, 1);
                    continue;
                }
                return false;
            }
            long len = hex_value(buf_, 4, 4);
            bool head = is_code_char(buf_[0]) && is_code_char(buf_[1]) && is_code_char(buf_[2]) &&
                        is_code_char(buf_[3]) && len >= 8;
            if (!head) {
                stray += buf_[0];
                buf_.erase(0, 1);
                continue;
            }
            if (buf_.size() < static_cast<size_t>(len))
                return false;
            f = Frame{};
            f.text = buf_.substr(0, static_cast<size_t>(len));
            buf_.erase(0, static_cast<size_t>(len));
            f.code = f.text.substr(0, 4);
            size_t header = std::min(reply_header(f.code), f.text.size());
            if (f.code == "a103") {
                f.arg = hex_value(f.text, 8, 8);
            } else {
                if (header >= 12)
                    f.arg = hex_value(f.text, 8, 4);
                if (header >= 16)
                    f.arg2 = hex_value(f.text, 12, 4);
            }
            f.body = f.text.substr(header);
            /* An empty page is sent as a header of 12 declared characters
             * followed by "[]" outside them. */
            if (f.code[0] == 'a' && f.code[1] == '4' && f.body.empty() && buf_.rfind("[]", 0) == 0) {
                f.body = "[]";
                buf_.erase(0, 2);
            }
            return true;
        }
    }

    /* What is left when the link ends. */
    std::string rest() const { return buf_; }

private:
    bool plausible_prefix() const
    {
        for (size_t i = 0; i < buf_.size(); i++)
            if (i < 4 ? !is_code_char(buf_[i]) : !is_hex(buf_[i]))
                return false;
        return true;
    }

    std::string buf_;
};

/* ---- printing ---------------------------------------------------------------------------- */

struct JsonFree {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

std::string jstr(const cJSON *o, const char *key, const char *missing = "")
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (cJSON_IsString(v) && v->valuestring)
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    return missing;
}

long jint(const cJSON *o, const char *key, long missing = -1)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (cJSON_IsNumber(v))
        return static_cast<long>(v->valuedouble);
    if (cJSON_IsString(v) && v->valuestring)
        return strtol(v->valuestring, nullptr, 10);
    return missing;
}

bool jbool(const cJSON *o, const char *key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, key));
}

std::string duration(long ms)
{
    if (ms < 0)
        ms = 0;
    char b[32];
    long s = ms / 1000;
    snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
    return b;
}

const char *play_mode_name(long mode)
{
    switch (mode) {
    case 0: return "once through the list";
    case 1: return "shuffle";
    case 2: return "repeat one";
    case 3: return "repeat the list";
    case 4: return "one song";
    default: return "set by the streaming service";
    }
}

const char *work_mode_name(long code)
{
    switch (code) {
    case 8: return "local player";
    case 6: return "Bluetooth sink";
    case 1: return "USB audio";
    case 12: return "DLNA";
    case 10: return "AirPlay";
    case 9: return "Yelto";
    case 11: return "mix (network sources)";
    default: return "none of the phone's";
    }
}

const char *link_state_name(long state)
{
    switch (state) {
    case 1: return "nothing playable found, or the file is missing";
    case 5: return "library scan finished";
    case 6: return "library wiped";
    case 7: return "scan stopped";
    case 8: return "USB disk added";
    case 9: return "USB disk removed";
    case 10: return "a disk is mounted";
    case 11: return "mounting the disk failed";
    case 12: return "no disk mounted";
    case 13: return "the song could not be started";
    case 14: return "ogg files are not played";
    case 15: return "library scan started";
    default: return "unknown state";
    }
}

const char *play_state_name(long state)
{
    switch (state) {
    case 0: return "playing";
    case 1: return "paused";
    case 2: return "stopped";
    default: return "unknown";
    }
}

/* The row numbers of the last page asked for, by reply code. */
struct PageOffsets {
    std::string code;
    long offset = 0;
} g_page;

long page_offset(const std::string &code)
{
    return g_page.code == code ? g_page.offset : 0;
}

/* "title - artist" with the parts the row has. */
std::string title_artist(const std::string &title, const std::string &artist)
{
    std::string t = title.empty() ? "(no title)" : title;
    return artist.empty() ? t : t + " - " + artist;
}

void print_page(const Frame &f, const char *what)
{
    Json arr(cJSON_Parse(f.body.c_str()));
    long total = f.arg;
    if (!cJSON_IsArray(arr.get())) {
        printf("%s: %ld in all; unreadable page: %s\n", what, total, f.body.c_str());
        return;
    }
    int n = cJSON_GetArraySize(arr.get());
    long first = page_offset(f.code);
    if (n == 0) {
        printf("%s: %ld in all; nothing on this page\n", what, total);
        return;
    }
    printf("%s: %ld in all; rows %ld-%ld:\n", what, total, first, first + n - 1);
    for (int i = 0; i < n; i++) {
        const cJSON *o = cJSON_GetArrayItem(arr.get(), i);
        long index = first + i;
        if (f.code == "a402" || f.code == "a403" || f.code == "a404") {
            long count = jint(o, "count", 0);
            printf("  %3ld  %s  (%ld song%s)\n", index, jstr(o, "name").c_str(), count,
                   count == 1 ? "" : "s");
        } else if (f.code == "a415" || f.code == "a465") {
            printf("  %3ld  %s  [song %s%s]\n         %s\n", index,
                   title_artist(jstr(o, "songName"), jstr(o, "artistName")).c_str(),
                   jstr(o, "songId").c_str(), jbool(o, "isCue") ? ", cue track" : "",
                   jstr(o, "songPath").c_str());
        } else if (f.code == "a406") {
            printf("  %3ld  %s  [song %s]\n", index,
                   title_artist(jstr(o, "itemName"), jstr(o, "itemInfo")).c_str(),
                   jstr(o, "songId").c_str());
        } else if (f.code == "a408") {
            /* The folder page numbers its entries itself, from 1. */
            long id = jint(o, "id", index + 1);
            bool dir = jbool(o, "isDir");
            std::string marks;
            if (jbool(o, "isCue"))
                marks += ", cue track " + jstr(o, "track");
            if (jbool(o, "isM3u"))
                marks += ", play list";
            if (jbool(o, "isSacd"))
                marks += ", SACD image";
            printf("  %3ld  %s%s%s\n", id - 1, jstr(o, "fileName").c_str(), dir ? "/" : "",
                   marks.c_str());
            if (dir)
                printf("         %s\n", jstr(o, "filePath").c_str());
        } else {
            printf("  %3ld  %s  [song %s]\n", index,
                   title_artist(jstr(o, "title"), jstr(o, "artist")).c_str(),
                   jstr(o, "id").c_str());
        }
    }
}

void print_song(const Frame &f)
{
    if (f.body.empty()) {
        printf("playing song: none\n");
        return;
    }
    Json outer(cJSON_Parse(f.body.c_str()));
    if (!cJSON_IsObject(outer.get())) {
        printf("song: unreadable: %s\n", f.body.c_str());
        return;
    }
    const cJSON *st = cJSON_GetObjectItemCaseSensitive(outer.get(), "state");
    const cJSON *song_item = cJSON_GetObjectItemCaseSensitive(outer.get(), "song");
    if (!song_item) {
        printf("play state: %s\n", play_state_name(cJSON_IsNumber(st) ? st->valueint : -1));
        return;
    }
    /* The song is an object of its own, or its text inside a string. */
    Json inner;
    const cJSON *song = song_item;
    if (cJSON_IsString(song_item)) {
        inner.reset(cJSON_Parse(song_item->valuestring));
        song = inner.get();
    }
    if (!cJSON_IsObject(song)) {
        printf("song: unreadable: %s\n", f.body.c_str());
        return;
    }
    std::string num = jstr(outer.get(), "playing_num");
    printf("song %s%s[%s]: %s\n", num.c_str(), num.empty() ? "" : " ",
           play_state_name(jint(outer.get(), "state")),
           title_artist(jstr(song, "song_name"), jstr(song, "song_artist_name")).c_str());
    std::string details = "album " + jstr(song, "song_album_name", "?") + ", genre " +
                          jstr(song, "song_style_name", "?") + ", " +
                          duration(jint(song, "song_duration_time", 0)) + ", " +
                          jstr(song, "song_sample_rate", "?") + " Hz";
    if (jbool(song, "is_dsd"))
        details += ", DSD";
    if (jbool(song, "is_cue"))
        details += ", cue track";
    if (jbool(outer.get(), "love"))
        details += ", favourite";
    printf("  %s\n  %s\n", details.c_str(), jstr(song, "song_file_path").c_str());
}

void print_device(const Frame &f)
{
    Json o(cJSON_Parse(f.body.c_str()));
    if (!cJSON_IsObject(o.get())) {
        printf("device settings: unreadable: %s\n", f.body.c_str());
        return;
    }
    long mode = jint(o.get(), "playMode");
    printf("device settings: volume %ld of %ld, play mode %ld (%s), gapless %s, folder jump %s, "
           "memory play %s, replay gain %ld, USB audio %ld\n",
           jint(o.get(), "currentVolume"), jint(o.get(), "maxVolume"), mode, play_mode_name(mode),
           jbool(o.get(), "gaplessPlay") ? "on" : "off",
           jbool(o.get(), "folderJump") ? "on" : "off", jbool(o.get(), "memoryPlay") ? "on" : "off",
           jint(o.get(), "replayGain"), jint(o.get(), "usbAudio"));
}

void print_frame(const Frame &f)
{
    if (g_opt.raw)
        printf("<< %s\n", f.text.c_str());
    const std::string &c = f.code;
    if (c == "a599")
        printf("probe answer: %04lX\n", f.arg);
    else if (c == "a401")
        print_page(f, "songs");
    else if (c == "a402")
        print_page(f, "artists");
    else if (c == "a403")
        print_page(f, "albums");
    else if (c == "a404")
        print_page(f, "genres");
    else if (c == "a412")
        print_page(f, "songs of the artist");
    else if (c == "a413")
        print_page(f, "songs of the album");
    else if (c == "a414")
        print_page(f, "songs of the genre");
    else if (c == "a415")
        print_page(f, "favourites");
    else if (c == "a465")
        print_page(f, "play list");
    else if (c == "a406")
        print_page(f, "now-playing list");
    else if (c == "a408")
        print_page(f, "folder");
    else if (c == "a426") {
        Json o(cJSON_Parse(f.body.c_str()));
        printf("now-playing position: list length %ld, position %ld\n",
               jint(o.get(), "curlistlength"), jint(o.get(), "songposition"));
    } else if (c == "a202")
        print_song(f);
    else if (c == "a103")
        printf("position %s.%03ld\n", duration(f.arg).c_str(), f.arg < 0 ? 0 : f.arg % 1000);
    else if (c == "a102")
        printf("play mode: %ld (%s)\n", f.arg, play_mode_name(f.arg));
    else if (c == "a502")
        printf("volume: %ld\n", f.arg);
    else if (c == "a501")
        print_device(f);
    else if (c == "a607")
        printf("work mode: %s (code %ld)\n", work_mode_name(f.arg), f.arg);
    else if (c == "a60a")
        printf("box state %ld: %s\n", f.arg, link_state_name(f.arg));
    else if (c == "a60b")
        printf("favourite: %s\n", f.arg ? "marked" : "unmarked");
    else if (c == "a61a")
        printf("cover picture: %s\n", f.arg ? "present" : "none");
    else if (c == "a622")
        printf("scan: %ld file%s stored\n", f.arg, f.arg == 1 ? "" : "s");
    else if (c == "a634")
        printf("memory play: %ld\n", f.arg);
    else if (c == "a204")
        printf("cover packet %ld of %ld (%zu bytes)\n", f.arg, f.arg2, f.body.size());
    else
        printf("%s: %s\n", c.c_str(), f.text.substr(8).c_str());
}

/* ---- requests -------------------------------------------------------------------------- */

struct Request {
    std::string text;
    std::vector<std::string> answers; /* reply codes that answer it */
    bool optional = false;            /* the box may rightly stay silent */
    /* Long enough for the box's own pause of 3 s after a request it could
     * not serve at once (a play past the end of a list). */
    int wait_ms = 5000;
    bool scan = false;                /* followed until the scan ends */
    long seek_ms = -1;                /* a seek: checked against the song first */
    bool song = false;                /* only a song answers, not a state push */
    bool until_playing = false;       /* answered by a song playing, or a failure */
    std::string then;                 /* sent after the first: its answer ends it */
    std::string page;                 /* reply code of a page, for its row numbers */
    long offset = 0;
    /* Said (on standard error, with status 4) when the box answers the
     * probe sent after the request before it answers the request: the box
     * serves one link's requests in order and drops, without a word, a page
     * of a name it does not have and a play of a row that is not there. */
    std::string refusal;
};

bool parse_number(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end || errno || v < 0)
        return false;
    out = v;
    return true;
}

/* Seconds ("95", "95.5") or minutes and seconds ("1:35") as milliseconds,
 * which the command carries in 32 bits. */
bool parse_time(const std::string &s, uint32_t &ms)
{
    double minutes = 0, seconds = 0;
    size_t colon = s.find(':');
    char *end = nullptr;
    if (colon != std::string::npos) {
        const std::string min = s.substr(0, colon);
        minutes = strtod(min.c_str(), &end);
        if (*end || colon == 0)
            return false;
    }
    std::string sec = colon == std::string::npos ? s : s.substr(colon + 1);
    if (sec.empty())
        return false;
    seconds = strtod(sec.c_str(), &end);
    if (*end || minutes < 0 || seconds < 0)
        return false;
    // Checked as a double: a long has only 31 bits of value on the box.
    const double total = (minutes * 60 + seconds) * 1000 + 0.5;
    if (!(total < 4294967296.0))
        return false;
    ms = static_cast<uint32_t>(total);
    return true;
}

bool parse_mode(const std::string &s, long &mode)
{
    const char *names[] = {"once", "shuffle", "repeat-one", "repeat", "single"};
    for (long i = 0; i < 5; i++)
        if (s == names[i]) {
            mode = i;
            return true;
        }
    return parse_number(s, mode);
}

/* Builds the request of one command line; false with a reason when the
 * words make none. */
bool make_request(const std::vector<std::string> &w, Request &r, std::string &err)
{
    if (w.empty()) {
        err = "no command";
        return false;
    }
    const std::string &cmd = w[0];
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    auto offset_at = [&](size_t i, long &off) {
        off = 0;
        if (i < w.size() && !parse_number(w[i], off)) {
            err = "OFFSET must be a number: " + w[i];
            return false;
        }
        return true;
    };
    auto page = [&](const char *code, const char *reply, size_t off_at, const std::string &body) {
        long off;
        if (!offset_at(off_at, off))
            return false;
        r.text = build_text(code, {static_cast<unsigned>(off)}, body);
        r.answers = {reply};
        r.page = reply;
        r.offset = off;
        return true;
    };

    if (cmd == "probe") {
        r.text = build_text("0599", {}, "");
        r.answers = {"a599"};
    } else if (cmd == "songs") {
        if (!page("0401", "a401", 1, ""))
            return false;
    } else if (cmd == "artists") {
        if (!page("0402", "a402", 1, ""))
            return false;
    } else if (cmd == "albums") {
        if (!page("0403", "a403", 1, ""))
            return false;
    } else if (cmd == "genres") {
        if (!page("0404", "a404", 1, ""))
            return false;
    } else if (cmd == "artist" || cmd == "album" || cmd == "genre") {
        if (w.size() < 2) {
            err = cmd + " needs a NAME";
            return false;
        }
        const char *code = cmd == "artist" ? "0412" : cmd == "album" ? "0413" : "0414";
        const char *reply = cmd == "artist" ? "a412" : cmd == "album" ? "a413" : "a414";
        if (!page(code, reply, 2, w[1]))
            return false;
        r.refusal = "the box has no " + cmd + " " + w[1] + " (" + cmd + "s lists them)";
    } else if (cmd == "favourites") {
        if (!page("0415", "a415", 1, k_favourites_name))
            return false;
    } else if (cmd == "queue") {
        if (!page("0406", "a406", 1, ""))
            return false;
    } else if (cmd == "position") {
        r.text = build_text("0426", {0}, "");
        r.answers = {"a426"};
    } else if (cmd == "folder") {
        std::string path = w.size() > 1 ? w[1] : "mnt/";
        if (!page("0408", "a408", 2, path))
            return false;
        r.refusal = "the box lists no folder " + path + " (folder lists the disks)";
    } else if (cmd == "play") {
        struct Kind {
            const char *name;
            unsigned kind;
            bool named;
        } kinds[] = {{"queue", 0, false},  {"songs", 1, false},      {"artist", 2, true},
                     {"album", 3, true},   {"folder", 4, true},      {"favourites", 6, false},
                     {"genre", 10, true}};
        const Kind *k = nullptr;
        for (const auto &c : kinds)
            if (arg(1) == c.name)
                k = &c;
        long index;
        if (!k || !parse_number(arg(2), index) || index > 0xffff) {
            err = "play needs LIST INDEX [NAME]";
            return false;
        }
        if (k->named && w.size() < 4) {
            err = std::string("play ") + k->name + " needs a NAME";
            return false;
        }
        r.text = build_text("0100", {static_cast<unsigned>(index), k->kind},
                            k->named ? w[3] : std::string());
        r.answers = {"a202", "a60a"};
        r.until_playing = true;
        r.wait_ms = 8000;
        const std::string list = k->named ? std::string(k->name) + " " + w[3] : std::string(k->name);
        r.refusal = "the box started no song: " + list + " has no row " + std::to_string(index) +
                    (k->named ? " (or there is no " + list + ")" : "");
    } else if (cmd == "now") {
        r.text = build_text("0202", {}, "");
        r.answers = {"a202"};
        r.song = true;
    } else if (cmd == "toggle" || cmd == "pause") {
        r.text = build_text("0201", {0}, "");
        r.answers = {"a202"};
        r.wait_ms = 8000;
    } else if (cmd == "next" || cmd == "previous") {
        r.text = build_text("0201", {cmd == "next" ? 1u : 2u}, "");
        /* "previous" late in a song starts it again without a word. */
        r.answers = {"a202", "a60a"};
        r.optional = cmd == "previous";
        r.wait_ms = 8000;
    } else if (cmd == "seek") {
        uint32_t ms;
        if (!parse_time(arg(1), ms)) {
            err = "seek needs a TIME: seconds or M:SS";
            return false;
        }
        r.text = build_text("0103", {static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xffff)},
                            "");
        r.seek_ms = ms;
        /* The seek has no answer of its own: the song asked for after it
         * shows that the box read both, and in what state it is. */
        r.then = build_text("0202", {}, "");
        r.answers = {"a202"};
        r.song = true;
    } else if (cmd == "volume") {
        long v;
        if (!parse_number(arg(1), v) || v > 0xffff) {
            err = "volume needs a STEP";
            return false;
        }
        r.text = build_text("0502", {static_cast<unsigned>(v)}, "");
        r.answers = {"a502"};
    } else if (cmd == "mode") {
        if (w.size() < 2) {
            r.text = build_text("0105", {}, "");
            r.answers = {"a102"};
        } else {
            long m;
            if (!parse_mode(w[1], m) || m > 4) {
                err = "unknown play mode: " + w[1] +
                      " (once, shuffle, repeat-one, repeat, single, or 0-4)";
                return false;
            }
            r.text = build_text("0102", {static_cast<unsigned>(m)}, "");
            r.answers = {"a102"};
            r.optional = m > 4;
        }
    } else if (cmd == "favourite") {
        if (arg(1) != "on" && arg(1) != "off") {
            err = "favourite needs on or off";
            return false;
        }
        r.text = build_text("0104", {arg(1) == "on" ? 1u : 0u}, "");
        r.answers = {"a202"};
        r.song = true;
    } else if (cmd == "device") {
        r.text = build_text("0501", {}, "");
        r.answers = {"a501"};
    } else if (cmd == "workmode") {
        r.text = build_text("0607", {0}, "");
        r.answers = {"a607"};
    } else if (cmd == "rescan") {
        r.text = build_text("0622", {0}, "");
        r.scan = true;
        r.wait_ms = 10000;
    } else if (cmd == "stop-scan") {
        r.text = build_text("0622", {1}, "");
        r.answers = {"a60a"};
    } else if (cmd == "wipe-library") {
        r.text = build_text("0621", {0}, "");
        r.answers = {"a60a"};
    } else if (cmd == "send") {
        if (w.size() < 2 || w[1].size() != 4) {
            err = "send needs a 4-character CODE";
            return false;
        }
        int nargs = request_args(w[1]);
        std::vector<unsigned> args;
        size_t i = 2;
        for (; static_cast<int>(args.size()) < nargs; i++) {
            long v = 0;
            if (i < w.size() && !parse_number(w[i], v)) {
                err = "ARG must be a number: " + w[i];
                return false;
            }
            args.push_back(static_cast<unsigned>(v & 0xffff));
        }
        r.text = build_text(w[1], args, i < w.size() ? w[i] : std::string());
        r.optional = true;
    } else if (cmd == "raw") {
        if (w.size() != 2) {
            err = "raw needs one TEXT";
            return false;
        }
        r.text = w[1];
        r.optional = true;
    } else {
        err = "unknown command: " + cmd;
        return false;
    }
    if (r.text.size() > k_max_request) {
        err = "the request is longer than the box reads at once (1024 characters)";
        return false;
    }
    if (g_opt.wait_ms >= 0)
        r.wait_ms = g_opt.wait_ms;
    return true;
}

/* ---- the link ------------------------------------------------------------------------ */

class Link {
public:
    ~Link()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    bool connect_to(const std::string &host, int port, int wait_ms)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
            fprintf(stderr, "phone_client: unknown host %s\n", host.c_str());
            return false;
        }
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
        auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
        int last = 0;
        do {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
                fd_ = fd;
                return true;
            }
            last = errno;
            close(fd);
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < until);
        fprintf(stderr, "phone_client: cannot reach the box at %s:%d: %s\n", host.c_str(), port,
                strerror(last));
        return false;
    }

    /* quiet: a failure is the caller's to tell */
    bool send_text(const std::string &text, bool quiet = false)
    {
        if (g_opt.raw)
            printf(">> %s\n", text.c_str());
        /* One write: the box takes a text only whole within one read. */
        ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(text.size())) {
            if (!quiet)
                fprintf(stderr, "phone_client: sending failed: %s\n", strerror(errno));
            return false;
        }
        return true;
    }

    /* Waits up to ms for data and adds it to the framer; false when the
     * link ended. */
    bool read_some(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        int rc = poll(&p, 1, ms);
        if (rc <= 0)
            return rc == 0 || errno == EINTR;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        framer_.add(buf, static_cast<size_t>(n));
        return true;
    }

    Framer &framer() { return framer_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    Framer framer_;
};

/* The probes sent after requests whose answers have not come yet, and
 * whether the latest one has been answered: their answers are the tool's
 * own and are not shown. */
struct Fence {
    int outstanding = 0;
    bool answered = false;
} g_fence;

const char k_fence_text[] = "05990008";

void report_stray(const std::string &stray)
{
    if (!stray.empty())
        printf("(text outside any reply: %s)\n", stray.c_str());
}

/* Prints every whole frame read so far; calls on_frame for each. */
template <typename F>
void drain(Link &link, F on_frame)
{
    Frame f;
    std::string stray;
    while (link.framer().next(f, stray)) {
        report_stray(stray);
        if (f.code == "a599" && g_fence.outstanding > 0) {
            g_fence.answered = --g_fence.outstanding == 0;
            continue;
        }
        if (f.code != "a103" || g_opt.positions)
            print_frame(f);
        on_frame(f);
    }
    report_stray(stray);
    fflush(stdout);
}

/* The play state a song reply or a state push carries; -1 without one. */
long play_state(const Frame &f)
{
    Json o(cJSON_Parse(f.body.c_str()));
    const cJSON *st = cJSON_IsObject(o.get()) ? cJSON_GetObjectItemCaseSensitive(o.get(), "state")
                                               : nullptr;
    return cJSON_IsNumber(st) ? st->valueint : -1;
}

/* Box states that end a play request without a song playing: nothing
 * playable or the song's file gone, the disk's mount failed or is missing,
 * the song could not be started or is of a kind not played. */
bool play_failure(long state)
{
    return state == 1 || state == 11 || state == 12 || state == 13 || state == 14;
}

/* The play-state push shares its code with the song reply. */
bool is_state_push(const Frame &f)
{
    return f.code == "a202" && f.body.rfind("{\"state\":", 0) == 0;
}

long song_length(const Frame &f);

/* Why a connected box may not answer at all. */
const char k_silence_hint[] = "is the box in the LOCAL work mode? it serves the phone link in no other "
                              "(DLNA, AIRPLAY, YELTO, MIX, BT); is another client on the link? run/box.log "
                              "says what the box did";

/* k_closed_unanswered: the box closed the link before anything of the
 * request's answer came (never an exit status) */
enum Result { k_answered = 0, k_no_answer = 1, k_bad_usage = 2, k_link_lost = 3, k_refused = 4, k_closed_unanswered = 5 };

/* A link closed before the answer, told as such. */
Result link_lost(Result r)
{
    if (r != k_closed_unanswered)
        return r;
    printf("the box closed the link\n");
    return k_link_lost;
}

/* The box answers on the link that is connected when it gets to a request:
 * a probe of this client still unanswered when it leaves would answer the
 * next client's request in its place. So a request ends only once its
 * probe has been answered too (within ms more); then the result. */
Result after_fence(Link &link, int ms, Result result)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (g_fence.outstanding > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !link.read_some(static_cast<int>(left.count())))
            break;
        drain(link, [](const Frame &) {});
    }
    return result;
}

/* Sends one request and prints what comes until its answer. */
Result run_request(Link &link, const Request &r)
{
    g_page.code = r.page;
    g_page.offset = r.offset;
    if (!link.send_text(r.text, true) || (!r.then.empty() && !link.send_text(r.then, true)))
        return k_closed_unanswered;
    g_fence.answered = false;
    if (!r.refusal.empty()) {
        if (!link.send_text(k_fence_text, true))
            return k_closed_unanswered;
        g_fence.outstanding++;
    }
    /* something of the request's own answer came (before the probe's) */
    bool replied = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(r.wait_ms);
    bool done = false;
    /* why a play ended without a song playing; empty while it plays */
    std::string refused;
    for (;;) {
        drain(link, [&](const Frame &f) {
            if (r.scan) {
                /* The scan reports its start and each stored file; it ends
                 * with "finished" or "stopped", or "no disk" at once. */
                if (f.code == "a60a" && (f.arg == 5 || f.arg == 7 || f.arg == 12))
                    done = true;
                else if (f.code == "a60a" || f.code == "a622")
                    deadline = Clock::now() + std::chrono::milliseconds(r.wait_ms);
                return;
            }
            if (g_fence.answered && !replied)
                return;
            if (r.until_playing) {
                /* Not the song about to start ("stopped"), nor a state
                 * push other than playing: the song playing, the answer
                 * that none plays, or why the song does not start. */
                replied = replied || (f.code == "a202" && !is_state_push(f)) ||
                          (f.code == "a60a" && play_failure(f.arg));
                if (f.code == "a202") {
                    done = is_state_push(f) ? play_state(f) == 0 : play_state(f) != 2;
                    if (done && !is_state_push(f) && song_length(f) < 0 && play_state(f) < 0)
                        refused = "no song plays";
                } else if (f.code == "a60a" && play_failure(f.arg)) {
                    done = true;
                    refused = link_state_name(f.arg);
                }
                return;
            }
            for (const auto &a : r.answers)
                if (f.code == a && !(r.song && is_state_push(f)))
                    done = replied = true;
        });
        if (g_fence.answered && !replied && !r.refusal.empty()) {
            fprintf(stderr, "phone_client: %s\n", r.refusal.c_str());
            return k_refused;
        }
        if (done && !refused.empty()) {
            fprintf(stderr, "phone_client: the box did not play: %s\n", refused.c_str());
            return after_fence(link, r.wait_ms, k_refused);
        }
        if (done)
            return after_fence(link, r.wait_ms, k_answered);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        if (!link.read_some(static_cast<int>(left.count()))) {
            drain(link, [](const Frame &) {});
            report_stray(link.framer().rest());
            if (!replied)
                return k_closed_unanswered;
            printf("the box closed the link\n");
            return k_link_lost;
        }
    }
    if (r.optional || (r.answers.empty() && !r.scan))
        return k_answered;
    /* (the link runs in the local player mode only, where another mode's
     * box leaves a connection unanswered, and the box reads no request of
     * a second link while one holds it) */
    const char *hint = k_silence_hint;
    if (r.until_playing)
        fprintf(stderr, "phone_client: the box did not report the song playing within %d ms (%s)\n",
                r.wait_ms, hint);
    else
        fprintf(stderr, "phone_client: no answer to %s within %d ms (%s)\n",
                (r.then.empty() ? r.text : r.then).substr(0, 4).c_str(), r.wait_ms, hint);
    return k_no_answer;
}

/* The length in ms of the song a song reply carries; -1 when it has none. */
long song_length(const Frame &f)
{
    Json outer(cJSON_Parse(f.body.c_str()));
    if (!cJSON_IsObject(outer.get()))
        return -1;
    const cJSON *song_item = cJSON_GetObjectItemCaseSensitive(outer.get(), "song");
    if (!song_item)
        return -1;
    Json inner;
    const cJSON *song = song_item;
    if (cJSON_IsString(song_item)) {
        inner.reset(cJSON_Parse(song_item->valuestring));
        song = inner.get();
    }
    return cJSON_IsObject(song) ? jint(song, "song_duration_time", -1) : -1;
}

/* The length of the playing song as the box tells it ("0202"), without
 * printing anything; -1 when it names none, -2 when no answer came in
 * time. */
long playing_length(Link &link)
{
    if (!link.send_text(build_text("0202", {}, "")))
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(3000);
    for (;;) {
        Frame f;
        std::string stray;
        while (link.framer().next(f, stray)) {
            if (f.code == "a202" && !is_state_push(f))
                return song_length(f);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !link.read_some(static_cast<int>(left.count())))
            return -2;
    }
}

Result listen(Link &link, long seconds)
{
    g_opt.positions = true;
    auto deadline = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
    for (;;) {
        drain(link, [](const Frame &) {});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return k_answered;
        int ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        if (!link.read_some(ms)) {
            printf("the box closed the link\n");
            return k_link_lost;
        }
    }
}

/* Splits a command line into words; quotes keep blanks in a word. */
std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word)
                words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(cur);
    return words;
}

int shell(Link &link)
{
    const bool tty = isatty(0);
    int worst = k_answered;
    std::string pending;
    for (;;) {
        if (tty) {
            printf("phone> ");
            fflush(stdout);
        }
        /* While waiting for a line, pushes still show. */
        std::string line;
        bool have_line = false;
        while (!have_line) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                have_line = true;
                break;
            }
            pollfd p[2] = {{0, POLLIN, 0}, {link.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return k_link_lost;
            if (p[1].revents) {
                if (!link.read_some(0)) {
                    printf("the box closed the link\n");
                    return k_link_lost;
                }
                drain(link, [](const Frame &) {});
            }
            if (p[0].revents) {
                char buf[1024];
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    if (pending.empty())
                        return worst;
                    line = pending;
                    pending.clear();
                    have_line = true;
                } else {
                    pending.append(buf, static_cast<size_t>(n));
                }
            }
        }
        std::vector<std::string> words = split_words(line);
        if (words.empty())
            continue;
        if (words[0] == "quit" || words[0] == "exit")
            return worst;
        if (words[0] == "help") {
            fputs(k_usage, stdout);
            continue;
        }
        Request r;
        std::string err;
        if (!make_request(words, r, err)) {
            printf("%s\n", err.c_str());
            worst = std::max(worst, static_cast<int>(k_bad_usage));
            continue;
        }
        Result res = link_lost(run_request(link, r));
        if (res == k_link_lost)
            return res;
        worst = std::max(worst, static_cast<int>(res));
    }
}

/* A command line this tool cannot send: one line saying so, nothing sent. */
int usage(const std::string &why = "")
{
    if (why.empty())
        fprintf(stderr, "usage: phone_client [OPTIONS] COMMAND [ARGS] (phone_client --help lists them)\n");
    else
        fprintf(stderr, "phone_client: %s (phone_client --help lists the commands)\n", why.c_str());
    return k_bad_usage;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](long &out) {
            return i + 1 < argc && parse_number(argv[++i], out);
        };
        long v;
        if (!words.empty()) {
            words.push_back(a);
        } else if (a == "--host" && i + 1 < argc) {
            g_opt.host = argv[++i];
        } else if (a == "--port") {
            if (!value(v) || v > 65535)
                return usage("--port takes a port number");
            g_opt.port = static_cast<int>(v);
        } else if (a == "--wait") {
            if (!value(v))
                return usage("--wait takes a number of milliseconds");
            g_opt.wait_ms = static_cast<int>(v);
        } else if (a == "--connect-wait") {
            if (!value(v))
                return usage("--connect-wait takes a number of milliseconds");
            g_opt.connect_ms = static_cast<int>(v);
        } else if (a == "-r" || a == "--raw") {
            g_opt.raw = true;
        } else if (a == "--positions") {
            g_opt.positions = true;
        } else if (a == "-h" || a == "--help") {
            fputs(k_usage, stdout);
            return 0;
        } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
            return usage("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        return usage();

    Request r;
    long seconds = 0;
    if (words[0] == "listen") {
        if (words.size() > 1 && !parse_number(words[1], seconds))
            return usage("listen takes a number of seconds, not " + words[1]);
    } else if (words[0] != "shell") {
        std::string err;
        if (!make_request(words, r, err))
            return usage(err);
    }

    const auto connect_until = Clock::now() + std::chrono::milliseconds(g_opt.connect_ms);
    auto link = std::make_unique<Link>();
    if (!link->connect_to(g_opt.host, g_opt.port, g_opt.connect_ms))
        return k_link_lost;
    if (words[0] == "listen")
        return listen(*link, seconds);
    if (words[0] == "shell")
        return shell(*link);
    if (r.seek_ms >= 0) {
        long length = playing_length(*link);
        if (length == -2) {
            fprintf(stderr, "phone_client: the box did not answer, so no seek (%s)\n", k_silence_hint);
            return k_no_answer;
        }
        if (length >= 0 && r.seek_ms >= length) {
            fprintf(stderr, "phone_client: %s is past the end of the song (%s)\n", words[1].c_str(),
                    duration(length).c_str());
            return k_bad_usage;
        }
    }
    /* A player that restarts (for a change of output or work mode) closes
     * its link without answering what it took last: within the time to
     * connect, the request goes to the link of the player that follows. */
    for (;;) {
        const Result res = run_request(*link, r);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_until - Clock::now());
        if (res != k_closed_unanswered || left.count() <= 0)
            return link_lost(res);
        g_fence = Fence{};
        link = std::make_unique<Link>();
        if (!link->connect_to(g_opt.host, g_opt.port, static_cast<int>(left.count())))
            return k_link_lost;
    }
}
