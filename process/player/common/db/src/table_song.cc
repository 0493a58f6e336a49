/*
 * table_song.cc - the song library table SONG: creation with the indexes
 * that the library pages need, batch inserts with sort codes, counts and
 * path lookups, and the placeholder names of missing tags.
 */
#include "table_song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "db_internal.h"
#include "sort_code.h"
#include "util.h"

// The language number indexes this table and the two below alike, so all three must keep the same
// order: 0 is simplified Chinese, 2 is English. Each needs UNKNOWN_NAME_LANGUAGES entries, since a
// missing one would be a null pointer handed to strdup().
const char *const unknown_artist_names[UNKNOWN_NAME_LANGUAGES] = {
    "未知艺术家", "未知藝術家", "Unknown Artist", "Artiste inconnu",
    "Unbekannter Künstler", "不明なアーティスト", "미지의 예술가", "Неизвестный художник",
    "Artista desconocido", "ศิลปินที่ไม่รู้จัก", "Artista sconosciuto", "Nieznany artysta",
    "Neznámý umělec"};
const char *const unknown_album_names[UNKNOWN_NAME_LANGUAGES] = {
    "未知专辑", "未知專輯", "Unknown album", "Album inconnu",
    "Unbekanntes Album", "不明なアルバム", "알 수 없는 앨범", "Неизвестный альбом",
    "Albun desconocido", "อัลบั้มที่ไม่รู้จัก", "Album sconosciuto", "Nieznany album",
    "Neznámé album"};
const char *const unknown_style_names[UNKNOWN_NAME_LANGUAGES] = {
    "未知风格", "未知風格", "Unknown genre", "Genre inconnu",
    "Unbekanntes Genre", "不明なジャンル", "알 수 없는 장르", "Неизвестный жанр",
    "Genero desconocido", "แนวเพลงที่ไม่รู้จัก", "Genere sconosciuto", "Nieznany gatunek",
    "Neznámý žánr"};

namespace {

// PATH has no UNIQUE here, unlike in MY_LOVE, so the cue tracks of one file can each have a row.
// read_song_row() finds columns by these exact names; one renamed only here would silently stay
// zero in song_row_t.
const char k_create[] =
    "CREATE TABLE SONG (ID INTEGER PRIMARY KEY autoincrement, PATH TEXT, NAME TEXT, TITLE TEXT, "
    "ALBUM TEXT, ARTIST TEXT,GENRE TEXT, DISC INT, TRACK INT, IS_CUE INT, IS_ISO INT, IS_DSD INT, "
    "OFFSET BIGINT, DURATION BIGINT, NAME_CODE INT,TITLE_CODE INT, ALBUM_CODE INT, ARTIST_CODE "
    "INT, GENRE_CODE INT, ADD_TIME INT8, SAMPLE_RATE INT, BIT_PER_SAMPLE INT,CHANNELS INT, "
    "BIT_RATE INT, SONG_MIMETYPE TEXT, SONG_PRODUCTION_YEAR TEXT, IS_SELECT INT)";

/* The scanner's path test and the list and favourite joins by path; the
 * song page (by the title's code, else the name's); the group pages, which
 * walk a tag's (code, name) pairs in order and so stop after the groups of
 * their page; the song pages of one artist, album or genre, read in their
 * page order from the tag's first row. Without these each page would read
 * and sort the whole table. The expressions repeat the pages' ORDER BY
 * terms word for word, or SQLite would not match them. */
const char *const k_indexes[] = {
    "CREATE INDEX IF NOT EXISTS SONG_PATH_IDX ON SONG(PATH)",
    "CREATE INDEX IF NOT EXISTS SONG_TITLE_ORDER_IDX ON SONG(" SONG_TITLE_CODE ")",
    "CREATE INDEX IF NOT EXISTS SONG_ARTIST_GROUP_IDX ON SONG(ARTIST_CODE, ARTIST)",
    "CREATE INDEX IF NOT EXISTS SONG_ALBUM_GROUP_IDX ON SONG(ALBUM_CODE, ALBUM)",
    "CREATE INDEX IF NOT EXISTS SONG_GENRE_GROUP_IDX ON SONG(GENRE_CODE, GENRE)",
    "CREATE INDEX IF NOT EXISTS SONG_ARTIST_SONGS_IDX ON SONG(ARTIST, " SONG_TITLE_CODE ")",
    "CREATE INDEX IF NOT EXISTS SONG_ALBUM_SONGS_IDX ON SONG(ALBUM, " SONG_ALBUM_ORDER_TERMS ")",
    "CREATE INDEX IF NOT EXISTS SONG_GENRE_SONGS_IDX ON SONG(GENRE, " SONG_TITLE_CODE ")",
    /* Deep album song pages start from a key along this one. */
    "CREATE INDEX IF NOT EXISTS SONG_ALBUM_KEY_IDX ON SONG(ALBUM, " SONG_ALBUM_KEY ")",
    /* The tag indexes of an earlier layout, which the song indexes above
     * cover (counts by tag, distinct tags). */
    "DROP INDEX IF EXISTS SONG_ARTIST_IDX",
    "DROP INDEX IF EXISTS SONG_ALBUM_IDX",
    "DROP INDEX IF EXISTS SONG_GENRE_IDX",
};

// A plain INSERT: a song scanned twice is stored twice unless the caller checks the path first.
// The order of the column macro has to agree with the parameter numbers in bind_media_record().
const char k_insert[] = "INSERT INTO SONG (" MEDIA_RECORD_COLUMNS ") VALUES (" MEDIA_RECORD_VALUES ")";

// Every statement is an IF NOT EXISTS or IF EXISTS form, so running the list at each start is
// harmless. One failure does not stop the rest; it only turns the result into -1.
int create_song_indexes()
{
    int result = 0;
    for (const char *sql : k_indexes)
        if (exec_sql(sql, DB_SONG, nullptr, nullptr) != SQLITE_OK)
            result = -1;
    return result;
}

// Only value is bound. The column name is joined into the SQL, so pass a fixed name, never outside
// text.
int count_by(const char *column, const char *value)
{
    // In SQL, "= NULL" is true for no row, so songs without the tag need IS NULL:
    // count_by("ARTIST", nullptr) runs "SELECT count(*) FROM SONG WHERE ARTIST IS NULL".
    std::string sql = std::string("SELECT count(*) FROM SONG WHERE ") + column +
                      (value ? " = ?1" : " IS NULL");
    int64_t count = 0;
    if (db_read_int(sql.c_str(), &count, value) != SQLITE_OK) {
        log_error("计算歌曲数量失败");
        // A failed read gives 0, which a caller cannot tell from an empty result except by the
        // log.
        return 0;
    }
    return static_cast<int>(count);
}

int count_query(const char *sql)
{
    int64_t count = 0;
    if (db_read_int(sql, &count) != SQLITE_OK) {
        log_error("计算歌曲数量失败");
        return 0;
    }
    return static_cast<int>(count);
}

void fill_unknown(char **name, int language, const char *const *table)
{
    // Only a NULL name is replaced; an empty string counts as a name and stays. The replacement
    // comes from strdup(), so the owner of *name has to free it.
    if (!name || *name)
        return;
    // An unknown language falls back to entry 0 instead of reading past the table.
    if (language < 0 || language >= UNKNOWN_NAME_LANGUAGES)
        language = 0;
    *name = strdup(table[language]);
}

} // namespace

// Fills parameters 1 to 25 of an insert built from the MEDIA_RECORD macros; a playlist insert has
// a 26th, which insert_media_records() binds itself. Without with_offset the stored offset is 0,
// whatever the record holds.
void bind_media_record(sqlite3_stmt *stmt, const decoder_info_t *rec, sqlite3_stmt *pinyin,
                       bool with_offset)
{
    // The order matters: code i goes to parameter 14 + i, so the album at index 2 lands on 16,
    // ALBUM_CODE. Swapping two entries would sort songs by the wrong tag.
    const char *texts[] = {rec->name, rec->title, rec->album, rec->artist, rec->genre};
    int codes[5];
    for (int i = 0; i < 5; i++)
        codes[i] = get_name_sort_code(texts[i], pinyin);
    // The sort code lookups share this one statement; resetting it keeps it from sitting on a
    // dictionary row while the song is inserted.
    if (pinyin)
        sqlite3_reset(pinyin);

    bind_text_or_null(stmt, 1, rec->path);
    bind_text_or_null(stmt, 2, rec->name);
    bind_text_or_null(stmt, 3, rec->title);
    bind_text_or_null(stmt, 4, rec->album);
    bind_text_or_null(stmt, 5, rec->artist);
    bind_text_or_null(stmt, 6, rec->genre);
    sqlite3_bind_int(stmt, 7, rec->disc);
    sqlite3_bind_int(stmt, 8, rec->track);
    sqlite3_bind_int(stmt, 9, rec->is_cue);
    sqlite3_bind_int(stmt, 10, rec->is_iso);
    sqlite3_bind_int(stmt, 11, rec->is_dsd);
    sqlite3_bind_int(stmt, 12, with_offset ? rec->offset : 0);
    sqlite3_bind_int64(stmt, 13, static_cast<int64_t>(rec->duration));
    for (int i = 0; i < 5; i++)
        sqlite3_bind_int(stmt, 14 + i, codes[i]);
    // ADD_TIME comes from the file at the path, not from the clock, so the tracks of one file get
    // the same time.
    sqlite3_bind_int64(stmt, 19, static_cast<int64_t>(get_path_create_time(rec->path)));
    sqlite3_bind_int(stmt, 20, rec->sample_rate);
    sqlite3_bind_int(stmt, 21, rec->bits_per_sample);
    sqlite3_bind_int(stmt, 22, rec->channels);
    sqlite3_bind_int(stmt, 23, rec->bit_rate);
    sqlite3_bind_null(stmt, 24);
    sqlite3_bind_null(stmt, 25);
}

// The table must exist before its indexes and before the group summary is checked. An index only
// makes reads faster, so a failure there does not fail the creation.
int create_song_table(void)
{
    if (exec_sql(k_create, DB_SONG, nullptr, nullptr) != SQLITE_OK) {
        log_error("create song table failed");
        return -1;
    }
    create_song_indexes();
    song_groups_check();
    return 0;
}

// The entry point for both a new and an existing library: it creates the table if there is none
// and otherwise brings the indexes and the summary up to date. An existing table keeps its
// columns, since nothing here alters them.
int init_disk_song_table(void)
{
    if (db_table_exists("SONG", DB_SONG)) {
        log_info("table SONG is exist");
        /* A library made before the indexes or the group summary existed
         * gets them now. */
        create_song_indexes();
        song_groups_check();
        return 0;
    }
    log_info("song table is not exist, create it!");
    if (create_song_table() != 0) {
        log_error("create song table failed!");
        return -1;
    }
    return 0;
}

// Shared by the library, cue and favourite inserts; insert_sql decides the table and whether
// duplicates are ignored. One bad record is logged and skipped while the rest go on. The result
// counts completed inserts: with an OR IGNORE statement, 10 records of which 3 are duplicates
// still give 10.
int insert_media_records(const char *insert_sql, const decoder_info_t *records, int n,
                         const int *playlist, const char *what, bool with_offset)
{
    auto guard = db_lock();
    // One transaction for the batch means one commit instead of one per song, and a failed commit
    // leaves nothing half stored. The dictionary is a separate database and so needs its own. Both
    // are declared before the statements, so on an early return the statements are destroyed
    // first.
    DbTransaction song_tx(DB_SONG);
    DbTransaction dic_tx(DB_DIC);
    SqliteStmt insert = db_prepare(DB_SONG, insert_sql);
    if (!insert) {
        log_error("prepare %s failed: %s", what, db_errmsg(DB_SONG));
        return 0;
    }
    sqlite3_stmt *raw_pinyin = nullptr;
    prepare_stmt_for_sort_code(&raw_pinyin);
    // Takes ownership of the raw statement, so it is finalised on every way out.
    SqliteStmt pinyin(raw_pinyin);

    int count = 0;
    for (int i = 0; i < n; i++) {
        bind_media_record(insert.get(), &records[i], pinyin.get(), with_offset);
        // Only statements with a 26th parameter may be used with a playlist.
        if (playlist)
            sqlite3_bind_int(insert.get(), 26, *playlist);
        /* An ignored duplicate completes too: the song is stored. */
        if (sqlite3_step(insert.get()) == SQLITE_DONE)
            count++;
        else if (playlist)
            log_error("Insert failed--> %s! %s", db_errmsg(DB_SONG),
                      records[i].path ? records[i].path : "");
        else
            log_error("%d insert failed--> %s! %s", i, db_errmsg(DB_SONG),
                      records[i].path ? records[i].path : "");
        // A stepped statement refuses new bindings until it is reset. Reset keeps the old values,
        // so they are cleared separately and nothing from this record can carry over into the
        // next.
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
    }
    // Here reset() belongs to the smart pointer and finalises the statement. Both go before the
    // commits, so neither database still has one of them open when its transaction ends.
    pinyin.reset();
    insert.reset();
    dic_tx.commit();
    if (song_tx.commit() != SQLITE_OK)
        count = 0; /* rolled back: none of the batch is stored */
    return count;
}

// A null array or a count of 0 or less returns 0 without opening a transaction.
int add_song(decoder_info_t *records, int n)
{
    int count = (records && n > 0) ? insert_media_records(k_insert, records, n, nullptr, "insert") : 0;
    log_debug("insert music num %d", count);
    return count;
}

// The group summary is let go before the table it was built from, and this happens even if the
// DROP then fails.
int drop_song_table(void)
{
    song_groups_forget();
    int rc = exec_sql("DROP TABLE SONG", DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK)
        log_error("drop table SONG failed");
    return rc;
}

int truncate_song_table(void)
{
    // Only text for the log line. The statement is not run here; emptying the table is left to
    // song_groups_empty_with_songs().
    const char sql[] = "DELETE FROM SONG";
    int rc = song_groups_empty_with_songs();
    if (rc != SQLITE_OK)
        log_error("%s failed", sql);
    return rc;
}

int get_song_count(void)
{
    return count_query("SELECT count(*) FROM SONG");
}

int get_song_count_by_artist(const char *artist)
{
    return count_by("ARTIST", artist);
}

int get_song_count_by_album(const char *album)
{
    return count_by("ALBUM", album);
}

int get_song_count_by_style(const char *genre)
{
    return count_by("GENRE", genre);
}

/* Distinct values of a tag: from the group summary when it is in step
 * with SONG (a few rows a group), else from SONG itself. */
static int distinct_count(int kind, const char *song_sql)
{
    if (song_groups_ready()) {
        // DISTINCT is needed because a name can have several summary rows. kind is a number from a
        // constant, so joining it into the text is harmless.
        std::string sql = "SELECT count(*) FROM (SELECT DISTINCT NAME FROM SONG_GROUP_SUMMARY "
                          "WHERE KIND = " +
                          std::to_string(kind) + ")";
        int64_t count = 0;
        // A failed summary read is not final: control falls through to the slower count on SONG.
        if (db_read_int(sql.c_str(), &count) == SQLITE_OK)
            return static_cast<int>(count);
    }
    return count_query(song_sql);
}

// Counting over a SELECT DISTINCT keeps the songs without an artist as one group: artists A, A, B
// and NULL give 3, where count(DISTINCT ARTIST) would give 2. The album and genre counts work the
// same way.
int get_artist_count(void)
{
    return distinct_count(SONG_GROUP_ARTIST, "SELECT count(*) FROM (SELECT DISTINCT ARTIST FROM SONG)");
}

int get_album_count(void)
{
    return distinct_count(SONG_GROUP_ALBUM, "SELECT count(*) FROM (SELECT DISTINCT ALBUM FROM SONG)");
}

int get_style_count(void)
{
    return distinct_count(SONG_GROUP_GENRE, "SELECT count(*) FROM (SELECT DISTINCT GENRE FROM SONG)");
}

// Ids handed out by SQLite here start at 1, so 0 can stand for "not found"; a null path and a
// failed query give 0 as well.
int get_song_id_by_path(const char *path)
{
    if (!path)
        return 0;
    int64_t id = 0;
    /* max(ID): the last of several rows with the path, NULL (0) for none. */
    if (db_query_int(DB_SONG, "SELECT max(ID) FROM SONG WHERE PATH = ?1", &id, path) != SQLITE_OK)
        return 0;
    return static_cast<int>(id);
}

// The path alone does not identify a cue track, so the flags and the offset must match too. With
// two tracks of one file at offsets 0 and 180000, passing 180000 removes only the second. For all
// rows of a path use songdb_delete_by_path().
int songdb_delete_song(const char *path, int is_cue, int is_iso, int64_t offset)
{
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(
        DB_SONG, "delete from SONG where PATH=?1 AND IS_CUE = ?2 AND IS_ISO = ?3 AND OFFSET = ?4",
        &rc);
    if (!stmt) {
        log_error("prepare failed:%d %s", rc, db_errmsg(DB_SONG));
        return rc;
    }
    bind_text_or_null(stmt.get(), 1, path);
    sqlite3_bind_int(stmt.get(), 2, is_cue);
    sqlite3_bind_int(stmt.get(), 3, is_iso);
    sqlite3_bind_int64(stmt.get(), 4, offset);
    rc = sqlite3_step(stmt.get());
    // A finished DELETE reports SQLITE_DONE, which is turned into SQLITE_OK for the caller. That
    // includes the case where no row matched.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int query_song_table_path_by_id(int id, char *buf, size_t size)
{
    return db_query_path("SELECT PATH FROM SONG WHERE ID = ?", id, buf, size);
}

void fill_unknown_artist(char **name, int language)
{
    fill_unknown(name, language, unknown_artist_names);
}

void fill_unknown_album(char **name, int language)
{
    fill_unknown(name, language, unknown_album_names);
}

void fill_unknown_style(char **name, int language)
{
    fill_unknown(name, language, unknown_style_names);
}

// Turns cue tracks into ordinary media records so that they share the batch insert. The strings
// are borrowed from records, which must stay valid during the call; nothing here frees them.
int add_cue_song(const song_cue_record_t *records, int n)
{
    if (!records || n <= 0)
        return 0;
    std::vector<decoder_info_t> infos(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const song_cue_record_t &cue = records[i];
        decoder_info_t &info = infos[static_cast<size_t>(i)];
        // Zeroes the fields a cue record does not supply, so sample rate, channels and bit rate
        // are stored as 0 rather than as stray memory.
        info = decoder_info_t{};
        info.path = const_cast<char *>(cue.path);
        // A cue track has no file name of its own, so its title serves as both NAME and TITLE, and
        // both get the same sort code.
        info.name = const_cast<char *>(cue.title);
        info.title = const_cast<char *>(cue.title);
        info.album = const_cast<char *>(cue.album);
        info.artist = const_cast<char *>(cue.artist);
        info.genre = const_cast<char *>(cue.genre);
        info.disc = 2147483647;
        info.track = cue.track;
        info.is_cue = 1;
        // The record's fields are int while the cue's are 64-bit. Clamping keeps large values at
        // the limit: 3000000000 becomes 2147483647, where a bare cast would typically give
        // -1294967296. Negative values become 0.
        info.offset = static_cast<int>(std::clamp<int64_t>(cue.offset, 0, INT_MAX));
        info.duration = static_cast<int>(std::clamp<int64_t>(cue.duration, 0, INT_MAX));
    }
    // The final true keeps the offsets. Without it each track would be stored at offset 0, and
    // songdb_delete_song() could not tell tracks of the same file apart.
    int count = insert_media_records(k_insert, infos.data(), n, nullptr, "add_cue_song", true);
    log_debug("insert music num %d", count);
    return count;
}

namespace {

// Expects a zeroed row: text slots are overwritten without being freed, and columns missing from
// the result keep their zero. The copied strings belong to the row and are released by
// free_song_row().
void read_song_row(sqlite3_stmt *stmt, song_row_t *row)
{
    /* Columns by name, so an older layout with extra columns reads alike. */
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; c++) {
        const char *name = sqlite3_column_name(stmt, c);
        struct TextCol {
            const char *name;
            char **slot;
        } texts[] = {{"PATH", &row->path},   {"NAME", &row->name},
                     {"TITLE", &row->title}, {"ALBUM", &row->album},
                     {"ARTIST", &row->artist}, {"GENRE", &row->genre},
                     {"SONG_MIMETYPE", &row->mimetype},
                     {"SONG_PRODUCTION_YEAR", &row->production_year}};
        bool done = false;
        // The comparison is case-sensitive, so the names must be spelled as in the table
        // definition. A new text column needs an entry here and one in free_song_row(), or its
        // copy leaks.
        for (const TextCol &t : texts)
            if (strcmp(name, t.name) == 0) {
                *t.slot = db_column_text_copy(stmt, c);
                done = true;
            }
        if (done)
            continue;
        struct IntCol {
            const char *name;
            int *slot;
        } ints[] = {{"ID", &row->id},
                    {"DISC", &row->disc},
                    {"TRACK", &row->track},
                    {"IS_CUE", &row->is_cue},
                    {"IS_ISO", &row->is_iso},
                    {"IS_DSD", &row->is_dsd},
                    {"NAME_CODE", &row->name_code},
                    {"TITLE_CODE", &row->title_code},
                    {"ALBUM_CODE", &row->album_code},
                    {"ARTIST_CODE", &row->artist_code},
                    {"GENRE_CODE", &row->genre_code},
                    {"SAMPLE_RATE", &row->sample_rate},
                    {"BIT_PER_SAMPLE", &row->bit_per_sample},
                    {"CHANNELS", &row->channels},
                    {"BIT_RATE", &row->bit_rate}};
        // sqlite3_column_int() reads NULL as 0, so a value never stored looks like 0. A column
        // that matches no list, such as IS_SELECT, is passed over.
        for (const IntCol &i : ints)
            if (strcmp(name, i.name) == 0)
                *i.slot = sqlite3_column_int(stmt, c);
        // These three are declared BIGINT or INT8 and are read as 64-bit, so large values are not
        // cut to an int.
        if (strcmp(name, "OFFSET") == 0)
            row->offset = sqlite3_column_int64(stmt, c);
        else if (strcmp(name, "DURATION") == 0)
            row->duration = sqlite3_column_int64(stmt, c);
        else if (strcmp(name, "ADD_TIME") == 0)
            row->add_time = sqlite3_column_int64(stmt, c);
    }
}

} // namespace

// Returns 0 with row filled, or -1. A missing id and a query error both give -1, but only the
// error is logged. On success row is cleared without freeing what it held, so pass an empty or
// already freed one; on failure it is left untouched. Release the strings with free_song_row().
int song_table_query_by_id(int id, song_row_t *row)
{
    if (!row)
        return -1;
    char sql[64];
    snprintf(sql, sizeof sql, "select * from SONG where ID = %d", id);
    log_debug("query: %s", sql);
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, sql);
    if (!stmt) {
        log_error("query error: %s", db_errmsg(DB_SONG));
        return -1;
    }
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            log_error("query error: %s", db_errmsg(DB_SONG));
        return -1;
    }
    *row = song_row_t{};
    read_song_row(stmt.get(), row);
    return 0;
}

// Returns the whole table as one heap array that the caller hands to free_song_rows(). The outputs
// are cleared first, so after a failure they are NULL and 0. An empty table is a success with the
// same NULL and 0, so check the return value to tell them apart.
int song_table_read_all(song_row_t **rows, int *count)
{
    if (!rows || !count)
        return -1;
    *rows = nullptr;
    *count = 0;
    auto guard = db_lock();
    DbTransaction tx(DB_SONG);
    SqliteStmt stmt = db_prepare(DB_SONG, "select * from SONG");
    if (!stmt) {
        log_error("query error: %s", db_errmsg(DB_SONG));
        return -1;
    }
    std::vector<song_row_t> out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        song_row_t row{};
        read_song_row(stmt.get(), &row);
        // Copies the pointers, not the strings: from here on the vector's element owns them, and
        // since song_row_t is freed by hand, each error path below has to walk the vector.
        out.push_back(row);
    }
    // A read that stops early is dropped as a whole; a partial library is never returned as if it
    // were complete.
    if (rc != SQLITE_DONE) {
        log_error("query error: %s", db_errmsg(DB_SONG));
        for (song_row_t &row : out)
            free_song_row(&row);
        return -1;
    }
    if (out.empty())
        return 0;
    // The array comes from calloc because free_song_rows() releases it with free().
    auto *array = static_cast<song_row_t *>(calloc(out.size(), sizeof(song_row_t)));
    if (!array) {
        for (song_row_t &row : out)
            free_song_row(&row);
        return -1;
    }
    // Again only the pointers are copied, so ownership of the strings passes to the array and the
    // vector's rows must not be freed afterwards.
    std::copy(out.begin(), out.end(), array);
    *rows = array;
    *count = static_cast<int>(out.size());
    return 0;
}

// Frees the strings, not the row, which may be a local variable or an element of an array. The
// list must cover every text slot that read_song_row() fills.
void free_song_row(song_row_t *row)
{
    if (!row)
        return;
    for (char **text : {&row->path, &row->name, &row->title, &row->album, &row->artist,
                        &row->genre, &row->mimetype, &row->production_year})
        free_and_null(text);
}

// count must be the one song_table_read_all() gave with the array: a smaller one leaks strings, a
// larger one reads past the end.
void free_song_rows(song_row_t *rows, int count)
{
    if (!rows)
        return;
    for (int i = 0; i < count; i++)
        free_song_row(&rows[i]);
    free(rows);
}

int songdb_get_id_by_path(const char *path)
{
    if (!path)
        return 0;
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, "SELECT ID FROM SONG WHERE PATH = ?1");
    if (!stmt)
        return 0;
    // SQLITE_STATIC makes SQLite keep the caller's pointer instead of a copy. That holds here
    // because the statement is gone before the function returns.
    sqlite3_bind_text(stmt.get(), 1, path, -1, SQLITE_STATIC);
    int id = 0;
    // The last row read wins. Rows with equal paths come in rising ID order, both along
    // SONG_PATH_IDX and in a table scan, so this is the highest ID, as in get_song_id_by_path().
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
        id = sqlite3_column_int(stmt.get(), 0);
    return id;
}

// Removes every row with the path, so all cue tracks of a file go at once, unlike
// songdb_delete_song(), which also matches flags and offset.
int songdb_delete_by_path(const char *path)
{
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(DB_SONG, "delete from SONG where PATH=?1", &rc);
    if (!stmt) {
        log_error("prepare failed:%d %s", rc, db_errmsg(DB_SONG));
        return rc;
    }
    bind_text_or_null(stmt.get(), 1, path);
    rc = sqlite3_step(stmt.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// ID is the primary key, so the count is 0 or 1. A failed query also answers 0, as if the song
// were absent.
int songdb_id_exists(int id)
{
    int64_t found = 0;
    char sql[64];
    snprintf(sql, sizeof sql, "SELECT count(*) FROM SONG WHERE ID = %d", id);
    if (db_query_int(DB_SONG, sql, &found) != SQLITE_OK)
        return 0;
    return found > 0 ? 1 : 0;
}

int set_song_love_state(int id, int state)
{
    char sql[96];
    snprintf(sql, sizeof sql, "UPDATE SONG SET IS_LOVE = %d WHERE ID = %d", state, id);
    int rc = exec_sql(sql, DB_SONG, nullptr, nullptr);
    if (rc != SQLITE_OK)
        log_error("%s failed", sql);
    return rc;
}

int get_song_love_state(int id)
{
    char sql[64];
    snprintf(sql, sizeof sql, "SELECT IS_LOVE FROM SONG WHERE ID = %d", id);
    int64_t state = 0;
    if (db_query_int(DB_SONG, sql, &state) != SQLITE_OK)
        return -1;
    return static_cast<int>(state);
}

int get_all_love_count(void)
{
    int64_t count = 0;
    if (db_query_int(DB_SONG, "SELECT count(*) FROM SONG WHERE IS_LOVE = 1", &count) != SQLITE_OK)
        return 0;
    return static_cast<int>(count);
}
