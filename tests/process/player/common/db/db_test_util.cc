/*
 * db_test_util.cc - fixtures of the database tests.
 */
#include "db_test_util.h"

#include <filesystem>

#include "box.h"
#include "db_manager.h"
#include "util.h"

namespace fs = std::filesystem;

std::string built_dic_db()
{
    return binary_path("rootfs/usr/data/zuvo/db/dic.db");
}

namespace {

char *text(std::optional<std::string> &s)
{
    return s ? s->data() : nullptr;
}

int collect_line(const char *line, void *arg)
{
    auto *out = static_cast<std::string *>(arg);
    if (!out->empty())
        *out += "\n";
    *out += line;
    return 0;
}

} // namespace

decoder_info_t MediaRecord::record()
{
    decoder_info_t r{};
    r.path = text(path);
    r.name = text(name);
    r.title = text(title);
    r.album = text(album);
    r.artist = text(artist);
    r.genre = text(genre);
    r.disc = disc;
    r.track = track;
    r.is_cue = is_cue;
    r.is_iso = is_iso;
    r.is_dsd = is_dsd;
    r.duration = duration;
    r.sample_rate = sample_rate;
    r.bits_per_sample = bits;
    r.channels = channels;
    r.bit_rate = bit_rate;
    return r;
}

std::vector<MediaRecord> synthetic_songs(const std::string &prefix, int n)
{
    std::vector<MediaRecord> songs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        MediaRecord &s = songs[static_cast<size_t>(i)];
        s.name = prefix + std::to_string(i) + ".flac";
        s.path = "/tmp/udisk0/" + *s.name;
        s.title = "Title " + std::to_string(i);
        s.artist = "Artist " + std::to_string(i % 7);
        s.album = "Album " + std::to_string(i % 11);
        s.genre = "Genre";
        s.track = i % 20 + 1;
        s.duration = 200 + i;
    }
    return songs;
}

std::vector<decoder_info_t> records_of(std::vector<MediaRecord> &songs)
{
    std::vector<decoder_info_t> records;
    for (auto &s : songs)
        records.push_back(s.record());
    return records;
}

void DbTest::TearDown()
{
    close_db_server();
}

bool DbTest::install_dic()
{
    if (!fs::exists(built_dic_db()))
        return false;
    fs::copy_file(built_dic_db(), db_file("dic.db"), fs::copy_options::overwrite_existing);
    return true;
}

void DbTest::start()
{
    db_manager_server_init();
}

void DbTest::restart()
{
    close_db_server();
    start();
}

std::string DbTest::db_file(const std::string &name) const
{
    return box_.path("/usr/data/zuvo/db/" + name);
}

std::string DbTest::shell(const std::string &db, const std::string &sql) const
{
    std::string out;
    std::string cmd = "sqlite3 " + shell_quote(db_file(db)) + " " + shell_quote(sql) + " 2>&1";
    popen_read_lines(cmd.c_str(), 4096, collect_line, &out);
    return out;
}
