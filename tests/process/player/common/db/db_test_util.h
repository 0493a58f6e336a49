/*
 * db_test_util.h - fixtures of the database tests: a box root with the
 * database folder, the built pinyin dictionary, the sqlite3 shell to look
 * at (or prepare) the files, and media records that own their texts.
 */
#ifndef TQ58_TEST_DB_UTIL_H
#define TQ58_TEST_DB_UTIL_H

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "box_root.h"
#include "decoder_info.h"

/* Where the build puts dic.db. */
std::string built_dic_db();

/* A media record whose texts live as long as it does. */
struct MediaRecord {
    std::optional<std::string> path, name, title, album, artist, genre;
    int disc = 0, track = 0, is_cue = 0, is_iso = 0, is_dsd = 0;
    int duration = 0, sample_rate = 44100, bits = 16, channels = 2, bit_rate = 1411;

    decoder_info_t record();
};

/* n songs "/tmp/udisk0/<prefix><i>.flac" with artist "Artist <i % 7>". */
std::vector<MediaRecord> synthetic_songs(const std::string &prefix, int n);
std::vector<decoder_info_t> records_of(std::vector<MediaRecord> &songs);

class DbTest : public ::testing::Test {
protected:
    void TearDown() override;

    /* Copies the built dic.db into the box; false when none was built. */
    bool install_dic();
    /* db_manager_server_init on the box. */
    void start();
    /* close_db_server, then start again (a second boot). */
    void restart();
    /* Host path of a database file ("song.db"). */
    std::string db_file(const std::string &name) const;
    /* Output lines of the sqlite3 shell on a database of the box, joined
     * with "\n" (list mode, "|" between columns). */
    std::string shell(const std::string &db, const std::string &sql) const;

    BoxRoot box_;
};

#endif
