/*
 * table_my_love.cc - the favourites table: creation, the favourite toggle's
 * add and remove, and the counts of the favourites page.
 */
#include "table_my_love.h"

#include "db_internal.h"
#include "sort_code.h"
#include "util.h"

namespace {

// Used only by the existence check and the name accessor. The SQL strings below spell MY_LOVE out
// themselves, so a rename has to touch each of them as well.
const char k_table[] = "MY_LOVE";

// UNIQUE(PATH, TRACK) rather than UNIQUE(PATH) lets several tracks share one path. Two rows clash
// only when path and track are both non-NULL and equal.
const char k_create[] =
    "CREATE TABLE MY_LOVE (ID INTEGER PRIMARY KEY autoincrement, PATH TEXT, NAME TEXT, TITLE "
    "TEXT, ALBUM TEXT, ARTIST TEXT,GENRE TEXT, DISC INT, TRACK INT, IS_CUE INT, IS_ISO INT, "
    "IS_DSD INT, OFFSET BIGINT, DURATION BIGINT, NAME_CODE INT,TITLE_CODE INT, ALBUM_CODE INT, "
    "ARTIST_CODE INT, GENRE_CODE INT, ADD_TIME INT8, SAMPLE_RATE INT, BIT_PER_SAMPLE "
    "INT,CHANNELS INT, BIT_RATE INT, SONG_MIMETYPE TEXT, SONG_PRODUCTION_YEAR TEXT, IS_SELECT "
    "INT,UNIQUE(PATH, TRACK))";

// OR IGNORE turns a clash on (PATH, TRACK) into a step that completes without storing a row. The
// column and value macros are the ones SONG's insert uses, so bind_media_record() can fill either
// statement.
const char k_insert[] =
    "INSERT OR IGNORE INTO MY_LOVE (" MEDIA_RECORD_COLUMNS ") VALUES(" MEDIA_RECORD_VALUES ");";

} // namespace

const char *my_love_table_name(void)
{
    return k_table;
}

// The lock spans both the test and the CREATE, so no other holder of it can create the table in
// between. An existing table counts as success; a failed CREATE returns the SQLite code.
int create_my_love_table(void)
{
    auto guard = db_lock();
    if (db_table_exists(k_table, DB_SONG)) {
        log_info("table MY_LOVE is exist");
        return 0;
    }
    int rc = exec_sql(k_create, DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log_error("create song table failed");
        return rc;
    }
    return 0;
}

void drop_table_my_love(void)
{
    exec_sql("DROP TABLE MY_LOVE", DB_SONG, nullptr, nullptr);
}

// Empties the table but keeps it. With AUTOINCREMENT the ID counter survives the DELETE, so new
// favourites do not reuse old ids; dropping the table would restart it.
int clear_my_love_table(void)
{
    int rc = exec_sql("DELETE FROM MY_LOVE", DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log_error("SQL error: %s", db_errmsg(DB_SONG));
        return rc;
    }
    log_info("Table MY_LOVE cleared successfully");
    return 0;
}

// Returns the number of rows with the path, not a flag: a path stored with 12 tracks gives 12.
// Failure gives -1, so test for > 0 rather than for non-zero.
int check_is_in_my_love_table(const char *path)
{
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, "SELECT ID FROM MY_LOVE WHERE PATH = ?");
    if (!stmt) {
        log_error("Failed to prepare query: %s", db_errmsg(DB_SONG));
        return -1;
    }
    if (bind_text_or_null(stmt.get(), 1, path) != SQLITE_OK) {
        log_error("Failed to bind parameter: %s", db_errmsg(DB_SONG));
        return -1;
    }
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        rows++;
    // The loop also ends on an error, and only SQLITE_DONE proves that the count is complete.
    if (rc != SQLITE_DONE) {
        log_error("Failed to execute query: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return rows;
}

int add_my_love(decoder_info_t *records, int n)
{
    if (!records || n <= 0)
        return 0;
    int count = insert_media_records(k_insert, records, n, nullptr, "favourite insert");
    log_debug("insert music num %d", count);
    return count;
}

int insert_in_my_love_table_by_path(const char *path)
{
    if (!path) {
        log_error("file_path is NULL");
        return -1;
    }
    log_debug("inset mylove path: %s", path);
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(DB_SONG, "INSERT INTO MY_LOVE (PATH) VALUES (?)", &rc);
    if (!stmt)
        return rc;
    sqlite3_bind_text(stmt.get(), 1, path, -1, SQLITE_STATIC);
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE)
        return 1;
    // The low byte of an extended result code is its primary code: 2067 (a unique violation) &
    // 0xff is 19, SQLITE_CONSTRAINT.
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
        return 0;
    return rc;
}

// Matches on the path alone, so all tracks stored under it go together. Deleting nothing still
// ends in SQLITE_DONE and returns 0.
int delete_from_my_love_table(const char *path)
{
    log_debug("delete mylove path: %s", path ? path : "");
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, "DELETE FROM MY_LOVE WHERE PATH = ?");
    if (!stmt) {
        log_error("Failed to prepare delete statement: %s", db_errmsg(DB_SONG));
        return -1;
    }
    if (bind_text_or_null(stmt.get(), 1, path) != SQLITE_OK) {
        log_error("Failed to bind parameter: %s", db_errmsg(DB_SONG));
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        log_error("Failed to delete record: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return 0;
}

int get_list_my_love_count(void)
{
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, "SELECT COUNT(*) FROM MY_LOVE");
    if (!stmt) {
        log_error("Failed to prepare SQL statement: %s", db_errmsg(DB_SONG));
        return -1;
    }
    // An aggregate without GROUP BY yields one row even for an empty table, so anything but
    // SQLITE_ROW is a failure.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        log_error("Failed to execute query: %s", db_errmsg(DB_SONG));
        return -1;
    }
    return sqlite3_column_int(stmt.get(), 0);
}
