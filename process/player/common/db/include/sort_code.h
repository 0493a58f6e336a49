/*
 * sort_code.h - the 32-bit sort code stored beside every name the library
 * shows in order: ASCII names by their first three letters, leading numbers
 * by value, Han names by the pinyin initials of their first two characters
 * (from the HAN_PINYIN dictionary in dic.db), anything else by its first
 * code point.
 *
 * A batch prepares the dictionary statement once, computes the codes of its
 * names with it and finalizes it at the end, inside one read transaction on
 * dic.db.
 */
#ifndef TQ58_SORT_CODE_H
#define TQ58_SORT_CODE_H

#include <sqlite3.h>

/* The code of a missing (NULL) name: after every name. */
#define SORT_CODE_NONE 0x7FFFFFFF
/* Codes of numbers and code points stay below SORT_CODE_NONE. */
#define SORT_CODE_MAX (SORT_CODE_NONE - 1)

/* Prepares "select PINYIN from HAN_PINYIN where CODE = ?" on dic.db.
 * SQLite's result; *stmt is null on failure (logged). */
int prepare_stmt_for_sort_code(sqlite3_stmt **stmt);

/* The sort code of a UTF-8 text; SORT_CODE_NONE for a null text. A null
 * statement (no dictionary) gives non-ASCII names their code point. */
int get_name_sort_code(const char *text, sqlite3_stmt *stmt);

/* The first byte of the pinyin of the text's first character from dic.db's
 * HAN_PINYIN (its second column), 0 when the dictionary has no row for it
 * or is not open. A look-up of its own, outside any batch. */
int get_pinyin_initial(const char *text);

#endif
