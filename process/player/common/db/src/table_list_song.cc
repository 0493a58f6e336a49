/*
 * table_list_song.cc - the list tables LIST_SONG_<n> and the registry
 * PLAY_LIST: creation, deletion, counts, the lookups of the sequencer and
 * the control server, and the random order's inserts.
 *
 * List numbers and IDs are the callers' integers and are formatted into
 * the statements; paths and names are always bound.
 */
#include "table_list_song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_internal.h"
#include "util.h"

namespace {

// Manages one table per play list, LIST_SONG_<n>, plus the registry PLAY_LIST that records list
// numbers and names. The two are handled separately: adding or deleting a registry entry neither
// creates nor drops the song table. Lookups write the list number into the statement through
// format and run it through query_int or read_ids, which take the lock or a transaction
// themselves. Many lookups answer 0 for a missing row as well as for a failure, which works
// because autoincrement IDs start at 1.
const char k_playlist_table[] = "PLAY_LIST";

/* A statement text with the caller's integers written in. */
std::string format(const char *fmt, int a, int b = 0, int c = 0)
{
    // The first call only measures the text, so no fixed buffer limits the statement. The second
    // needs size() + 1 because snprintf also writes the terminating zero, onto the one the string
    // already has. Arguments beyond the placeholders in the text are ignored.
    int len = snprintf(nullptr, 0, fmt, a, b, c);
    std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, a, b, c);
    return out;
}

/* A one-row integer query under the lock, logging nothing. True when it ran
 * (with a row or without); *out is written only for a non-NULL value. */
bool query_int(const std::string &sql, int64_t *out)
{
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str());
    if (!stmt)
        return false;
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        // MAX and MIN over an empty table return one row holding NULL. Leaving *out alone then
        // keeps the caller's starting value, 0 in the functions below.
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL)
            *out = sqlite3_column_int64(stmt.get(), 0);
        return true;
    }
    // SQLITE_DONE means that no row matched, which still counts as having run; a failed step gives
    // false.
    return rc == SQLITE_DONE;
}

/* Reads the first integer column of every row into out (at most capacity
 * values) inside one transaction; the number written. */
int read_ids(const std::string &sql, int *out, int capacity)
{
    if (!out || capacity <= 0)
        return 0;
    DbTransaction tx(DB_SONG);
    SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str());
    if (!stmt) {
        log_error("prepare %s failed: %s", sql.c_str(), db_errmsg(DB_SONG));
        return 0;
    }
    int n = 0;
    // Capacity is tested before the step, so no row is fetched without room for it. A failing step
    // ends the loop like the last row does, and the values read so far are returned.
    while (n < capacity && sqlite3_step(stmt.get()) == SQLITE_ROW)
        out[n++] = sqlite3_column_int(stmt.get(), 0);
    // The loop may stop at capacity with rows left. The statement is closed before the commit
    // because an unfinished SELECT would keep its read lock beyond it.
    stmt.reset();
    tx.commit();
    return n;
}

} // namespace

/* ---- list tables ---------------------------------------------------------- */

const char *list_song_table_name(int list)
{
    // Each thread has its own buffer, but the next call on the same thread overwrites it, so copy
    // the name before asking for another. The longest result, with an 11-character number, needs
    // 22 bytes.
    static thread_local char name[32];
    snprintf(name, sizeof name, "LIST_SONG_%d", list);
    return name;
}

int create_playlist_song_table(int list)
{
    // No UNIQUE rule, so a song may stand in a list more than once. An existing table makes the
    // statement fail and the function return -1.
    std::string sql = format(
        "CREATE TABLE LIST_SONG_%d (ID INTEGER PRIMARY KEY autoincrement, LIST_ID INT, POS_ID INT, "
        "PATH TEXT, NAME TEXT, TITLE TEXT, ALBUM TEXT, ARTIST TEXT, GENRE TEXT, DISC INT, TRACK INT, "
        "IS_CUE INT, IS_ISO INT, OFFSET BIGINT, DURATION BIGINT, ADD_TIME INT8, IS_SELECT INT, "
        "SONG_TYPE INT)",
        list);
    auto guard = db_lock();
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK) {
        log_error("create list song table %d failed", list);
        return -1;
    }
    ensure_list_song_index(list);
    return 0;
}

// The table must exist already. IF NOT EXISTS allows calling this on a list that has its indexes;
// the results are not checked, since an index changes only the speed of the queries.
void ensure_list_song_index(int list)
{
    /* The sequencer and folder playback find entries by POS_ID; only the
     * folder, favourite and random lists set it, so that index holds those
     * rows alone and costs the other fills nothing. */
    std::string sql = format("CREATE INDEX IF NOT EXISTS LIST_SONG_%d_POS_IDX ON LIST_SONG_%d(POS_ID) "
                             "WHERE POS_ID IS NOT NULL",
                             list, list);
    exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr);
    /* A queue page counts its offset in ID order: on this narrow index
     * rather than over the table's wide rows. The random order is never
     * paged. */
    if (list != LIST_RANDOM) {
        sql = format("CREATE INDEX IF NOT EXISTS LIST_SONG_%d_ID_IDX ON LIST_SONG_%d(ID)", list, list);
        exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr);
    }
}

// Takes the table's indexes with it, unlike delete_play_list, which only empties the table. The
// result is 0 even when the drop failed, so the log is the only sign of it.
int drop_list_song_table(int list)
{
    std::string sql = format("drop table LIST_SONG_%d", list);
    log_info("play song, do sql: %s", sql.c_str());
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("drop list song table %d failed", list);
    return 0;
}

// The other entries keep their IDs, so IDs may have gaps and are not positions in the list;
// get_idx_in_table_row_num turns one into the other.
int delete_list_song(int list, int id)
{
    std::string sql = format("delete from LIST_SONG_%d where ID = %d", list, id);
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("delete song %d failed", id);
    return 0;
}

// The table and its autoincrement counter survive, so a refilled list goes on with higher IDs
// rather than starting at 1 again. Its first entry has to be found with
// check_min_song_id_by_list_id.
int delete_play_list(int list)
{
    std::string sql = format("delete from LIST_SONG_%d", list);
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK) {
        log_error("delete list failed");
        return -1;
    }
    return 0;
}

int get_list_song_count(int list)
{
    int64_t count = 0;
    if (!query_int(format("SELECT count(*) FROM LIST_SONG_%d", list), &count)) {
        log_error("count list_song_count failed");
        return 0;
    }
    return static_cast<int>(count);
}

// Turns an ID into its 1-based position: with the IDs 3, 7 and 9, ID 7 gives 2. An ID that is not
// in the list gives 0.
int get_idx_in_table_row_num(int list, int id)
{
    int64_t row = 0;
    std::string sql = format(
        "SELECT row_num FROM ( SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS row_num FROM "
        "LIST_SONG_%d ) AS numbered WHERE id = %d",
        list, id);
    if (!query_int(sql, &row))
        log_error("query row number of %d in list %d failed", id, list);
    return static_cast<int>(row);
}

int check_list_song_exist_by_id(int list, int id)
{
    int64_t count = 0;
    // The outcome of the query is not checked because count stays 0 on failure, which reads as not
    // present.
    query_int(format("SELECT count(*) FROM LIST_SONG_%d WHERE ID = %d", list, id), &count);
    return count > 0 ? 1 : 0;
}

// An empty list leaves id at 0, so it is logged and returned just like a failed query.
int check_max_song_id_by_list_id(int list)
{
    int64_t id = 0;
    if (!query_int(format("SELECT MAX(id) FROM LIST_SONG_%d", list), &id) || id == 0)
        log_error("Failed to find max id for list_id %d", list);
    return static_cast<int>(id);
}

int check_min_song_id_by_list_id(int list)
{
    int64_t id = 0;
    if (!query_int(format("SELECT MIN(id) FROM LIST_SONG_%d", list), &id) || id == 0)
        log_error("Failed to find min id for list_id %d", list);
    return static_cast<int>(id);
}

int get_list_song_ids(int list, int *out, int capacity)
{
    return read_ids(format("select ID from LIST_SONG_%d ORDER BY ID", list), out, capacity);
}

// The limit doubles as the capacity of out. A limit of 0 or less returns 0 before any query, so
// SQLite never sees a negative limit, which it would take as unlimited. Limit 50 with offset 100
// gives the 101st to the 150th entry.
int get_list_song_ids_page(int list, int *out, int limit, int offset)
{
    return read_ids(format("select ID from LIST_SONG_%d ORDER BY id limit %d offset %d", list,
                           limit, offset < 0 ? 0 : offset),
                    out, limit);
}

// Finds the entry ID for a POS_ID, the reverse of get_song_id_by_list_idx; 0 means none was found
// or the query failed.
int get_list_song_idx(int list, int pos_id)
{
    /* The last of several entries with the POS_ID, as a walk in ID order
     * would leave it. */
    std::string sql = format(
        "select ID from LIST_SONG_%d where POS_ID = %d ORDER BY ID DESC LIMIT 1", list, pos_id);
    log_debug("sql:%s", sql.c_str());
    int64_t id = 0;
    // query_int takes the lock again inside the transaction and closes its statement before
    // returning, so the commit finds no open read.
    DbTransaction tx(DB_SONG);
    query_int(sql, &id);
    tx.commit();
    return static_cast<int>(id);
}

// Returns the POS_ID stored with an entry. In the random list that is the number
// add_song_to_random_list was given. A missing entry and a NULL POS_ID both come out as 0.
int get_song_id_by_list_idx(int list, int id)
{
    std::string sql = format("select POS_ID from LIST_SONG_%d where ID = %d", list, id);
    log_info("play song, query sql: %s", sql.c_str());
    int64_t pos = 0;
    DbTransaction tx(DB_SONG);
    query_int(sql, &pos);
    tx.commit();
    return static_cast<int>(pos);
}

int get_song_type_by_list_idx(int list, int id)
{
    std::string sql = format("select SONG_TYPE from LIST_SONG_%d where ID = %d", list, id);
    log_info("query sql: %s", sql.c_str());
    int64_t type = 0;
    DbTransaction tx(DB_SONG);
    bool ran = query_int(sql, &type);
    tx.commit();
    // Only a query that could not run gives -1; a missing entry or a NULL type gives 0.
    return ran ? static_cast<int>(type) : -1;
}

int get_song_path_by_list_idx(int list, int id, char *buf, int size)
{
    // Checked before the cast, since a negative size would turn into a huge size_t.
    if (size <= 0)
        return -1;
    std::string sql = format("SELECT PATH FROM LIST_SONG_%d where ID = ?", list);
    return db_query_path(sql.c_str(), id, buf, static_cast<size_t>(size));
}

// The record must be initialised: its six text pointers are freed before they are replaced, so
// each has to be null or heap memory. No matching row also gives SQLITE_OK and leaves the record
// untouched, so presetting the ID lets a caller tell the cases apart.
int get_list_song_msg_by_id(list_song_msg_t *msg, int list, int id)
{
    if (!msg)
        return SQLITE_MISUSE;
    /* Columns by name: the record's layout does not depend on the table's
     * column order. */
    std::string sql = format(
        "select ID, LIST_ID, POS_ID, DISC, TRACK, IS_CUE, IS_ISO, OFFSET, DURATION, ADD_TIME, "
        "PATH, NAME, TITLE, ALBUM, ARTIST, GENRE from LIST_SONG_%d where ID = %d",
        list, id);
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str(), &rc);
    if (!stmt) {
        log_error("query error: %s", sql.c_str());
        return rc;
    }
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE)
        return SQLITE_OK;
    if (rc != SQLITE_ROW) {
        log_error("query error: %s", sql.c_str());
        return rc;
    }
    sqlite3_stmt *s = stmt.get();
    // The order of the pointers is the order of columns 0 to 9 in the SELECT; the six texts follow
    // as columns 10 to 15. The query and both arrays must be changed together.
    int *ints[] = {&msg->id,     &msg->list_id, &msg->pos_id, &msg->disc,     &msg->track,
                   &msg->is_cue, &msg->is_iso,  &msg->offset, &msg->duration, &msg->add_time};
    for (int i = 0; i < 10; i++)
        *ints[i] = sqlite3_column_int(s, i);
    char **texts[] = {&msg->path, &msg->name, &msg->title, &msg->album, &msg->artist, &msg->genre};
    for (int i = 0; i < 6; i++) {
        free_and_null(texts[i]);
        *texts[i] = db_column_text_copy(s, 10 + i);
    }
    return SQLITE_OK;
}

// Frees the record itself as well as its texts, so it must come from the heap and the caller's
// pointer is invalid afterwards.
void free_list_song_msg(list_song_msg_t *msg)
{
    if (!msg)
        return;
    free_and_null(&msg->path);
    free_and_null(&msg->name);
    free_and_null(&msg->title);
    free_and_null(&msg->album);
    free_and_null(&msg->artist);
    free_and_null(&msg->genre);
    free(msg);
}

// Stores a whole random order or nothing. Each row gets the next ID, so the order of ids survives
// as ID order: 12, 5, 9 become the POS_ID values of three rows with rising IDs. Existing rows
// stay, so a new order needs the list emptied first.
int add_song_to_random_list(const int *ids, int n)
{
    if (!ids || n <= 0)
        return 0;
    std::string sql = format("INSERT INTO LIST_SONG_%d (POS_ID) VALUES (?1)", LIST_RANDOM);
    DbTransaction tx(DB_SONG);
    SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str());
    if (!stmt) {
        log_error("%s failed", sql.c_str());
        return -1;
    }
    for (int i = 0; i < n; i++) {
        sqlite3_bind_int(stmt.get(), 1, ids[i]);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            log_error("%s failed: %s", sql.c_str(), db_errmsg(DB_SONG));
            return -1; /* the guard rolls the batch back */
        }
        // A statement that has been stepped must be reset before it accepts a new binding; without
        // this the next bind would fail with SQLITE_MISUSE.
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    // A failed commit is reported as -1 too, so 0 means that the batch was stored.
    return tx.commit() == SQLITE_OK ? 0 : -1;
}

/* ---- the registry --------------------------------------------------------- */

const char *playlist_table_name(void)
{
    return k_playlist_table;
}

int create_playlist_table(void)
{
    if (exec_sql("CREATE TABLE PLAY_LIST (ID INTEGER PRIMARY KEY autoincrement, LIST_ID INT, "
                 "LIST_NAME TEXT)",
                 DB_SONG, nullptr, nullptr) != SQLITE_OK) {
        log_error("create play list table failed");
        return -1;
    }
    return 0;
}

// LIST_ID is not unique in the registry, so adding the same number twice leaves two rows. The name
// is bound and may be null.
int add_playlist(int list, const char *name)
{
    auto guard = db_lock();
    SqliteStmt stmt =
        db_prepare(DB_SONG, "INSERT INTO PLAY_LIST (LIST_ID, LIST_NAME) VALUES (?1, ?2)");
    if (!stmt) {
        log_error("add play list music=%d failed", list);
        return -1;
    }
    sqlite3_bind_int(stmt.get(), 1, list);
    bind_text_or_null(stmt.get(), 2, name);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        log_error("add play list music=%d failed: %s", list, db_errmsg(DB_SONG));
        return -1;
    }
    return 0;
}

// Removes every registry row with the number. The songs in LIST_SONG_<n> stay until
// drop_list_song_table or delete_play_list is called.
int delete_playlist(int list)
{
    std::string sql = format("delete from PLAY_LIST where LIST_ID = %d", list);
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("delete playlist %d failed", list);
    return 0;
}

// Counts registry rows, so a number added twice counts twice. A failed query gives 0, like an
// empty registry.
int get_playlist_count(void)
{
    int64_t count = 0;
    if (!query_int("SELECT count(*) FROM PLAY_LIST", &count))
        log_error("count play list failed");
    return static_cast<int>(count);
}
