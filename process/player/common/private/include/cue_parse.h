/*
 * cue_parse.h - CUE sheets: one audio file described as several tracks.
 *
 * The parser reads the commands FILE (types WAVE, MP3, AIFF, FLAC), TRACK,
 * INDEX, TITLE, PERFORMER and REM GENRE (REM DATE is known and ignored)
 * from sheets in an 8-bit code page, in UTF-8 with a byte-order mark and in
 * UTF-16 of either byte order, and gives every text in UTF-8. A keyword is
 * the first word of a line, after any spaces or tabs; a quoted value is
 * taken whole. The audio file must lie beside the sheet or below it: a
 * FILE name that is absolute or climbs with ".." is refused.
 *
 * Everything handed out belongs to the caller: record lists are released
 * with free_cue_records, tracks with free_cue_tracks (or free_cue_track one
 * by one), texts with free(). A parse keeps no state between calls, so
 * sheets may be read on several threads at once.
 */
#ifndef TQ58_CUE_PARSE_H
#define TQ58_CUE_PARSE_H

#include <cstdio>

/* The encodings of a sheet, from its first bytes. */
enum cue_encoding {
    CUE_ENCODING_8BIT = 0,     /* no mark: a code page, detected over the sheet */
    CUE_ENCODING_UTF8_BOM = 1, /* EF BB BF */
    CUE_ENCODING_UTF16LE = 2,  /* FF FE */
    CUE_ENCODING_UTF16BE = 3,  /* FE FF */
};

/* How much of a UTF-16 sheet is read after its mark. */
#define CUE_UTF16_MAX_BYTES (256 * 1024)
/* The longest line of an 8-bit or UTF-8 sheet; a longer one is read in
 * runs of this many bytes, each taken as a line. */
#define CUE_LINE_MAX 998

/* One TRACK of a sheet as read, in sheet order. The first record always
 * exists. Texts are owned by the record (null where the sheet has none). */
typedef struct cue_record {
    char *title;     /* the TRACK's TITLE */
    char *performer; /* its PERFORMER, else the sheet's (taken at INDEX) */
    char *genre;     /* the sheet's REM GENRE (taken at INDEX) */
    char *file;      /* the sheet's FILE name (taken at INDEX) */
    int number;      /* the TRACK number */
    char *index0;    /* INDEX 00 as written */
    char *index1;    /* INDEX 01 as written: the start of the track */
    struct cue_record *next;
} cue_record_t;

/* One playable track; texts owned by the record. */
typedef struct cue_track {
    char *title;     /* display title (see cue_list_to_tracks) */
    char *album;
    char *performer; /* or null */
    char *genre;     /* or null */
    char *path;      /* full path of the audio file */
    int number;
    int start;       /* ms into the audio file */
    int duration;    /* ms, never negative */
} cue_track_t;

/* Reads a sheet and finds its audio file (beside the sheet, the case of its
 * extension allowed to differ). 1 with the record list, the audio file's
 * path, the number of TRACK lines and the album title (null when the sheet
 * has none) handed out; -1 (nothing handed out) on failure. */
int cue_open(const char *cue_path, cue_record_t **records, char **audio_path, int *track_count,
             char **album);

/* Builds one track per record that has an INDEX 01 time, from the audio
 * file's media record: *tracks receives a new array of *count track
 * references (null and 0 when the audio file's media record cannot be read
 * or no record has a start). An empty *album is replaced by the media
 * record's album when it has one. */
void cue_list_to_tracks(const cue_record_t *records, const char *audio_path, cue_track_t ***tracks,
                        int *count, char **album);

void free_cue_records(cue_record_t *records);
void free_cue_track(cue_track_t *track);
/* Releases count tracks and the array itself; nothing for null. */
void free_cue_tracks(cue_track_t **tracks, int count);

/* 1 when the file opens as written or, failing that, with the case of every
 * ASCII letter of its extension swapped (the path then holds that spelling;
 * the length is the same); 0 otherwise. */
int find_correct_audio_file(char *audio_path);

/* 1 when the UTF-8 line is a FILE line of an accepted type whose name stays
 * beside the sheet; *file_name receives the name (free()). 0 otherwise. */
int handle_file(const char *line, char **file_name);

/* An INDEX time "mm:ss:ff" or "hh:mm:ss:ff" (75 frames a second) in
 * milliseconds; -1 for a time of any other shape or out of range. */
int cue_time_to_ms(const char *time);

/* The line parsers over an open sheet positioned at its start:
 * cue_parse_text for encodings 0 and 1, cue_parse_utf16 for 2 and 3.
 * 1 when the sheet was read to its end (outputs handed out), 0 for a
 * malformed sheet (a REM without a second word, an INDEX with fewer than
 * three words; nothing handed out). */
int cue_parse_text(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                   char **album);
int cue_parse_utf16(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                    char **album);

/* Small helpers over the parser's records that the scanner itself does not
 * use; tools and tests read sheets with them. */

/* The parsers for a sheet that may not have opened: 0 for a null sheet,
 * else the parser's result. */
int cue_parse_text_if_open(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                           char **album);
int cue_parse_utf16_if_open(FILE *sheet, int encoding, cue_record_t **records, int *track_count,
                            char **album);
/* The number of a TRACK line (the keyword first, after spaces only, then a
 * number beginning with a digit); -1 when the line is no such line. */
int cue_track_number_of_line(const char *line);
/* 1 when the line contains "TITLE" and has a first word, else 0. */
int cue_is_title_line(const char *line);
/* Copies src's file name into dst (an empty text when src has none); the
 * old name of dst is released. -1 when a record is missing or memory runs
 * out, else 0. */
int cue_copy_file_name(cue_record_t *dst, const cue_record_t *src);
/* The parts of a text split at backslashes (empty parts count): the count,
 * and a new array of count new texts (free_cue_path_parts). */
int cue_count_path_parts(const char *text);
int cue_split_path(const char *text, char ***parts);
void free_cue_path_parts(char **parts, int count);

/* A list of texts with a head node that holds none. */
typedef struct audio_cue_node {
    char *text;
    struct audio_cue_node *next;
} audio_cue_node_t;

/* The head node, or null when it cannot be allocated. */
audio_cue_node_t *init_audio_cue_list(void);
/* A new node with a copy of text becomes the first node after the head;
 * 0, or -1 when memory runs out. */
int audio_cue_list_set_first(audio_cue_node_t *head, const char *text);
/* A new node with a copy of text at the end; 0 or -1. */
int audio_cue_list_append(audio_cue_node_t *head, const char *text);
/* Releases every node after the head (the head stays). */
void audio_cue_list_clear(audio_cue_node_t *head);
/* The node at a 1-based position, null when there is none. */
audio_cue_node_t *audio_cue_list_get(audio_cue_node_t *head, int position);
/* Logs the list at DEBUG level between two lines of dashes. */
void print_audio_cue_list(const audio_cue_node_t *head);
/* Clears the list and releases the head. */
void free_audio_cue_list(audio_cue_node_t *head);

#endif
