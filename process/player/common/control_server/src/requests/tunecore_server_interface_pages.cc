/*
 * tunecore_server_interface_pages.cc - the library pages the phone app
 * browses: all songs, the artists, albums and genres, the songs of one of
 * them, the favourites, the now-playing list and its position.
 *
 * A page is at most six rows of the library from the row offset the phone
 * asks for, packed into a JSON array that keeps to the reply class's body
 * limit, behind a 12-character header whose argument is the total number of
 * rows, so that the phone knows how far it can page. The folder page lives
 * with the senders (the engine and the scanner call it too).
 *
 * Every handler runs on the command loop's thread; the rows are read under
 * the database manager's lock, one query per page.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "box.h"
#include "cmd_text.h"
#include "comm_cjson.h"
#include "comm_handler_interface.h"
#include "link_pages.h"
#include "play_order.h"
#include "sysconfig.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_custom_playlist.h"
#include "table_song.h"
#include "tunecore_server_interface.h"
#include "util.h"
#include "zuvo_link.h"

namespace {

/* Rows a page query returns at most. */
constexpr int k_page_rows = 6;
/* The count argument is four hexadecimal digits: a larger total would
 * widen the header past the length the frame announces, and the phone
 * would read every later frame from the wrong place. */
constexpr int k_count_max = 0xFFFF;

/* The play types whose now-playing entries may name files outside SONG. */
constexpr int k_play_type_folder = 4;
constexpr int k_play_type_my_love = 6;

/* The empty pages the phone knows as they are. */
constexpr char k_empty_queue_reply[] = "a406000c0000[]";
constexpr char k_empty_love_reply[] = "a415000c0000[]";

/* A page's rows: filled by one query, released with their texts. */
template <typename Item>
class PageRows {
public:
    using Release = void (*)(Item *, int);
    explicit PageRows(Release release) : release_(release) {}
    ~PageRows() { release_(rows_.data(), n_); }
    PageRows(const PageRows &) = delete;
    PageRows &operator=(const PageRows &) = delete;

    Item *data() { return rows_.data(); }
    int *count() { return &n_; }
    int n() const { return n_; }
    Item &operator[](int i) { return rows_[static_cast<size_t>(i)]; }

private:
    std::array<Item, k_page_rows> rows_{};
    int n_ = 0;
    Release release_;
};

/* A malloc'd text owned until the end of the scope. */
struct OwnedText {
    char *text = nullptr;
    ~OwnedText() { free(text); }
};

/* The count argument of a page: "%04X", or "%04x" for the folder page. */
void count_field(char (&out)[8], int total)
{
    if (total < 0)
        total = 0;
    snprintf(out, sizeof out, "%04X", total > k_count_max ? k_count_max : total);
}

/* Builds code + length + count + body with a 12-character header and sends
 * it to the phone (when one is connected) and, when to_ui, to "/ui". */
void send_page(int type, const char *code, const char *count, const char *json, int to_ui)
{
    OwnedText msg;
    if (!json || generate_command(type, code, 12, count, json, &msg.text) != 0 || !msg.text) {
        printf("msg null!\n");
        return;
    }
    comm_send_link_msg(msg.text, to_ui);
}

/* A page of the rows fill() reads, packed by pack, with the total as its
 * count; sent to "/ui" too. */
template <typename Item, typename Fill>
void send_rows_page(int type, const char *code, int total, void (*release)(Item *, int),
                    int (*pack)(int, const Item *, char **, int), Fill fill)
{
    PageRows<Item> rows(release);
    fill(rows);
    OwnedText json;
    pack(type, rows.data(), &json.text, rows.n());
    char count[8];
    count_field(count, total);
    send_page(type, code, count, json.text, 1);
}

/* A page of songs (all songs, or the songs of one tag). */
template <typename Fill>
void send_song_page(int type, const char *code, int total, Fill fill)
{
    send_rows_page(type, code, total, free_link_song_items, cjson_pack_song_list, fill);
}

/* The kinds of group page: how each is counted, read, named and packed. */
struct GroupPage {
    const char *code;
    int (*count)(void);
    int (*fill)(link_group_item_t *, int, int, int *);
    void (*fill_unknown)(char **, int);
    int (*pack)(int, const link_group_item_t *, char **, int, int);
};

const GroupPage k_artist_page{"a402", get_artist_count, linker_get_artist, fill_unknown_artist,
                              cjson_pack_artist_list};
const GroupPage k_album_page{"a403", get_album_count, linker_get_album, fill_unknown_album,
                             cjson_pack_album_list};
const GroupPage k_style_page{"a404", get_style_count, linker_get_style, fill_unknown_style,
                             cjson_pack_style_list};

int send_group_page(int type, int offset, const GroupPage &page)
{
    const int total = page.count();
    int language = 0;
    get_sys_conf_value("LANGUAGE", &language);
    PageRows<link_group_item_t> rows(free_link_group_items);
    page.fill(rows.data(), k_page_rows, offset, rows.count());
    /* The songs without the tag are shown under the language's own name. */
    for (int i = 0; i < rows.n(); i++) {
        if (!rows[i].name)
            page.fill_unknown(&rows[i].name, language);
    }
    OwnedText json;
    page.pack(type, rows.data(), &json.text, rows.n(), 0);
    char count[8];
    count_field(count, total);
    send_page(type, page.code, count, json.text, 1);
    return 0;
}

/* The kinds of "songs of one tag" page. */
struct TagSongPage {
    const char *code;
    const char *tag;          /* for the log lines */
    const char *unknown_body; /* the name the phone was given for "none" */
    int (*count)(const char *);
    int (*fill)(link_song_item_t *, int, int, int *, const char *);
};

const TagSongPage k_artist_songs{"a412", "artist", "unknown_artist", get_song_count_by_artist,
                                 linker_get_song_by_artist};
const TagSongPage k_album_songs{"a413", "album", "unknown_album", get_song_count_by_album,
                                linker_get_song_by_album};
const TagSongPage k_style_songs{"a414", "style", "unknown_style", get_song_count_by_style,
                                linker_get_song_by_style};

int send_tag_song_page(int type, int offset, const char *body, const TagSongPage &page)
{
    if (!body) {
        log_error("%s is null\n", page.tag);
        return 0;
    }
    /* The group of songs without the tag has no name in the library. */
    const char *name = strcmp(body, page.unknown_body) == 0 ? nullptr : body;
    const int total = page.count(name);
    if (total < 1) {
        log_warn("get %s song num is 0\n", page.tag);
        return 0;
    }
    send_song_page(type, page.code, total, [&](PageRows<link_song_item_t> &rows) {
        page.fill(rows.data(), k_page_rows, offset, rows.count(), name);
    });
    return 0;
}

} // namespace

/* ---- songs and groups -------------------------------------------------------- */

int comm_handler_get_all_song_msg(int type, int offset)
{
    send_song_page(type, "a401", get_song_count(), [&](PageRows<link_song_item_t> &rows) {
        linker_get_all_song(rows.data(), k_page_rows, offset, rows.count());
    });
    return 0;
}

int comm_handler_get_artist_msg(int type, int offset)
{
    return send_group_page(type, offset, k_artist_page);
}

int comm_handler_get_album_msg(int type, int offset)
{
    return send_group_page(type, offset, k_album_page);
}

int comm_handler_get_style_msg(int type, int offset)
{
    return send_group_page(type, offset, k_style_page);
}

int comm_handler_get_artist_song_msg(int type, int offset, const char *artist)
{
    return send_tag_song_page(type, offset, artist, k_artist_songs);
}

int comm_handler_get_album_song_msg(int type, int offset, const char *album)
{
    return send_tag_song_page(type, offset, album, k_album_songs);
}

int comm_handler_get_style_song_msg(int type, int offset, const char *style)
{
    return send_tag_song_page(type, offset, style, k_style_songs);
}

/* ---- favourites and the now-playing list ---------------------------------------- */

namespace {

/* A page of a playlist of songs (the favourites, a custom playlist): with
 * no song the fixed empty favourites page, else the rows fill() reads. */
template <typename Fill>
void send_playlist_song_page(int type, const char *code, int total, Fill fill)
{
    if (total < 1) {
        comm_send_link_msg(k_empty_love_reply, 1);
        return;
    }
    send_rows_page(type, code, total, free_link_playlist_song_items, cjson_pack_playlist_song_list,
                   fill);
}

} // namespace

int comm_handler_get_playlist_song_msg_love(int type, int offset)
{
    const int total = get_list_my_love_count();
    if (total < 1)
        log_error("get table my_love song num: %d\n", total);
    send_playlist_song_page(type, "a415", total, [offset](PageRows<link_playlist_song_item_t> &rows) {
        linker_get_song_by_my_love(rows.data(), k_page_rows, offset, rows.count());
    });
    return 0;
}

int comm_handler_get_play_queue_msg(int type, int offset)
{
    const int total = get_list_song_count(LIST_NOW_PLAYING);
    if (total < 1) {
        comm_send_link_msg(k_empty_queue_reply, 0);
        return 0;
    }
    const int play_type = get_play_type();
    const int id_offset = play_type == k_play_type_folder    ? LINK_ID_OFFSET_FOLDER
                          : play_type == k_play_type_my_love ? LINK_ID_OFFSET_MY_LOVE
                                                             : 0;
    PageRows<link_queue_item_t> rows(free_link_queue_items);
    linker_get_play_list_song(rows.data(), k_page_rows, offset, rows.count(), LIST_NOW_PLAYING,
                              id_offset);
    OwnedText json;
    cjson_pack_queue_items(type, rows.data(), &json.text, rows.n());
    /* The phone has always been sent the low 16 bits of this total. */
    char count[8];
    snprintf(count, sizeof count, "%04X", total & 0xFFFF);
    send_page(type, "a406", count, json.text, 0);
    return 0;
}

int comm_handler_get_queue_position_msg(int type, char **out)
{
    /* The phone is always told the first of one entry: it takes its place
     * in the list from the song push instead. */
    OwnedText json;
    cjson_pack_queue_position(type, &json.text, 1, 0);
    if (json.text && out)
        generate_command(type, "a426", 8, "", json.text, out);
    return 0;
}

int comm_handler_get_playlist_song_msg_custom(int type, int offset, int playlist_id)
{
    const int total = get_custom_playlist_count(playlist_id);
    if (total < 1)
        log_error("获取自定义歌单 %d 歌曲数量失败: %d\n", playlist_id, total);
    send_playlist_song_page(type, "a465", total,
                            [offset, playlist_id](PageRows<link_playlist_song_item_t> &rows) {
                                linker_get_song_by_custom_playlist(rows.data(), k_page_rows,
                                                                   offset, playlist_id,
                                                                   rows.count());
                            });
    return 0;
}

namespace {

/* Picture bytes in one cover packet, behind its 16-character header. */
constexpr size_t k_cover_pack_bytes = 944;
/* The current cover, written by the cover-art converter. */
constexpr char k_cover_file[] = "/usr/data/zuvo/cover.jpg";

/* The cover being sent packet by packet: loaded at packet 0, released
 * after the last. Only the command loop's thread sends cover packets. */
struct CoverSend {
    std::vector<char> data;
    int pack_count = 0;
    bool loaded = false;

    void release()
    {
        data.clear();
        data.shrink_to_fit();
        pack_count = 0;
        loaded = false;
    }
};
CoverSend g_cover;

void send_cover_packet(int index)
{
    size_t start = static_cast<size_t>(index) * k_cover_pack_bytes;
    size_t len = std::min(k_cover_pack_bytes, g_cover.data.size() - start);
    char header[17];
    snprintf(header, sizeof header, "a204%04x%04x%04x", static_cast<unsigned>(len + 16),
             static_cast<unsigned>(index), static_cast<unsigned>(g_cover.pack_count));
    std::string packet(header, 16);
    packet.append(g_cover.data.data() + start, len);
    if (get_zuvo_link_status())
        zuvo_link_write(packet.data(), static_cast<int>(packet.size()));
}

} // namespace

int comm_handler_get_playing_cover_msg(int type, int index)
{
    (void)type;
    log_debug("send pic pack %d\n", index);
    if (index == 0) {
        g_cover.release();
        std::ifstream file(box_path(k_cover_file), std::ios::binary);
        if (!file) {
            log_info("no cover! no send!\n");
            return -1;
        }
        g_cover.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        g_cover.pack_count =
            static_cast<int>((g_cover.data.size() + k_cover_pack_bytes - 1) / k_cover_pack_bytes);
        log_debug("pic pak num=%d\n", g_cover.pack_count);
        if (g_cover.pack_count == 0) {
            g_cover.release();
            return -1;
        }
        g_cover.loaded = true;
    } else if (!g_cover.loaded || index < 0 || index >= g_cover.pack_count) {
        /* Nothing to send: no picture loaded, or a packet past its end. */
        log_error("no cover packet %d\n", index);
        return -1;
    }
    send_cover_packet(index);
    if (index == g_cover.pack_count - 1)
        g_cover.release();
    return -1;
}
