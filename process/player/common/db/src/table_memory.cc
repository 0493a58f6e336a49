/*
 * table_memory.cc - the resume point table: its one row is rewritten when a
 * local track starts and its position moved every second while it plays.
 */
#include "table_memory.h"

#include <cstdio>

#include "db_internal.h"
#include "util.h"

namespace {

const char k_table[] = "MEMORY_PLAY";
const int k_row = 1;

int update(const char *sql)
{
    if (exec_sql(sql, DB_SONG, nullptr, nullptr) != SQLITE_OK) {
        log_error("update song table failed");
        return -1;
    }
    return 0;
}

} // namespace

const char *memory_table_name(void)
{
    return k_table;
}

int create_table_memory(void)
{
    auto guard = db_lock();
    if (!db_table_exists(k_table, DB_SONG)) {
        /* Table and row in one transaction: a table without its row would
         * take every later update without storing anything. */
        DbTransaction tx(DB_SONG);
        if (exec_sql("CREATE TABLE MEMORY_PLAY (ID INTEGER PRIMARY KEY autoincrement, MUSIC_ID "
                     "INT, IS_PLAYING INT, POSITION INT, IS_CUE INT, IS_ISO INT)",
                     DB_SONG, nullptr, nullptr) != SQLITE_OK) {
            log_error("create song table failed");
            return -1;
        }
        if (exec_sql("INSERT INTO MEMORY_PLAY (MUSIC_ID) VALUES (0)", DB_SONG, nullptr, nullptr) !=
            SQLITE_OK) {
            log_error("insert memory default failed");
            return -1;
        }
        return tx.commit() == SQLITE_OK ? 0 : -1;
    }
    /* A table left without its row by an earlier firmware gets it back. */
    int64_t rows = 0;
    if (db_query_int(DB_SONG, "SELECT count(*) FROM MEMORY_PLAY WHERE ID = 1", &rows) !=
        SQLITE_OK)
        return -1;
    if (rows == 0 && exec_sql("INSERT INTO MEMORY_PLAY (ID, MUSIC_ID) VALUES (1, 0)", DB_SONG,
                              nullptr, nullptr) != SQLITE_OK) {
        log_error("insert memory default failed");
        return -1;
    }
    return 0;
}

void drop_table_memory(void)
{
    exec_sql("DROP TABLE MEMORY_PLAY", DB_SONG, nullptr, nullptr);
}

int update_memory_song(int music_id, int position_ms, int is_cue, int is_iso)
{
    char sql[192];
    snprintf(sql, sizeof sql,
             "UPDATE MEMORY_PLAY SET MUSIC_ID=%d, IS_PLAYING=%d, POSITION=%d, IS_CUE=%d, "
             "IS_ISO=%d WHERE ID=%d",
             music_id, 1, position_ms, is_cue, is_iso, k_row);
    return update(sql);
}

int update_memory_song_pos(int position_ms)
{
    char sql[96];
    snprintf(sql, sizeof sql, "UPDATE MEMORY_PLAY SET POSITION=%d WHERE ID=%d", position_ms, k_row);
    return update(sql);
}

int get_memory_song(int *music_id, int *position_ms)
{
    auto guard = db_lock();
    char sql[96];
    snprintf(sql, sizeof sql, "select MUSIC_ID,POSITION from MEMORY_PLAY where ID = %d", k_row);
    SqliteStmt stmt = db_prepare(DB_SONG, sql);
    if (!stmt)
        return 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        if (music_id)
            *music_id = sqlite3_column_int(stmt.get(), 0);
        if (position_ms)
            *position_ms = sqlite3_column_int(stmt.get(), 1);
    }
    return 0;
}
