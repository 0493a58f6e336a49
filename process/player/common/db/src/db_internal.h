/*
 * db_internal.h - small statement helpers shared by the table modules of
 * this folder (not part of the module's public face).
 */
#ifndef TQ58_DB_INTERNAL_H
#define TQ58_DB_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <string>

#include "db_manager.h"

/* The connection of an open database, logging as exec_sql does when there
 * is none ("no datebase %d!", "get_db %d failed", "db %d no open!"). */
sqlite3 *db_checked_handle(int index);

/* Runs a one-row query whose first column is an integer, with texts bound
 * to ?1, ?2, ... (a null text binds NULL). *out is written only when a row
 * came back. SQLite's result code: SQLITE_OK for a row or for no row, the
 * error otherwise; -1 for a database that is not open. Holds the lock. */
int db_query_int(int index, const char *sql, int64_t *out, const char *text1 = nullptr,
                 const char *text2 = nullptr);

/* The text of a query of song.db that takes a row's ID as ?1 and returns
 * its PATH, copied into buf (size bytes, its end included): 0, or -1,
 * logged, when the statement fails, no row or no path comes back or the
 * path does not fit. Holds the lock. */
int db_query_path(const char *sql, int id, char *buf, size_t size);

/* db_query_int on song.db through a SongRead: the last committed state,
 * without waiting for a writer. */
int db_read_int(const char *sql, int64_t *out, const char *text1 = nullptr);

/* A text bound to a parameter: NULL for a null text, no copy. */
int bind_text_or_null(sqlite3_stmt *stmt, int param, const char *text);

/* The SQL quoted identifier of a name ("a""b"). */
std::string sql_quote_identifier(const char *name);

/* SQLite's message for the connection, "" without one. */
const char *db_errmsg(int index);

/* A malloc'd copy of a text column of the current row; null for NULL (or
 * when out of memory). */
inline char *db_column_text_copy(sqlite3_stmt *stmt, int col)
{
    const unsigned char *text = sqlite3_column_text(stmt, col);
    return text ? strdup(reinterpret_cast<const char *>(text)) : nullptr;
}

/* The order of the song pages and of the lists built from the same source:
 * by the title's sort code (the file name's for a song without title), an
 * album by disc and track number first (0, "none", after the numbered
 * ones). Ties go by ID, so that pages never repeat or skip a row and a
 * list holds its source in the order the phone was shown. The indexes of
 * SONG repeat these expressions word for word. */
#define SONG_TITLE_OR_NAME "CASE WHEN TITLE IS NOT NULL THEN TITLE ELSE NAME END"
#define SONG_TITLE_CODE "CASE WHEN TITLE IS NOT NULL THEN TITLE_CODE ELSE NAME_CODE END"
#define SONG_TITLE_ORDER "ORDER BY " SONG_TITLE_CODE ", ID"
#define SONG_ALBUM_ORDER_TERMS "DISC = 0, DISC, TRACK = 0, TRACK, " SONG_TITLE_CODE
#define SONG_ALBUM_ORDER "ORDER BY " SONG_ALBUM_ORDER_TERMS ", ID"
/* The album order's terms in one integer, for a deep page to start from a
 * key: (DISC = 0) in bit 62, DISC in bits 52-61, (TRACK = 0) in bit 51,
 * TRACK in bits 32-50, the title's code in bits 0-31. It orders the songs
 * as the terms do while every one of them is an integer in its range
 * (SONG_ALBUM_KEY_FITS); an album with a song outside is paged by offset. */
#define SONG_ALBUM_KEY                                                                             \
    "((DISC = 0) * 4611686018427387904 + DISC * 4503599627370496 + (TRACK = 0) * "                 \
    "2251799813685248 + TRACK * 4294967296 + (" SONG_TITLE_CODE "))"
#define SONG_ALBUM_KEY_FITS                                                                        \
    "(typeof(DISC) = 'integer' AND DISC BETWEEN 0 AND 1023 AND typeof(TRACK) = 'integer' AND "     \
    "TRACK BETWEEN 0 AND 524287 AND typeof(" SONG_TITLE_CODE ") = 'integer' AND (" SONG_TITLE_CODE \
    ") BETWEEN 0 AND 4294967295)"

/* Creates the indexes of a list table that it lacks. */
void ensure_list_song_index(int list);

struct decoder_info;

/* The 25 columns PATH .. SONG_PRODUCTION_YEAR that SONG, MY_LOVE and the
 * custom playlists fill alike from a media record, in table order. */
#define MEDIA_RECORD_COLUMNS                                                                  \
    "PATH, NAME, TITLE, ALBUM, ARTIST, GENRE, DISC, TRACK, IS_CUE, IS_ISO, IS_DSD, OFFSET, "    \
    "DURATION, NAME_CODE, TITLE_CODE, ALBUM_CODE, ARTIST_CODE, GENRE_CODE, ADD_TIME, "          \
    "SAMPLE_RATE, BIT_PER_SAMPLE, CHANNELS, BIT_RATE, SONG_MIMETYPE, SONG_PRODUCTION_YEAR"
#define MEDIA_RECORD_VALUES                                                                   \
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "    \
    "?20, ?21, ?22, ?23, ?24, ?25"

/* Binds a media record to ?1..?25 of a MEDIA_RECORD_COLUMNS insert, with
 * the sort codes from the dictionary statement (may be null) and OFFSET 0
 * (the record's offset with with_offset, for CUE tracks).
 * Texts are bound without a copy: the record must outlive the step. The
 * dictionary statement is left reset. */
void bind_media_record(sqlite3_stmt *stmt, const struct decoder_info *rec, sqlite3_stmt *pinyin,
                       bool with_offset = false);

/* Inserts n media records with insert_sql (?1..?25 as bind_media_record
 * binds them) in one transaction on song.db and dic.db, under g_db's lock.
 * With a playlist its number is bound to ?26 and a failed row logs the custom
 * playlists' text, else the library tables'. `what` names the statement in
 * the prepare failure. Returns the rows stored: 0 when the prepare or the
 * commit failed (then nothing of the batch is kept). */
int insert_media_records(const char *insert_sql, const struct decoder_info *records, int n,
                         const int *playlist, const char *what, bool with_offset = false);

/* The per-group summary of SONG (song_groups.cc). */
enum song_group_kind { SONG_GROUP_ARTIST = 0, SONG_GROUP_ALBUM = 1, SONG_GROUP_GENRE = 2 };
/* Checks the summary and its triggers, rebuilding them from SONG when one
 * is missing; afterwards song_groups_ready() says whether pages may read
 * it. Called whenever SONG has been opened or made. */
void song_groups_check(void);
bool song_groups_ready(void);
/* True when the kind's POS column holds every group's place in page order
 * (renumbering the kind first when groups came or went). */
bool song_groups_ordered(int kind);
/* SONG is about to go (dropped): the summary no longer speaks for it. */
void song_groups_forget(void);
/* DELETE FROM SONG with the summary emptied alike: SQLite's result. */
int song_groups_empty_with_songs(void);

#endif
