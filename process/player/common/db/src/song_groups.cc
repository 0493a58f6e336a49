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

const char k_create_table[] =
    "CREATE TABLE IF NOT EXISTS SONG_GROUP_SUMMARY (KIND INT NOT NULL, CODE INT, NAME TEXT, "
    "SONGS INT NOT NULL)";
const char k_create_index[] =
    "CREATE INDEX IF NOT EXISTS SONG_GROUP_SUMMARY_IDX ON SONG_GROUP_SUMMARY(KIND, CODE, NAME)";
const char *const k_triggers[] = {"SONG_GROUP_SUMMARY_INSERT", "SONG_GROUP_SUMMARY_DELETE",
                                  "SONG_GROUP_SUMMARY_UPDATE"};

std::atomic<bool> g_ready{false};

/* The statements that count a song into (or out of) its group of one
 * kind, for a trigger whose row is `row` ("new" or "old"). */
std::string count_in(const GroupKind &k, const char *row)
{
    std::string match = std::string("KIND = ") + std::to_string(k.kind) + " AND CODE IS " + row +
                        "." + k.code + " AND NAME IS " + row + "." + k.name;
    return "INSERT INTO SONG_GROUP_SUMMARY (KIND, CODE, NAME, SONGS) SELECT " +
           std::to_string(k.kind) + ", " + row + "." + k.code + ", " + row + "." + k.name +
           ", 0 WHERE NOT EXISTS (SELECT 1 FROM SONG_GROUP_SUMMARY WHERE " + match + "); " +
           "UPDATE SONG_GROUP_SUMMARY SET SONGS = SONGS + 1 WHERE " + match + "; ";
}

std::string count_out(const GroupKind &k, const char *row)
{
    std::string match = std::string("KIND = ") + std::to_string(k.kind) + " AND CODE IS " + row +
                        "." + k.code + " AND NAME IS " + row + "." + k.name;
    return "UPDATE SONG_GROUP_SUMMARY SET SONGS = SONGS - 1 WHERE " + match + "; " +
           "DELETE FROM SONG_GROUP_SUMMARY WHERE " + match + " AND SONGS <= 0; ";
}

std::string trigger_sql(int which)
{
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
    for (int which = 0; which < 3; which++)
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
    bool ok = tx.begin_result() == SQLITE_OK && exec_ok(k_create_table) && exec_ok(k_create_index);
    drop_triggers();
    ok = ok && exec_ok("DELETE FROM SONG_GROUP_SUMMARY");
    for (const GroupKind &k : k_kinds) {
        std::string c = k.code, n = k.name;
        ok = ok && exec_ok("INSERT INTO SONG_GROUP_SUMMARY (KIND, CODE, NAME, SONGS) SELECT " +
                           std::to_string(k.kind) + ", " + c + ", " + n + ", COUNT(*) FROM SONG GROUP BY " +
                           c + ", " + n);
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
    if (db_table_exists("SONG_GROUP_SUMMARY", DB_SONG) && triggers_in_place()) {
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
        rc = exec_sql("DELETE FROM SONG_GROUP_SUMMARY", DB_SONG, nullptr, nullptr);
    if (rc == SQLITE_OK && !create_triggers())
        rc = SQLITE_ERROR;
    if (rc == SQLITE_OK)
        rc = tx.commit();
    if (rc != SQLITE_OK)
        g_ready = false;
    return rc;
}
