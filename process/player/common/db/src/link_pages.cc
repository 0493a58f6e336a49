/*
 * link_pages.cc - the page queries of the phone's library browser: one
 * LIMIT/OFFSET query per page, its rows copied into the caller's items so
 * that the statement is finalized before the JSON is built.
 */
#include "link_pages.h"

#include <cstring>
#include <string>

#include "db_internal.h"
#include "table_list_song.h"
#include "util.h"

namespace {

/* Runs one page query: bind() sets its parameters, read() fills one item
 * from the current row. A failure part-way releases what was written, so
 * the caller sees no items. Returns 0, or failed_prepare when the
 * statement does not prepare. */
template <typename Item, typename Bind, typename Read>
int run_page(const std::string &sql, Item *items, int limit, int *n, Bind bind, Read read,
             void (*release)(Item *, int), int failed_prepare = 0)
{
    if (n)
        *n = 0;
    if (!items || !n || limit <= 0)
        return 0;
    /* One statement: its own read of the last committed library, on the
     * connection that never waits for the scanner's batches. */
    SongRead read_db;
    sqlite3_stmt *raw = nullptr;
    if (!read_db.db() || sqlite3_prepare_v2(read_db.db(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        log_error("Prepare SQL failed: %s", read_db.db() ? sqlite3_errmsg(read_db.db()) : "no database");
        log_error("sql: %s", sql.c_str());
        sqlite3_finalize(raw);
        return failed_prepare;
    }
    SqliteStmt stmt(raw);
    bind(stmt.get());
    int count = 0;
    int rc = SQLITE_DONE;
    while (count < limit && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        read(stmt.get(), items[count]);
        count++;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        log_error("page query failed: %s", sqlite3_errmsg(read_db.db()));
        release(items, count);
        /* A table that went since this connection last read the schema
         * fails here rather than at the prepare: it did not prepare. */
        return rc == SQLITE_ERROR ? failed_prepare : 0;
    }
    stmt.reset();
    *n = count;
    return 0;
}

void bind_page(sqlite3_stmt *stmt, int limit, int offset)
{
    sqlite3_bind_int(stmt, 1, limit);
    sqlite3_bind_int(stmt, 2, offset < 0 ? 0 : offset);
}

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

/* Songs of SONG whose column equals name (IS NULL for a null name). */
int song_page_by(const char *column, const char *name, const char *order, link_song_item_t *items,
                 int limit, int offset, int *n)
{
    std::string sql = std::string("SELECT ID, " SONG_TITLE_OR_NAME ", ARTIST FROM SONG WHERE ") +
                      column + (name ? " = ?3 " : " IS NULL ") + order + " LIMIT ?1 OFFSET ?2";
    return run_page(
        sql, items, limit, n,
        [&](sqlite3_stmt *s) {
            bind_page(s, limit, offset);
            if (name)
                sqlite3_bind_text(s, 3, name, -1, SQLITE_STATIC);
        },
        read_song, free_link_song_items);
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
    return run_page(
        sql, items, limit, n, [&](sqlite3_stmt *s) { bind_page(s, limit, offset); }, read_group,
        free_link_group_items);
}

/* Entries of a list table (queue or favourites) joined with the library
 * row of their file. The page is cut from the entries' IDs first, so that
 * one entry gives one item however many songs share its file, and so that
 * a deep page skips IDs (on the list's narrow ID index when it has one)
 * rather than looking up the file of every entry before it. Of several
 * songs in one file the one with the entry's track number is shown, else
 * the last stored (the one the library's path lookup names). */
std::string entry_page_sql(const std::string &table, const char *direction)
{
    return "SELECT CASE WHEN S.ID IS NULL THEN E.ID + ?3 ELSE S.ID END, "
           "CASE WHEN S.ID IS NULL THEN COALESCE(E.TITLE, E.NAME) ELSE COALESCE(S.TITLE, S.NAME) "
           "END, CASE WHEN S.ID IS NULL THEN E.ARTIST ELSE S.ARTIST END "
           "FROM (SELECT ID FROM " +
           table + " ORDER BY ID " + direction + " LIMIT ?1 OFFSET ?2) AS P JOIN " + table +
           " AS E ON E.ID = P.ID "
           "LEFT JOIN SONG AS S ON S.ID = COALESCE("
           "(SELECT max(ID) FROM SONG WHERE PATH = E.PATH AND TRACK = E.TRACK), "
           "(SELECT max(ID) FROM SONG WHERE PATH = E.PATH)) "
           "ORDER BY E.ID " +
           direction;
}

} // namespace

int linker_get_all_song(link_song_item_t *items, int limit, int offset, int *n)
{
    std::string sql = "SELECT ID, " SONG_TITLE_OR_NAME ", ARTIST FROM SONG " SONG_TITLE_ORDER
                      " LIMIT ?1 OFFSET ?2";
    return run_page(
        sql, items, limit, n, [&](sqlite3_stmt *s) { bind_page(s, limit, offset); }, read_song,
        free_link_song_items);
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
    std::string sql = entry_page_sql(list_song_table_name(list), "ASC");
    return run_page(
        sql, items, limit, n,
        [&](sqlite3_stmt *s) {
            bind_page(s, limit, offset);
            sqlite3_bind_int64(s, 3, id_offset);
        },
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
    std::string sql = entry_page_sql("MY_LOVE", "DESC");
    return run_page(
        sql, items, limit, n,
        [&](sqlite3_stmt *s) {
            bind_page(s, limit, offset);
            sqlite3_bind_int64(s, 3, LINK_ID_OFFSET_MY_LOVE);
        },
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
    std::string sql = "SELECT ID, PATH, " SONG_TITLE_OR_NAME ", ARTIST, TRACK, IS_CUE, IS_ISO "
                      "FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ?3 "
                      "ORDER BY ADD_TIME DESC, ID DESC LIMIT ?1 OFFSET ?2";
    return run_page(
        sql, items, limit, n,
        [&](sqlite3_stmt *s) {
            bind_page(s, limit, offset);
            sqlite3_bind_int(s, 3, playlist);
        },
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
        free_link_playlist_song_items, -1);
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
