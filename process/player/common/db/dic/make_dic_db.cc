/*
 * make_dic_db.cc - build-time generator of dic.db, the pinyin dictionary.
 *
 * Reads the Unihan readings file on standard input and writes HAN_PINYIN
 * (CODE INTEGER PRIMARY KEY, PINYIN TEXT) into the database named by its
 * argument: for every character with a kMandarin reading, the first reading
 * in plain ASCII lower case ("ài" becomes "ai", "lǜ" becomes "lu"), so that
 * Han names sort among the Latin names of the same initial. The file is
 * written beside its place and renamed there, so an interrupted build never
 * leaves half a dictionary.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sqlite3.h>

namespace {

/* The base letter of a pinyin letter with a tone mark or umlaut; 0 for a
 * combining mark (dropped); -1 for anything else. */
int fold(char32_t c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? static_cast<int>(c - 'A' + 'a') : static_cast<int>(c);
    if (c >= 0x300 && c <= 0x36F)
        return 0;
    switch (c) {
    case U'ā': case U'á': case U'ǎ': case U'à': return 'a';
    case U'ē': case U'é': case U'ě': case U'è': case U'ê': return 'e';
    case U'ī': case U'í': case U'ǐ': case U'ì': return 'i';
    case U'ō': case U'ó': case U'ǒ': case U'ò': return 'o';
    case U'ū': case U'ú': case U'ǔ': case U'ù': return 'u';
    case U'ü': case U'ǖ': case U'ǘ': case U'ǚ': case U'ǜ': return 'u';
    case U'ḿ': return 'm';
    case U'ń': case U'ň': case U'ǹ': return 'n';
    default: return -1;
    }
}

/* Decodes one UTF-8 sequence at s[i], advancing i; U+FFFD for a bad one. */
char32_t next_code_point(const std::string &s, size_t &i)
{
    unsigned char b = static_cast<unsigned char>(s[i++]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0)
        return 0xFFFD;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 0; k < extra; k++) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return c;
}

bool ascii_reading(const std::string &reading, std::string &out, std::string &bad)
{
    out.clear();
    for (size_t i = 0; i < reading.size();) {
        char32_t c = next_code_point(reading, i);
        int f = fold(c);
        if (f < 0) {
            bad = reading;
            return false;
        }
        if (f > 0)
            out += static_cast<char>(f);
    }
    return !out.empty();
}

bool exec(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "make_dic_db: %s: %s\n", sql, err ? err : "");
        sqlite3_free(err);
        return false;
    }
    return true;
}

/* Fewer rows than this means the input was not the readings file. */
const long k_min_rows = 10000;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_dic_db OUTPUT.db < Unihan_Readings.txt\n");
        return 2;
    }
    std::string out_path = argv[1];
    std::string tmp_path = out_path + ".tmp";
    std::remove(tmp_path.c_str());

    sqlite3 *db = nullptr;
    if (sqlite3_open(tmp_path.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "make_dic_db: cannot create %s\n", tmp_path.c_str());
        sqlite3_close(db);
        return 1;
    }
    bool ok = exec(db, "CREATE TABLE HAN_PINYIN (CODE INTEGER PRIMARY KEY, PINYIN TEXT)") &&
              exec(db, "begin");
    sqlite3_stmt *insert = nullptr;
    if (ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO HAN_PINYIN (CODE, PINYIN) VALUES (?, ?)",
                                 -1, &insert, nullptr) != SQLITE_OK)
        ok = false;

    long rows = 0;
    std::string line, ascii, bad;
    while (ok && std::getline(std::cin, line)) {
        /* "U+4E2D<TAB>kMandarin<TAB>zhōng zhòng" */
        if (line.rfind("U+", 0) != 0)
            continue;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || line.compare(t1 + 1, t2 - t1 - 1, "kMandarin") != 0)
            continue;
        std::string readings = line.substr(t2 + 1);
        std::string first = readings.substr(0, readings.find(' '));
        long code = strtol(line.c_str() + 2, nullptr, 16);
        if (!ascii_reading(first, ascii, bad)) {
            fprintf(stderr, "make_dic_db: U+%04lX: reading \"%s\" not folded, skipped\n", code,
                    bad.c_str());
            continue;
        }
        sqlite3_bind_int64(insert, 1, code);
        sqlite3_bind_text(insert, 2, ascii.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            fprintf(stderr, "make_dic_db: insert failed: %s\n", sqlite3_errmsg(db));
            ok = false;
        }
        sqlite3_reset(insert);
        rows++;
    }
    sqlite3_finalize(insert);
    if (ok && rows < k_min_rows) {
        fprintf(stderr, "make_dic_db: only %ld readings on the input\n", rows);
        ok = false;
    }
    ok = ok && exec(db, "commit");
    sqlite3_close(db);
    if (!ok || std::rename(tmp_path.c_str(), out_path.c_str()) != 0) {
        std::remove(tmp_path.c_str());
        return 1;
    }
    printf("make_dic_db: %ld characters in %s\n", rows, out_path.c_str());
    return 0;
}
