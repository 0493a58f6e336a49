/*
 * link_pages.cc - the page queries of the phone's library browser: one
 * LIMIT/OFFSET query per page, its rows copied into the caller's items so
 * that the statement is finalized before the JSON is built.
 */
#include "link_pages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "db_internal.h"
#include "table_list_song.h"
#include "util.h"

namespace {

/* ---- where a deep page starts ------------------------------------------------- */

/* A page at a deep offset would step over every row before it. The pages
 * remember instead, per query, the sort key of every g_anchor_step-th row
 * of its order (an anchor); a page then starts at the anchor at or before
 * its offset with a keyset condition that the order's index serves, and
 * steps over fewer than g_anchor_step rows. Anchors are read with the page,
 * in its read transaction, and kept while song.db is unchanged (the
 * reader connection's data version: any commit, by any connection, drops
 * them); a page deeper than the anchors known extends them from the last
 * one, so no page reads more rows than the plain offset query would. */

std::atomic<int> g_anchor_step{64};

/* The sort key of one row: one or two integer columns. A key with a NULL
 * (a song without sort code) cannot start a keyset condition. */
struct Anchor {
    sqlite3_int64 a = 0, b = 0;
    bool usable = false;
};

/* How a page query's rows are ordered, for walking its keys and for the
 * keyset condition of a page that starts at an anchor. */
struct KeyedOrder {
    std::string from_where; /* "FROM t WHERE <the page's own condition>" */
    std::string keys;       /* the key columns in order, the last unique */
    std::string after;      /* rows at or after the anchor ?4 (, ?5) in the order */
    std::string tie;        /* two-column keys: the anchor's run of equal first keys from it on */
    std::string tie_order;  /* two-column keys: the run's order ("ORDER BY ID" or its reverse) */
    std::string past;       /* two-column keys: the rows past the anchor's first key */
    std::string order;      /* "ORDER BY ..." */
    int key_count;
    const char *name = nullptr; /* bound to ?3 when set */
    bool has_name = false;
    int number = 0;             /* bound to ?3 when has_number */
    bool has_number = false;
    /* For an order whose NULL keys come last (a descending one), or whose
     * key holds only rows in its range: a query that finds a row it cannot
     * reach or order; pages then start from the first row. */
    std::string null_key_rows;
};

struct AnchorList {
    std::string query; /* the walk's SQL and the bound name */
    unsigned epoch = 0;
    sqlite3 *db = nullptr;
    sqlite3_int64 version = 0;
    int step = 0;
    std::vector<Anchor> at; /* at[j]: key of row j * step */
    bool complete = false;  /* the walk reached the last row */
    int null_keys = -1;     /* rows whose key is NULL: 1 some, 0 none, -1 not looked at */
    unsigned long used = 0;
};

/* Only touched on the reader connection, whose lock the SongRead of the
 * page holds. */
std::vector<AnchorList> g_anchor_lists;
unsigned long g_anchor_clock = 0;
constexpr size_t k_anchor_lists = 8;

std::string walk_sql(const KeyedOrder &o, bool from_anchor)
{
    return "SELECT " + o.keys + " " + o.from_where + (from_anchor ? " AND " + o.after : "") + " " +
           o.order;
}

void bind_anchor(sqlite3_stmt *stmt, const Anchor &key, int key_count)
{
    sqlite3_bind_int64(stmt, 4, key.a);
    if (key_count > 1)
        sqlite3_bind_int64(stmt, 5, key.b);
}

void bind_name(sqlite3_stmt *stmt, const KeyedOrder &o)
{
    if (o.has_name && o.name)
        sqlite3_bind_text(stmt, 3, o.name, -1, SQLITE_STATIC);
    if (o.has_number)
        sqlite3_bind_int(stmt, 3, o.number);
}

/* The list of anchors of this query on this snapshot of song.db, made
 * empty when the library changed since it was read. */
AnchorList *anchor_list(const SongRead &read, const KeyedOrder &o, sqlite3_int64 version, int step)
{
    std::string query = walk_sql(o, false) + '\x1f' + (o.has_name && o.name ? o.name : "\x1e") +
                        '\x1f' + std::to_string(o.number);
    AnchorList *list = nullptr;
    for (AnchorList &l : g_anchor_lists)
        if (l.query == query)
            list = &l;
    if (!list) {
        if (g_anchor_lists.size() < k_anchor_lists) {
            list = &g_anchor_lists.emplace_back();
        } else {
            list = &g_anchor_lists.front();
            for (AnchorList &l : g_anchor_lists)
                if (l.used < list->used)
                    list = &l;
        }
        *list = AnchorList{};
        list->query = query;
    }
    if (list->epoch != read.reader_epoch() || list->db != read.db() || list->version != version ||
        list->step != step) {
        list->epoch = read.reader_epoch();
        list->db = read.db();
        list->version = version;
        list->step = step;
        list->at.clear();
        list->complete = false;
        list->null_keys = -1;
    }
    list->used = ++g_anchor_clock;
    return list;
}

/* Walks the order from the last anchor known until anchor `want` is known
 * or the rows end. False when the walk failed. */
bool extend_anchors(sqlite3 *db, AnchorList &list, const KeyedOrder &o, size_t want)
{
    if (list.at.size() > want || list.complete)
        return true;
    const bool from_anchor = !list.at.empty();
    if (from_anchor && !list.at.back().usable)
        return true; /* nothing past a key without sort code can be found by key */
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, walk_sql(o, from_anchor).c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    SqliteStmt stmt(raw);
    bind_name(stmt.get(), o);
    if (from_anchor)
        bind_anchor(stmt.get(), list.at.back(), o.key_count);
    const size_t step = static_cast<size_t>(list.step);
    size_t row = from_anchor ? (list.at.size() - 1) * step : 0;
    int rc;
    while (list.at.size() <= want && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (row % step == 0 && row / step == list.at.size()) {
            Anchor key;
            key.usable = sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL &&
                         (o.key_count < 2 || sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL);
            key.a = sqlite3_column_int64(stmt.get(), 0);
            key.b = o.key_count > 1 ? sqlite3_column_int64(stmt.get(), 1) : 0;
            list.at.push_back(key);
            if (!key.usable)
                break;
        }
        row++;
    }
    if (list.at.size() > want)
        return true;
    if (rc == SQLITE_DONE) {
        list.complete = true;
        return true;
    }
    return rc == SQLITE_ROW;
}

/* Where a page starts: from the first row, skipping `skip` rows, or from
 * the row of `key`. */
struct PageStart {
    bool keyed = false;
    Anchor key;
    int skip = 0;
};

PageStart page_start(const SongRead &read, const KeyedOrder *o, int offset)
{
    PageStart start;
    start.skip = offset;
    const int step = g_anchor_step.load();
    if (!o || !read.on_reader() || step <= 0 || offset < step)
        return start;
    sqlite3_int64 version = 0;
    {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(read.db(), "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return start;
        }
        SqliteStmt stmt(raw);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW)
            return start;
        version = sqlite3_column_int64(stmt.get(), 0);
    }
    AnchorList *list = anchor_list(read, *o, version, step);
    if (!o->null_key_rows.empty() && list->null_keys < 0) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(read.db(), o->null_key_rows.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return start;
        }
        SqliteStmt stmt(raw);
        bind_name(stmt.get(), *o);
        const int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return start;
        list->null_keys = rc == SQLITE_ROW ? 1 : 0;
    }
    if (list->null_keys == 1)
        return start;
    const size_t want = static_cast<size_t>(offset / step);
    if (!extend_anchors(read.db(), *list, *o, want)) {
        list->at.clear();
        list->complete = false;
        return start;
    }
    /* The deepest usable anchor at or before the offset (past the last row
     * the page is empty whatever it starts from). */
    size_t j = std::min(want, list->at.size());
    while (j > 0 && !list->at[j - 1].usable)
        j--;
    if (j <= 1)
        return start;
    start.keyed = true;
    start.key = list->at[j - 1];
    start.skip = offset - static_cast<int>((j - 1) * static_cast<size_t>(step));
    return start;
}

/* A read transaction on the reader connection around a page that reads
 * anchors, so that they and the page see one snapshot. */
class ReadSnapshot {
public:
    ReadSnapshot(const SongRead &read, bool wanted)
        : db_(wanted && read.on_reader() ? read.db() : nullptr)
    {
        if (db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            db_ = nullptr;
    }
    ~ReadSnapshot()
    {
        if (db_ && sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    sqlite3 *db_;
};

/* Runs one page query: bind() sets its parameters past ?1 (limit) and ?2
 * (rows to skip), read() fills one item from the current row. With an
 * order, a deep page starts from its anchor (?4, ?5) instead of the first
 * row: for a one-column key keyed is that page's SQL; for a two-column key
 * it is the select head, and the page reads the rest of the anchor's run
 * of equal first keys along the index (by ID), then the rows past that
 * key. A failure part-way releases what was written, so the caller sees
 * no items. Returns 0, or failed_prepare when a statement does not
 * prepare. */
template <typename Item, typename Bind, typename Read>
int run_page(const std::string &sql, Item *items, int limit, int offset, int *n, Bind bind, Read read,
             void (*release)(Item *, int), int failed_prepare = 0, const KeyedOrder *order = nullptr,
             const std::string &keyed = std::string())
{
    if (n)
        *n = 0;
    if (!items || !n || limit <= 0)
        return 0;
    if (offset < 0)
        offset = 0;
    /* Its own read of the last committed library, on the connection that
     * never waits for the scanner's batches. */
    SongRead read_db;
    ReadSnapshot snapshot(read_db, order && offset >= g_anchor_step.load());
    const PageStart start = read_db.db() ? page_start(read_db, order, offset) : PageStart{};
    int count = 0;
    /* Runs one statement: rows into the items (count_only: its one number
     * into *number). SQLITE_DONE, or the failure. */
    auto run = [&](const std::string &text, int want, int skip, bool count_only, int *number) {
        sqlite3_stmt *raw = nullptr;
        if (!read_db.db() ||
            sqlite3_prepare_v2(read_db.db(), text.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            log_error("Prepare SQL failed: %s", read_db.db() ? sqlite3_errmsg(read_db.db()) : "no database");
            log_error("sql: %s", text.c_str());
            sqlite3_finalize(raw);
            return SQLITE_MISUSE;
        }
        SqliteStmt stmt(raw);
        sqlite3_bind_int(stmt.get(), 1, want);
        sqlite3_bind_int(stmt.get(), 2, skip);
        bind(stmt.get());
        if (start.keyed)
            bind_anchor(stmt.get(), start.key, order->key_count);
        int rc = SQLITE_DONE;
        if (count_only) {
            rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_ROW) {
                *number = sqlite3_column_int(stmt.get(), 0);
                rc = SQLITE_DONE;
            }
            return rc;
        }
        const int end = count + want;
        while (count < end && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            read(stmt.get(), items[count]);
            count++;
        }
        return rc == SQLITE_ROW ? SQLITE_DONE : rc;
    };
    int rc;
    if (!start.keyed) {
        rc = run(sql, limit, start.skip, false, nullptr);
    } else if (order->key_count == 1) {
        rc = run(keyed, limit, start.skip, false, nullptr);
    } else {
        const std::string tail = " " + order->order + " LIMIT ?1 OFFSET ?2";
        rc = run(keyed + order->from_where + " AND " + order->tie + " " + order->tie_order +
                     " LIMIT ?1 OFFSET ?2",
                 limit, start.skip, false, nullptr);
        int skip_past = 0;
        if (rc == SQLITE_DONE && count == 0) {
            /* The page starts past the anchor's run: fewer rows than an
             * anchor step, counted on the index. */
            int run_rows = 0;
            rc = run("SELECT count(*) " + order->from_where + " AND " + order->tie, 0, 0, true,
                     &run_rows);
            skip_past = start.skip - run_rows;
        }
        if (rc == SQLITE_DONE && count < limit)
            rc = run(keyed + order->from_where + " AND " + order->past + tail, limit - count,
                     skip_past, false, nullptr);
    }
    if (rc == SQLITE_MISUSE) {
        release(items, count);
        return failed_prepare;
    }
    if (rc != SQLITE_DONE) {
        log_error("page query failed: %s", sqlite3_errmsg(read_db.db()));
        release(items, count);
        /* A table that went since this connection last read the schema
         * fails here rather than at the prepare: it did not prepare. */
        return rc == SQLITE_ERROR ? failed_prepare : 0;
    }
    *n = count;
    return 0;
}

void no_bind(sqlite3_stmt *) {}

void read_song(sqlite3_stmt *stmt, link_song_item_t &item)
{
    item.id = sqlite3_column_int(stmt, 0);
    item.title = db_column_text_copy(stmt, 1);
    item.artist = db_column_text_copy(stmt, 2);
}

void read_group(sqlite3_stmt *stmt, link_group_item_t &item)
{
    item.count = sqlite3_column_int(stmt, 0);
    item.name = db_column_text_copy(stmt, 1);
}

/* The title order of the songs whose column equals name (IS NULL for a
 * null name; all songs without a column), keyed by (title code, ID) along
 * the title index of that column. */
KeyedOrder title_order(const char *column, const char *name)
{
    KeyedOrder o;
    o.from_where = std::string("FROM SONG WHERE ") +
                   (column ? std::string(column) + (name ? " = ?3" : " IS NULL") : std::string("1"));
    o.keys = SONG_TITLE_CODE ", ID";
    o.after = "(" SONG_TITLE_CODE " >= ?4 AND (" SONG_TITLE_CODE " > ?4 OR ID >= ?5))";
    o.tie = SONG_TITLE_CODE " = ?4 AND ID >= ?5";
    o.tie_order = "ORDER BY ID";
    o.past = SONG_TITLE_CODE " > ?4";
    o.order = SONG_TITLE_ORDER;
    o.key_count = 2;
    o.name = name;
    o.has_name = column != nullptr;
    return o;
}

/* The album order of the songs of one album (the songs without one for a
 * null name), keyed by (album key, ID) along the album key index; pages of
 * an album with a song whose terms do not fit the key go by offset. */
KeyedOrder album_order(const char *name)
{
    KeyedOrder o;
    const std::string album = name ? "ALBUM = ?3" : "ALBUM IS NULL";
    o.from_where = "FROM SONG WHERE " + album;
    o.keys = SONG_ALBUM_KEY ", ID";
    o.after = "(" SONG_ALBUM_KEY " >= ?4 AND (" SONG_ALBUM_KEY " > ?4 OR ID >= ?5))";
    o.tie = SONG_ALBUM_KEY " = ?4 AND ID >= ?5";
    o.tie_order = "ORDER BY ID";
    o.past = SONG_ALBUM_KEY " > ?4";
    o.order = "ORDER BY " SONG_ALBUM_KEY ", ID";
    o.key_count = 2;
    o.name = name;
    o.has_name = true;
    o.null_key_rows = "SELECT 1 FROM SONG WHERE " + album + " AND " SONG_ALBUM_KEY_FITS " IS NOT 1 LIMIT 1";
    return o;
}

const char *const k_song_head = "SELECT ID, " SONG_TITLE_OR_NAME ", ARTIST ";

/* Songs of SONG whose column equals name (IS NULL for a null name). */
int song_page_by(const char *column, const char *name, const char *order, link_song_item_t *items,
                 int limit, int offset, int *n)
{
    std::string sql = std::string(k_song_head) + "FROM SONG WHERE " + column +
                      (name ? " = ?3 " : " IS NULL ") + order + " LIMIT ?1 OFFSET ?2";
    auto bind = [&](sqlite3_stmt *s) {
        if (name)
            sqlite3_bind_text(s, 3, name, -1, SQLITE_STATIC);
    };
    const KeyedOrder keyed = strcmp(order, SONG_TITLE_ORDER) == 0 ? title_order(column, name)
                                                                  : album_order(name);
    return run_page(sql, items, limit, offset, n, bind, read_song, free_link_song_items, 0, &keyed,
                    k_song_head);
}

/* One row per distinct value of a tag, NULL included (its code sorts it
 * last), by the tag's sort code and then by the name. The group summary
 * holds exactly these rows with their song counts and their places, so a
 * page there starts at its first row (or, while groups change, skips a
 * few rows per group before it); without the summary SONG is grouped by
 * (code, name): the code is a function of the name, so that gives the same
 * groups as the name alone, in page order along the (code, name) index. */
int group_page(const char *column, int kind, link_group_item_t *items, int limit, int offset,
               int *n)
{
    std::string c = column, k = std::to_string(kind);
    std::string sql =
        song_groups_ordered(kind)
            ? "SELECT SONGS, NAME FROM SONG_GROUP_SUMMARY WHERE KIND = " + k +
                  " AND POS >= ?2 ORDER BY POS LIMIT ?1"
        : song_groups_ready()
            ? "SELECT SONGS, NAME FROM SONG_GROUP_SUMMARY WHERE KIND = " + k +
                  " ORDER BY CODE, NAME LIMIT ?1 OFFSET ?2"
            : "SELECT COUNT(*), " + c + " FROM SONG GROUP BY " + c + "_CODE, " + c +
                  " HAVING COUNT(*) > 0 ORDER BY " + c + "_CODE, " + c + " LIMIT ?1 OFFSET ?2";
    return run_page(sql, items, limit, offset, n, no_bind, read_group, free_link_group_items);
}

/* Entries of a list table (queue or favourites) joined with the library
 * row of their file. The page is cut from the entries' IDs first, so that
 * one entry gives one item however many songs share its file, and so that
 * a deep page skips IDs (on the list's narrow ID index when it has one)
 * rather than looking up the file of every entry before it. Of several
 * songs in one file the one with the entry's track number is shown, else
 * the last stored (the one the library's path lookup names). */
std::string entry_page_sql(const std::string &table, const char *direction, const char *after = nullptr)
{
    return "SELECT CASE WHEN S.ID IS NULL THEN E.ID + ?3 ELSE S.ID END, "
           "CASE WHEN S.ID IS NULL THEN COALESCE(E.TITLE, E.NAME) ELSE COALESCE(S.TITLE, S.NAME) "
           "END, CASE WHEN S.ID IS NULL THEN E.ARTIST ELSE S.ARTIST END "
           "FROM (SELECT ID FROM " +
           table + (after ? std::string(" WHERE ") + after : std::string()) + " ORDER BY ID " +
           direction + " LIMIT ?1 OFFSET ?2) AS P JOIN " + table +
           " AS E ON E.ID = P.ID "
           "LEFT JOIN SONG AS S ON S.ID = COALESCE("
           "(SELECT max(ID) FROM SONG WHERE PATH = E.PATH AND TRACK = E.TRACK), "
           "(SELECT max(ID) FROM SONG WHERE PATH = E.PATH)) "
           "ORDER BY E.ID " +
           direction;
}

/* A page of a list table's entries (queue or favourites), from a keyed
 * start on the entries' IDs when it is deep. */
template <typename Item, typename Read>
int entry_page(const std::string &table, bool newest_first, sqlite3_int64 id_offset, Item *items,
               int limit, int offset, int *n, Read read, void (*release)(Item *, int))
{
    const char *direction = newest_first ? "DESC" : "ASC";
    KeyedOrder keyed;
    keyed.from_where = "FROM " + table + " WHERE 1";
    keyed.keys = "ID";
    keyed.after = newest_first ? "ID <= ?4" : "ID >= ?4";
    keyed.order = std::string("ORDER BY ID ") + direction;
    keyed.key_count = 1;
    return run_page(
        entry_page_sql(table, direction), items, limit, offset, n,
        [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 3, id_offset); }, read, release, 0, &keyed,
        entry_page_sql(table, direction, keyed.after.c_str()));
}

} // namespace

int linker_get_all_song(link_song_item_t *items, int limit, int offset, int *n)
{
    std::string sql = "SELECT ID, " SONG_TITLE_OR_NAME ", ARTIST FROM SONG " SONG_TITLE_ORDER
                      " LIMIT ?1 OFFSET ?2";
    const KeyedOrder keyed = title_order(nullptr, nullptr);
    return run_page(sql, items, limit, offset, n, no_bind, read_song, free_link_song_items, 0, &keyed,
                    k_song_head);
}

int linker_get_artist(link_group_item_t *items, int limit, int offset, int *n)
{
    return group_page("ARTIST", SONG_GROUP_ARTIST, items, limit, offset, n);
}

int linker_get_album(link_group_item_t *items, int limit, int offset, int *n)
{
    return group_page("ALBUM", SONG_GROUP_ALBUM, items, limit, offset, n);
}

int linker_get_style(link_group_item_t *items, int limit, int offset, int *n)
{
    return group_page("GENRE", SONG_GROUP_GENRE, items, limit, offset, n);
}

int linker_get_song_by_artist(link_song_item_t *items, int limit, int offset, int *n,
                              const char *artist)
{
    return song_page_by("ARTIST", artist, SONG_TITLE_ORDER, items, limit, offset, n);
}

int linker_get_song_by_album(link_song_item_t *items, int limit, int offset, int *n,
                             const char *album)
{
    return song_page_by("ALBUM", album, SONG_ALBUM_ORDER, items, limit, offset, n);
}

int linker_get_song_by_style(link_song_item_t *items, int limit, int offset, int *n,
                             const char *genre)
{
    return song_page_by("GENRE", genre, SONG_TITLE_ORDER, items, limit, offset, n);
}

int linker_get_play_list_song(link_queue_item_t *items, int limit, int offset, int *n, int list,
                              int id_offset)
{
    if (list != 1 && list != 2)
        list = LIST_NOW_PLAYING;
    return entry_page(
        list_song_table_name(list), false, id_offset, items, limit, offset, n,
        [](sqlite3_stmt *s, link_queue_item_t &item) {
            item.song_id = sqlite3_column_int(s, 0);
            item.flag = item.song_id;
            item.title = db_column_text_copy(s, 1);
            item.artist = db_column_text_copy(s, 2);
        },
        free_link_queue_items);
}

int linker_get_song_by_my_love(link_playlist_song_item_t *items, int limit, int offset, int *n)
{
    return entry_page(
        "MY_LOVE", true, LINK_ID_OFFSET_MY_LOVE, items, limit, offset, n,
        [](sqlite3_stmt *s, link_playlist_song_item_t &item) {
            item = link_playlist_song_item_t{};
            item.id = sqlite3_column_int(s, 0);
            item.song_id = item.id;
            item.title = db_column_text_copy(s, 1);
            item.artist = db_column_text_copy(s, 2);
        },
        free_link_playlist_song_items);
}

int linker_get_song_by_custom_playlist(link_playlist_song_item_t *items, int limit, int offset,
                                       int playlist, int *n)
{
    const std::string head = "SELECT ID, PATH, " SONG_TITLE_OR_NAME ", ARTIST, TRACK, IS_CUE, IS_ISO ";
    std::string sql = head + "FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ?3 "
                             "ORDER BY ADD_TIME DESC, ID DESC LIMIT ?1 OFFSET ?2";
    KeyedOrder keyed;
    keyed.from_where = "FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ?3";
    keyed.keys = "ADD_TIME, ID";
    keyed.after = "ADD_TIME <= ?4 AND (ADD_TIME < ?4 OR ID <= ?5)";
    keyed.tie = "ADD_TIME = ?4 AND ID <= ?5";
    keyed.tie_order = "ORDER BY ID DESC";
    keyed.past = "ADD_TIME < ?4";
    keyed.order = "ORDER BY ADD_TIME DESC, ID DESC";
    keyed.key_count = 2;
    keyed.number = playlist;
    keyed.has_number = true;
    keyed.null_key_rows =
        "SELECT 1 FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ?3 AND ADD_TIME IS NULL LIMIT 1";
    return run_page(
        sql, items, limit, offset, n, [&](sqlite3_stmt *s) { sqlite3_bind_int(s, 3, playlist); },
        [](sqlite3_stmt *s, link_playlist_song_item_t &item) {
            item.id = sqlite3_column_int(s, 0);
            item.song_id = item.id;
            item.path = db_column_text_copy(s, 1);
            item.title = db_column_text_copy(s, 2);
            item.artist = db_column_text_copy(s, 3);
            item.track = sqlite3_column_int(s, 4);
            item.is_cue = sqlite3_column_int(s, 5);
            item.is_sacd = sqlite3_column_int(s, 6);
        },
        free_link_playlist_song_items, -1, &keyed, head);
}

void link_pages_anchor_step(int rows)
{
    g_anchor_step = rows;
}

int linker_get_song_name_artist_by_id(link_song_item_t *items, int n)
{
    if (!items || n <= 0)
        return 0;
    DbTransaction tx(DB_SONG);
    SqliteStmt stmt = db_prepare(DB_SONG, "SELECT NAME, ARTIST FROM SONG WHERE ID = ?1");
    if (!stmt) {
        log_error("Prepare SQL failed: %s", db_errmsg(DB_SONG));
        return 0;
    }
    for (int i = 0; i < n; i++) {
        link_song_item_t &item = items[i];
        free_and_null(&item.title);
        free_and_null(&item.artist);
        sqlite3_bind_int(stmt.get(), 1, item.id);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            item.title = db_column_text_copy(stmt.get(), 0);
            item.artist = db_column_text_copy(stmt.get(), 1);
        }
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    tx.commit();
    return 0;
}

void free_link_song_items(link_song_item_t *items, int n)
{
    for (int i = 0; items && i < n; i++) {
        free_and_null(&items[i].title);
        free_and_null(&items[i].artist);
    }
}

void free_link_group_items(link_group_item_t *items, int n)
{
    for (int i = 0; items && i < n; i++)
        free_and_null(&items[i].name);
}

void free_link_queue_items(link_queue_item_t *items, int n)
{
    for (int i = 0; items && i < n; i++) {
        free_and_null(&items[i].title);
        free_and_null(&items[i].artist);
    }
}

void free_link_playlist_song_items(link_playlist_song_item_t *items, int n)
{
    for (int i = 0; items && i < n; i++) {
        free_and_null(&items[i].path);
        free_and_null(&items[i].title);
        free_and_null(&items[i].artist);
    }
}
