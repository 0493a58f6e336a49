/*
 * sort_code.cc - sort codes of names, with the pinyin dictionary lookup.
 */
#include "sort_code.h"

#include <cctype>
#include <cstdint>

#include "db_internal.h"
#include "encode_util.h"
#include "util.h"

namespace {

bool ascii_letter(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int lower(uint32_t c)
{
    return tolower(static_cast<int>(c));
}

/* First byte of the dictionary's pinyin for a code point; 0 when there is
 * no row or its pinyin is NULL or empty. */
int pinyin_initial(sqlite3_stmt *stmt, uint32_t code_point)
{
    if (!stmt)
        return 0;
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, code_point);
    if (sqlite3_step(stmt) != SQLITE_ROW)
        return 0;
    const unsigned char *pinyin = sqlite3_column_text(stmt, 0);
    return pinyin ? pinyin[0] : 0;
}

/* Leading decimal digits plus 127, computed wide so that a long number
 * cannot wrap round into the low codes, and kept below SORT_CODE_NONE. */
int number_code(const char *text)
{
    int64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > SORT_CODE_MAX)
            return SORT_CODE_MAX;
    }
    value += 127;
    return value > SORT_CODE_MAX ? SORT_CODE_MAX : static_cast<int>(value);
}

} // namespace

int prepare_stmt_for_sort_code(sqlite3_stmt **stmt)
{
    if (!stmt)
        return SQLITE_MISUSE;
    int rc = SQLITE_OK;
    SqliteStmt prepared = db_prepare(DB_DIC, "select PINYIN from HAN_PINYIN where CODE = ?", &rc);
    if (!prepared)
        log_error("prepare sort code statement failed: %s", db_errmsg(DB_DIC));
    *stmt = prepared.release();
    return rc;
}

int get_name_sort_code(const char *text, sqlite3_stmt *stmt)
{
    if (!text)
        return SORT_CODE_NONE;
    const char *second = nullptr;
    uint32_t c1 = utf8_to_unicode(text, &second);

    if (c1 >= 128) {
        int p1 = pinyin_initial(stmt, c1);
        if (p1 == 0)
            return c1 > SORT_CODE_MAX ? SORT_CODE_MAX : static_cast<int>(c1);
        int code = p1 << 16;
        if (!second || *second == '\0')
            return code;
        uint32_t c2 = utf8_to_unicode(second, nullptr);
        return code | pinyin_initial(stmt, c2);
    }
    if (ascii_letter(c1)) {
        int code = lower(c1) << 16;
        uint32_t c2 = utf8_to_unicode(text + 1, nullptr);
        if (!ascii_letter(c2))
            return code;
        code |= lower(c2) << 8;
        uint32_t c3 = utf8_to_unicode(text + 2, nullptr);
        if (ascii_letter(c3))
            code |= lower(c3);
        return code;
    }
    if (c1 >= '0' && c1 <= '9')
        return number_code(text);
    return static_cast<int>(c1);
}

int get_pinyin_initial(const char *text)
{
    if (!text)
        return 0;
    uint32_t code = utf8_to_unicode(text, nullptr);
    /* The statement of the look-up by exec_sql, with the code point bound
     * instead of printed into it. */
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_DIC, "SELECT * FROM HAN_PINYIN WHERE CODE = ?1;");
    if (!stmt)
        return 0;
    sqlite3_bind_int64(stmt.get(), 1, code);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_count(stmt.get()) < 2)
        return 0;
    const unsigned char *pinyin = sqlite3_column_text(stmt.get(), 1);
    return pinyin ? pinyin[0] : 0;
}
