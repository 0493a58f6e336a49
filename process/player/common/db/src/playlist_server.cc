/*
 * playlist_server.cc - the builders of the play queues: a list's life
 * (create, register, drop), the fills of the now-playing list from the
 * library, the favourites and a folder listing, and the random order.
 *
 * Fills from SONG and MY_LOVE are one INSERT ... SELECT each, so a list of
 * the whole library is built inside SQLite; their order is the order of
 * the matching library page (db_internal.h), so the phone's n-th row is
 * the list's n-th entry.
 */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db_internal.h"
#include "table_list_song.h"
#include "table_song.h"
#include "util.h"

namespace {

/* The columns a fill from SONG writes, and what it selects for them. */
const char k_fill_columns[] =
    "PATH, NAME, TITLE, ALBUM, ARTIST, GENRE, DISC, TRACK, IS_CUE, IS_ISO, OFFSET, DURATION, "
    "ADD_TIME, SONG_TYPE";
const char k_fill_select[] =
    "PATH, NAME, " SONG_TITLE_OR_NAME ", ALBUM, ARTIST, GENRE, DISC, TRACK, IS_CUE, IS_ISO, "
    "OFFSET, DURATION, ADD_TIME";

/* The random order's generator: one per process, seeded from the clock at
 * its first use unless a seed was set. */
std::mutex g_rng_lock;
std::mt19937 g_rng;
bool g_rng_seeded = false;

/* The random order's rule, not a uniform shuffle: for i = 1 .. n-1 swap
 * the values at i and at a draw modulo n. */
void shuffle_ids(std::vector<int> &ids)
{
    std::lock_guard<std::mutex> guard(g_rng_lock);
    if (!g_rng_seeded) {
        g_rng.seed(static_cast<std::mt19937::result_type>(time(nullptr)));
        g_rng_seeded = true;
    }
    for (size_t i = 1; i < ids.size(); i++)
        std::swap(ids[i], ids[g_rng() % ids.size()]);
}

/* Appends the SONG rows of one source: all rows (column null) or the rows
 * whose column equals name (IS NULL for a null name). */
int fill_from_song(int list, const char *column, const char *name, int song_type,
                   const char *order)
{
    std::string sql = std::string("INSERT INTO ") + list_song_table_name(list) + " (" +
                      k_fill_columns + ") SELECT " + k_fill_select + ", " +
                      std::to_string(song_type) + " FROM SONG";
    if (column)
        sql += std::string(" WHERE ") + column + (name ? " = ?1" : " IS NULL");
    else
        /* The whole library: reading it in file order and sorting beats
         * fetching every row at random in the order of the title index. */
        sql += " NOT INDEXED";
    sql += std::string(" ") + order;

    DbTransaction tx(DB_SONG);
    if (!column) {
        if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK) {
            log_error("exec_sql %s", sql.c_str());
            return -1;
        }
    } else {
        SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str());
        if (stmt && name)
            bind_text_or_null(stmt.get(), 1, name);
        if (!stmt || sqlite3_step(stmt.get()) != SQLITE_DONE) {
            log_error("exec_sql %s", sql.c_str());
            log_error("err_msg: %s", db_errmsg(DB_SONG));
            return -1;
        }
    }
    if (tx.commit() != SQLITE_OK) {
        log_error("exec_sql %s", sql.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int create_playlist_server(int list, const char *name)
{
    auto guard = db_lock();
    if (!db_table_exists(playlist_table_name(), DB_SONG) && create_playlist_table() == 0)
        add_playlist(list, name);
    if (!db_table_exists(list_song_table_name(list), DB_SONG)) {
        create_playlist_song_table(list);
        return 0;
    }
    log_debug("playlist %d already exist! skip!", list);
    /* A list made by an earlier firmware gets its index now. */
    ensure_list_song_index(list);
    return 0;
}

int drop_playlist_server(int list)
{
    auto guard = db_lock();
    if (!db_table_exists(playlist_table_name(), DB_SONG)) {
        log_debug("playlist table not exist");
        return 0;
    }
    delete_playlist(list);
    if (db_table_exists(list_song_table_name(list), DB_SONG))
        drop_list_song_table(list);
    return 0;
}

int all_song_add_playlist_server(int list)
{
    return fill_from_song(list, nullptr, nullptr, LIST_SOURCE_ALL, SONG_TITLE_ORDER);
}

int artist_song_add_playlist_server(int list, const char *artist)
{
    return fill_from_song(list, "ARTIST", artist, LIST_SOURCE_ARTIST, SONG_TITLE_ORDER);
}

int album_song_add_playlist_server(int list, const char *album)
{
    return fill_from_song(list, "ALBUM", album, LIST_SOURCE_ALBUM, SONG_ALBUM_ORDER);
}

int style_song_add_playlist_server(int list, const char *genre)
{
    return fill_from_song(list, "GENRE", genre, LIST_SOURCE_GENRE, SONG_TITLE_ORDER);
}

int my_love_song_add_playlist_server(int list)
{
    /* Titles stay as stored (NULL included); newest favourite first, as on
     * the favourites page. */
    std::string sql = std::string("INSERT INTO ") + list_song_table_name(list) + " (POS_ID, " +
                      k_fill_columns +
                      ") SELECT ID, PATH, NAME, TITLE, ALBUM, ARTIST, GENRE, DISC, TRACK, IS_CUE, "
                      "IS_ISO, OFFSET, DURATION, ADD_TIME, " +
                      std::to_string(LIST_SOURCE_MY_LOVE) + " FROM MY_LOVE ORDER BY ID DESC";
    log_warn("sql: %s", sql.c_str());
    DbTransaction tx(DB_SONG);
    if (exec_sql(sql.c_str(), DB_SONG, nullptr, nullptr) != SQLITE_OK || tx.commit() != SQLITE_OK) {
        log_error("exec_sql %s", sql.c_str());
        return -1;
    }
    return 0;
}

int folder_song_add_playlist_server(int list, const char *folder, const file_data_t *entries,
                                    int count)
{
    if (!db_table_exists("SONG", DB_SONG)) {
        if (create_song_table() != 0) {
            log_error("create song table failed!");
            return -1;
        }
        log_info("song table is not exist, create it!");
    }
    if (count < 1) {
        log_error("file_num is NULL");
        return -1;
    }
    if (!entries) {
        log_error("file is NULL");
        return -1;
    }
    log_debug("file_num=%d, folder=%s", count, folder ? folder : "");
    for (int start = 0; start < count; start += LIST_FOLDER_BATCH)
        if (add_song_to_list_batch(entries, list, start,
                                   std::min(LIST_FOLDER_BATCH, count - start)) != 0)
            return -1;
    return 0;
}

int add_song_to_list_batch(const file_data_t *entries, int list, int start, int count)
{
    if (!entries || start < 0 || count <= 0)
        return -1;
    std::string sql = std::string("INSERT INTO ") + list_song_table_name(list) +
                      " (LIST_ID, POS_ID, PATH, NAME, TITLE, ALBUM, ARTIST, GENRE, DISC, TRACK, "
                      "IS_CUE, IS_ISO, OFFSET, DURATION, ADD_TIME, SONG_TYPE) VALUES (?1, ?2, ?3, "
                      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, sql.c_str());
    if (!stmt) {
        log_error("%s failed", sql.c_str());
        return -1;
    }
    DbTransaction tx(DB_SONG);
    sqlite3_stmt *s = stmt.get();
    for (int k = start; k < start + count; k++) {
        const file_data_t &e = entries[k];
        if (e.is_dir)
            continue; /* a folder keeps its position but gives no row */
        sqlite3_bind_int(s, 1, list);
        sqlite3_bind_int(s, 2, k + 1);
        bind_text_or_null(s, 3, e.path);
        bind_text_or_null(s, 4, e.name);
        bind_text_or_null(s, 5, e.title);
        bind_text_or_null(s, 6, e.album);
        bind_text_or_null(s, 7, e.artist);
        bind_text_or_null(s, 8, e.genre);
        sqlite3_bind_int(s, 9, 0);
        sqlite3_bind_int(s, 10, e.track);
        sqlite3_bind_int(s, 11, e.is_cue);
        sqlite3_bind_int(s, 12, e.is_sacd);
        sqlite3_bind_int64(s, 13, e.offset);
        sqlite3_bind_int64(s, 14, e.duration);
        sqlite3_bind_int(s, 15, 0);
        sqlite3_bind_int(s, 16, LIST_SOURCE_FOLDER);
        if (sqlite3_step(s) != SQLITE_DONE) {
            log_error("insert %s into list %d failed: %s", e.path ? e.path : "", list,
                      db_errmsg(DB_SONG));
            return -1; /* the guard rolls the batch back */
        }
        sqlite3_reset(s);
    }
    stmt.reset();
    return tx.commit() == SQLITE_OK ? 0 : -1;
}

void set_random_list_seed(unsigned int seed)
{
    std::lock_guard<std::mutex> guard(g_rng_lock);
    g_rng.seed(seed);
    g_rng_seeded = true;
}

int curlist_to_random_playlist_server(int list, int current_id)
{
    /* One transaction: the list cannot change between its count and its
     * read, and list 3 is either built whole or left as it was. */
    DbTransaction tx(DB_SONG);
    int n = get_list_song_count(list);
    if (n <= 0) {
        log_error("list_id:%d song_num is 0", list);
        return -1;
    }
    std::vector<int> ids(static_cast<size_t>(n));
    n = get_list_song_ids(list, ids.data(), n);
    if (n <= 0) {
        log_error("list_id:%d song_num is 0", list);
        return -1;
    }
    ids.resize(static_cast<size_t>(n));

    shuffle_ids(ids);
    if (ids[0] != current_id) {
        auto it = std::find(ids.begin() + 1, ids.end(), current_id);
        if (it != ids.end())
            std::swap(ids[0], *it);
    }

    /* One sorted build of the POS_ID index is cheaper than n inserts into
     * it in random order. */
    std::string drop_index =
        std::string("DROP INDEX IF EXISTS ") + list_song_table_name(LIST_RANDOM) + "_POS_IDX";
    exec_sql(drop_index.c_str(), DB_SONG, nullptr, nullptr);
    if (add_song_to_random_list(ids.data(), n) != 0)
        return -1;
    ensure_list_song_index(LIST_RANDOM);
    if (tx.commit() != SQLITE_OK)
        return -1;
    return 0;
}
