/*
 * song_groups.cc - the per-group summary of the library: one row per
 * artist, album and genre with its sort code, name and number of songs,
 * so that the group pages and their counts read a few rows instead of
 * grouping every song before the page.
 *
 * The summary is derived data kept beside SONG in song.db: triggers on
 * SONG keep it in step with every insert, delete and change of a tag,
 * whoever makes them, and it is rebuilt from SONG whenever it or one of
 * its triggers is missing (a library written before it existed, a SONG
 * dropped and made again). When it cannot be built (a read-only or full
 * disk) the pages group SONG itself: slower, never different.
 */
#include <atomic>
#include <string>

#include "db_internal.h"
#include "util.h"

namespace {

/* The group kinds, as stored in KIND, with their SONG columns. */
struct GroupKind {
    int kind;
    const char *name;
    const char *code;
};
const GroupKind k_kinds[] = {{SONG_GROUP_ARTIST, "ARTIST", "ARTIST_CODE"},
                             {SONG_GROUP_ALBUM, "ALBUM", "ALBUM_CODE"},
                             {SONG_GROUP_GENRE, "GENRE", "GENRE_CODE"}};

/* POS is the group's place in page order within its kind, valid while
 * the kind's ORDERED flag in SONG_GROUP_ORDER is 1: a page then starts at
 * its row directly. A group that comes or goes clears the flag (counts
 * changing within a group keep it); the next page renumbers the kind. */
const char *const k_create[] = {
    /* CODE_KEY and NAME_KEY are CODE and NAME with NULL as an empty blob
     * (never equal to a number or a text), so that a missing value is one
     * group of the unique key as it is of SONG's GROUP BY. */
    "CREATE TABLE IF NOT EXISTS SONG_GROUP_SUMMARY (KIND INT NOT NULL, CODE INT, NAME TEXT, "
    "CODE_KEY NOT NULL, NAME_KEY NOT NULL, SONGS INT NOT NULL, POS INT)",
    "CREATE UNIQUE INDEX IF NOT EXISTS SONG_GROUP_SUMMARY_IDX ON "
    "SONG_GROUP_SUMMARY(KIND, CODE_KEY, NAME_KEY)",
    "CREATE INDEX IF NOT EXISTS SONG_GROUP_SUMMARY_POS_IDX ON SONG_GROUP_SUMMARY(KIND, POS)",
    "CREATE TABLE IF NOT EXISTS SONG_GROUP_ORDER (KIND INT PRIMARY KEY, ORDERED INT NOT NULL)",
};
const char *const k_triggers[] = {"SONG_GROUP_SUMMARY_INSERT", "SONG_GROUP_SUMMARY_DELETE",
                                  "SONG_GROUP_SUMMARY_UPDATE", "SONG_GROUP_ORDER_NEW",
                                  "SONG_GROUP_ORDER_GONE"};

std::atomic<bool> g_ready{false};

/* The key of a song's group of one kind, for a trigger whose row is
 * `row` ("new" or "old"). */
std::string group_match(const GroupKind &k, const char *row)
{
    return std::string("KIND = ") + std::to_string(k.kind) + " AND CODE_KEY = COALESCE(" + row +
           "." + k.code + ", x'') AND NAME_KEY = COALESCE(" + row + "." + k.name + ", x'')";
}

/* The statements that count a song into (or out of) its group. */
std::string count_in(const GroupKind &k, const char *row)
{
    std::string code = std::string(row) + "." + k.code, name = std::string(row) + "." + k.name;
    return "INSERT INTO SONG_GROUP_SUMMARY (KIND, CODE, NAME, CODE_KEY, NAME_KEY, SONGS) VALUES (" +
           std::to_string(k.kind) + ", " + code + ", " + name + ", COALESCE(" + code +
           ", x''), COALESCE(" + name + ", x''), 1) ON CONFLICT (KIND, CODE_KEY, NAME_KEY) "
           "DO UPDATE SET SONGS = SONGS + 1; ";
}

std::string count_out(const GroupKind &k, const char *row)
{
    std::string match = group_match(k, row);
    return "UPDATE SONG_GROUP_SUMMARY SET SONGS = SONGS - 1 WHERE " + match + "; " +
           "DELETE FROM SONG_GROUP_SUMMARY WHERE " + match + " AND SONGS <= 0; ";
}

std::string trigger_sql(int which)
{
    if (which >= 3) {
        const char *event = which == 3 ? "AFTER INSERT ON SONG_GROUP_SUMMARY"
                                       : "AFTER DELETE ON SONG_GROUP_SUMMARY";
        const char *row = which == 3 ? "new" : "old";
        return std::string("CREATE TRIGGER IF NOT EXISTS ") + k_triggers[which] + " " + event +
               " BEGIN UPDATE SONG_GROUP_ORDER SET ORDERED = 0 WHERE KIND = " + row + ".KIND; END";
    }
    std::string body;
    for (const GroupKind &k : k_kinds) {
        if (which != 0)
            body += count_out(k, "old");
        if (which != 1)
            body += count_in(k, "new");
    }
    const char *event = which == 0   ? "AFTER INSERT ON SONG"
                        : which == 1 ? "AFTER DELETE ON SONG"
                                     : "AFTER UPDATE OF ARTIST, ARTIST_CODE, ALBUM, ALBUM_CODE, "
                                       "GENRE, GENRE_CODE ON SONG";
    return std::string("CREATE TRIGGER IF NOT EXISTS ") + k_triggers[which] + " " + event +
           " BEGIN " + body + "END";
}

bool exec_ok(const std::string &sql)
{
    return exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) == SQLITE_OK;
}

bool triggers_in_place()
{
    for (const char *name : k_triggers) {
        int64_t n = 0;
        if (db_query_int(DB_SONG, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                         &n, name) != SQLITE_OK ||
            n != 1)
            return false;
    }
    return true;
}

bool create_triggers()
{
    for (int which = 0; which < 5; which++)
        if (!exec_ok(trigger_sql(which)))
            return false;
    return true;
}

void drop_triggers()
{
    for (const char *name : k_triggers)
        exec_ok(std::string("DROP TRIGGER IF EXISTS ") + name);
}

/* The summary made afresh from SONG, with its triggers, in one
 * transaction: all of it or nothing. */
bool rebuild()
{
    DbTransaction tx(DB_SONG);
    bool ok = tx.begin_result() == SQLITE_OK;
    for (const char *sql : k_create)
        ok = ok && exec_ok(sql);
    drop_triggers();
    ok = ok && exec_ok("DELETE FROM SONG_GROUP_SUMMARY") && exec_ok("DELETE FROM SONG_GROUP_ORDER");
    for (const GroupKind &k : k_kinds) {
        std::string c = k.code, n = k.name;
        ok = ok && exec_ok("INSERT INTO SONG_GROUP_SUMMARY (KIND, CODE, NAME, CODE_KEY, NAME_KEY, "
                           "SONGS) SELECT " + std::to_string(k.kind) + ", " + c + ", " + n +
                           ", COALESCE(" + c + ", x''), COALESCE(" + n +
                           ", x''), COUNT(*) FROM SONG GROUP BY " + c + ", " + n) &&
             exec_ok("INSERT INTO SONG_GROUP_ORDER (KIND, ORDERED) VALUES (" +
                     std::to_string(k.kind) + ", 0)");
    }
    ok = ok && create_triggers();
    return ok && tx.commit() == SQLITE_OK;
}

} // namespace

void song_groups_check(void)
{
    auto guard = db_lock();
    g_ready = false;
    if (!db_table_exists("SONG", DB_SONG))
        return;
    if (db_table_exists("SONG_GROUP_SUMMARY", DB_SONG) &&
        db_table_exists("SONG_GROUP_ORDER", DB_SONG) && triggers_in_place()) {
        g_ready = true;
        return;
    }
    if (rebuild()) {
        g_ready = true;
        return;
    }
    log_error("song group summary could not be built: %s", db_errmsg(DB_SONG));
    /* Whatever is left of it must not stand in the way of SONG's own
     * writes. */
    drop_triggers();
}

bool song_groups_ready(void)
{
    return g_ready.load();
}

void song_groups_forget(void)
{
    g_ready = false;
}

int song_groups_empty_with_songs(void)
{
    auto guard = db_lock();
    if (!g_ready) {
        int rc = exec_sql("DELETE FROM SONG", DB_SONG, nullptr, nullptr);
        return rc;
    }
    /* Every song's trigger would count it out one by one; the summary of
     * no songs is simply empty. */
    DbTransaction tx(DB_SONG);
    drop_triggers();
    int rc = exec_sql("DELETE FROM SONG", DB_SONG, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = exec_sql("DELETE FROM SONG_GROUP_SUMMARY; UPDATE SONG_GROUP_ORDER SET ORDERED = 1",
                      DB_SONG, nullptr, nullptr);
    if (rc == SQLITE_OK && !create_triggers())
        rc = SQLITE_ERROR;
    if (rc == SQLITE_OK)
        rc = tx.commit();
    if (rc != SQLITE_OK)
        g_ready = false;
    return rc;
}

bool song_groups_ordered(int kind)
{
    if (!g_ready)
        return false;
    std::string k = std::to_string(kind);
    int64_t ordered = 0;
    if (db_read_int(("SELECT ORDERED FROM SONG_GROUP_ORDER WHERE KIND = " + k).c_str(), &ordered) !=
        SQLITE_OK)
        return false;
    if (ordered == 1)
        return true;
    auto guard = db_lock();
    /* Places in page order, counted from 0, in one pass over the kind. */
    DbTransaction tx(DB_SONG);
    bool ok = tx.begin_result() == SQLITE_OK &&
              exec_ok("UPDATE SONG_GROUP_SUMMARY SET POS = R.N FROM (SELECT rowid AS ID, "
                      "ROW_NUMBER() OVER (ORDER BY CODE, NAME) - 1 AS N FROM SONG_GROUP_SUMMARY "
                      "WHERE KIND = " + k + ") AS R WHERE SONG_GROUP_SUMMARY.rowid = R.ID") &&
              exec_ok("UPDATE SONG_GROUP_ORDER SET ORDERED = 1 WHERE KIND = " + k);
    return ok && tx.commit() == SQLITE_OK;
}
