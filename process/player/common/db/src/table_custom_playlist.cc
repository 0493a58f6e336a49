/*
 * table_custom_playlist.cc - the custom playlists table: creation, adding
 * and removing songs, counts and the listing of one playlist.
 *
 * The table names a playlist table PLAYLIST_INFO in a foreign key; the
 * connection never enforces foreign keys, so rows need no such playlist.
 */
#include "table_custom_playlist.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "db_internal.h"
#include "sort_code.h"
#include "util.h"

namespace {

// Keeps the songs of all custom playlists in one table, with PLAYLIST_ID telling them apart, so
// nearly every statement here filters on that number. Single-song lookups, removals, counts and
// the listing prepare their statement through prepare_for, while additions hand the whole batch to
// insert_media_records. Functions that prepare their own statement take the lock or a transaction
// first, so that the error message read after a failure belongs to their own call. A failure there
// is -1, which keeps it apart from an empty playlist's 0.
const char k_table[] = "CUSTOM_PLAYLIST";

// The UNIQUE rule lets one file appear several times in a playlist under different track numbers:
// tracks 1 and 2 of one path are two rows, while a second track 2 is dropped by the insert's OR
// IGNORE. Autoincrement never reuses an ID, so a higher ID means a later insert.
const char k_create[] =
    "CREATE TABLE CUSTOM_PLAYLIST (ID INTEGER PRIMARY KEY autoincrement, PLAYLIST_ID INTEGER, "
    "PATH TEXT, NAME TEXT, TITLE TEXT, ALBUM TEXT, ARTIST TEXT, GENRE TEXT, DISC INT, TRACK INT, "
    "IS_CUE INT, IS_ISO INT, IS_DSD INT, OFFSET BIGINT, DURATION BIGINT, NAME_CODE INT, "
    "TITLE_CODE INT, ALBUM_CODE INT, ARTIST_CODE INT, GENRE_CODE INT, ADD_TIME INT8, SAMPLE_RATE "
    "INT, BIT_PER_SAMPLE INT, CHANNELS INT, BIT_RATE INT, SONG_MIMETYPE TEXT, "
    "SONG_PRODUCTION_YEAR TEXT, IS_SELECT INT, FOREIGN KEY(PLAYLIST_ID) REFERENCES "
    "PLAYLIST_INFO(ID) ON DELETE CASCADE, UNIQUE(PLAYLIST_ID, PATH, TRACK))";

/* The playlist's page order (newest first), served from an index rather
 * than by sorting the whole playlist for every page. */
const char k_order_index[] =
    "CREATE INDEX IF NOT EXISTS CUSTOM_PLAYLIST_ORDER_IDX ON CUSTOM_PLAYLIST(PLAYLIST_ID, ADD_TIME)";

/* The media record takes ?1..?25 as in the other song tables; the playlist
 * number is the last parameter. */
const char k_insert[] = "INSERT OR IGNORE INTO CUSTOM_PLAYLIST (" MEDIA_RECORD_COLUMNS
                        ", PLAYLIST_ID) VALUES(" MEDIA_RECORD_VALUES ", ?26)";

/* Prepares a statement with the playlist bound to ?1 and the path (when
 * given) to ?2; null after logging `what` with SQLite's message. */
SqliteStmt prepare_for(const char *sql, int playlist, const char *path, const char *what)
{
    // The caller must already hold the lock. Without a path ?2 stays unbound and counts as NULL,
    // and a comparison with NULL matches no row.
    SqliteStmt stmt = db_prepare(DB_SONG, sql);
    if (!stmt) {
        log_error("%s: %s", what, db_errmsg(DB_SONG));
        return stmt;
    }
    sqlite3_bind_int(stmt.get(), 1, playlist);
    // SQLITE_STATIC means SQLite keeps the pointer instead of copying the text, so the path must
    // stay unchanged until the statement is finished with.
    if (path)
        sqlite3_bind_text(stmt.get(), 2, path, -1, SQLITE_STATIC);
    return stmt;
}

} // namespace

const char *custom_playlist_table_name(void)
{
    return k_table;
}

int create_custom_playlist_table(void)
{
    // Covers the check and the creation together, so that two threads cannot both find the table
    // missing.
    auto guard = db_lock();
    if (db_table_exists(k_table, DB_SONG)) {
        log_info("table CUSTOM_PLAYLIST already exists");
        // A table created before the index was introduced gets it here; IF NOT EXISTS makes
        // repeating this at each start harmless.
        exec_sql(k_order_index, DB_SONG, nullptr, nullptr);
        return 0;
    }
    int rc = exec_sql(k_create, DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log_error("create custom playlist table failed");
        return rc;
    }
    // A missing index only makes the listing slower, so this failure is logged and the creation
    // still counts as successful.
    if (exec_sql(k_order_index, DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("custom playlist order index: %s", db_errmsg(DB_SONG));
    return 0;
}

void drop_custom_playlist_table(void)
{
    if (exec_sql("DROP TABLE CUSTOM_PLAYLIST", DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("drop table CUSTOM_PLAYLIST failed");
}

// A playlist without songs also gives SQLITE_OK, since a DELETE that matches nothing is no error.
// The table and the other playlists stay.
int clear_custom_playlist_table(int playlist)
{
    std::string sql = "DELETE FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = " + std::to_string(playlist);
    int rc = exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK)
        log_error("SQL error: %s", db_errmsg(DB_SONG));
    else
        log_info("Playlist %d cleared successfully", playlist);
    return rc;
}

// Returns how many rows have the path, which can exceed 1 when several tracks share a file.
// Failure is -1, so callers must test for a value above 0 rather than for nonzero.
int check_song_in_custom_playlist(int playlist, const char *path)
{
    auto guard = db_lock();
    SqliteStmt stmt = prepare_for("SELECT ID FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ? AND PATH = ?",
                                  playlist, path, "Failed to prepare query");
    if (!stmt)
        return -1;
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        rows++;
    // The loop ends on any code other than SQLITE_ROW; only SQLITE_DONE means that the count is
    // complete.
    if (rc != SQLITE_DONE) {
        log_error("Failed to execute query: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return rows;
}

int add_song_to_custom_playlist(int playlist, decoder_info_t *records, int n)
{
    if (!records || n <= 0)
        return 0;
    // The playlist number travels by pointer as the extra value for ?26, after the 25 values of
    // each media record.
    int count = insert_media_records(k_insert, records, n, &playlist, "custom playlist insert");
    log_debug("Inserted %d songs into playlist %d", count, playlist);
    return count;
}

// Removes every track stored under the path, not just one row. A path that is not in the playlist
// also gives 0.
int delete_song_from_custom_playlist(int playlist, const char *path)
{
    auto guard = db_lock();
    SqliteStmt stmt = prepare_for("DELETE FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ? AND PATH = ?",
                                  playlist, path, "Failed to prepare delete statement");
    if (!stmt)
        return -1;
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        log_error("Failed to delete record: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return 0;
}

int get_custom_playlist_count(int playlist)
{
    auto guard = db_lock();
    SqliteStmt stmt = prepare_for("SELECT COUNT(*) FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ?",
                                  playlist, nullptr, "Failed to prepare SQL statement");
    if (!stmt)
        return -1;
    // COUNT(*) yields one row even for an empty playlist, so anything but a row is a failure.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        log_error("Failed to execute query: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return sqlite3_column_int(stmt.get(), 0);
}

// On success the caller owns the array and the path, title and artist strings of each item, and
// must free them. An empty playlist returns 0 with *out null; on failure *out stays null as well.
int get_all_songs_from_custom_playlist(int playlist, link_playlist_song_item_t **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    // Declared before the statement, so on an early return the statement is destroyed first and
    // the transaction is rolled back after it.
    DbTransaction tx(DB_SONG);
    SqliteStmt stmt = prepare_for(
        "SELECT PATH, NAME, TITLE, ALBUM, ARTIST, GENRE, DISC, TRACK, IS_CUE, IS_ISO, IS_DSD, "
        "DURATION FROM CUSTOM_PLAYLIST WHERE PLAYLIST_ID = ? ORDER BY ADD_TIME DESC, ID DESC",
        playlist, nullptr, "Failed to prepare SQL statement");
    if (!stmt)
        return -1;

    link_playlist_song_item_t *items = nullptr;
    int capacity = 0, count = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (count == capacity) {
            // Capacity starts at 100 and doubles: 250 songs take three allocations, for 100, 200
            // and 400 items.
            int grown = capacity ? capacity * 2 : 100;
            void *bigger = realloc(items, sizeof *items * static_cast<size_t>(grown));
            // A failed realloc leaves the old block valid, so items keeps its pointer. Setting rc
            // to SQLITE_NOMEM sends control into the cleanup below, which frees what was read so
            // far.
            if (!bigger) {
                log_error("no memory for %d songs of playlist %d", grown, playlist);
                rc = SQLITE_NOMEM;
                break;
            }
            items = static_cast<link_playlist_song_item_t *>(bigger);
            capacity = grown;
        }
        link_playlist_song_item_t &item = items[count++];
        item = link_playlist_song_item_t{};
        // The numbers are positions in the SELECT list above: 0 is PATH, 1 NAME, 4 ARTIST, 7 TRACK
        // and 8 IS_CUE. Inserting a column there shifts them.
        item.path = db_column_text_copy(stmt.get(), 0);
        item.title = db_column_text_copy(stmt.get(), 1);
        item.artist = db_column_text_copy(stmt.get(), 4);
        item.track = sqlite3_column_int(stmt.get(), 7);
        item.is_cue = sqlite3_column_int(stmt.get(), 8);
    }
    if (rc != SQLITE_DONE) {
        log_error("Failed to execute query: %s", db_errmsg(DB_SONG));
        for (int i = 0; i < count; i++) {
            free_and_null(&items[i].path);
            free_and_null(&items[i].title);
            free_and_null(&items[i].artist);
        }
        free(items);
        return -1;
    }
    stmt.reset();
    tx.commit();
    *out = items;
    return count;
}
