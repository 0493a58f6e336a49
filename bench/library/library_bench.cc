/*
 * library_bench.cc - the song library's insert path: synthetic songs stored
 * through add_song in batches, with the pinyin dictionary in place, on a
 * fresh box root per run. Reports songs per second and the size of song.db.
 *
 *   build-bench/bench/library/bench_library
 *
 * Arguments of each case: songs per add_song call, songs in all.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "box.h"
#include "db_manager.h"
#include "table_song.h"

namespace fs = std::filesystem;

namespace {

/* Name parts as a large collection mixes them: Latin, accented Latin,
 * Han (dictionary lookups) and numbers. */
const char *const k_words[] = {"Blue", "night", "\xE6\x88\x91\xE7\x9A\x84", "\xC3\x89t\xC3\xA9",
                               "07", "River", "\xE7\x88\xB1\xE4\xBD\xA0", "(live)", "Zeit",
                               "\xE6\x9C\x88\xE4\xBA\xAE", "Dance", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"};
constexpr size_t k_word_count = sizeof k_words / sizeof k_words[0];

struct Song {
    std::string path, name, title, album, artist, genre;
};

std::vector<Song> make_songs(int n)
{
    std::vector<Song> songs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        Song &s = songs[static_cast<size_t>(i)];
        size_t w = static_cast<size_t>(i);
        s.name = std::string(k_words[w % k_word_count]) + " " + std::to_string(i) + ".flac";
        s.path = "/tmp/udisk0/Music/" + std::to_string(i / 12) + "/" + s.name;
        s.title = std::string(k_words[(w * 7) % k_word_count]) + " " + k_words[(w / 3) % k_word_count];
        s.album = std::string(k_words[(w / 12) % k_word_count]) + " " + std::to_string(i / 12);
        s.artist = std::string(k_words[(w / 40) % k_word_count]) + " " + std::to_string(i / 120);
        s.genre = k_words[(w / 500) % k_word_count];
    }
    return songs;
}

std::vector<decoder_info_t> records_of(std::vector<Song> &songs)
{
    std::vector<decoder_info_t> records(songs.size());
    for (size_t i = 0; i < songs.size(); i++) {
        decoder_info_t &r = records[i];
        r.path = songs[i].path.data();
        r.name = songs[i].name.data();
        r.title = songs[i].title.data();
        r.album = songs[i].album.data();
        r.artist = songs[i].artist.data();
        r.genre = songs[i].genre.data();
        r.track = static_cast<int>(i % 12) + 1;
        r.duration = 180 + static_cast<int>(i % 300);
        r.sample_rate = 44100;
        r.bits_per_sample = 16;
        r.channels = 2;
        r.bit_rate = 1411;
    }
    return records;
}

/* A fresh box root with the dictionary; removed when the run ends. */
class BenchBox {
public:
    BenchBox()
    {
        std::string tmpl = (fs::temp_directory_path() / "tq58-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        root_ = tmpl;
        fs::create_directories(root_ + "/usr/data/zuvo/db");
        if (fs::exists(TQ58_DIC_DB_PATH))
            fs::copy_file(TQ58_DIC_DB_PATH, root_ + "/usr/data/zuvo/db/dic.db");
        setenv("TQ58_ROOT", root_.c_str(), 1);
        box_root_reload();
        db_manager_server_init();
    }
    ~BenchBox()
    {
        close_db_server();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    uintmax_t song_db_bytes() const { return fs::file_size(root_ + "/usr/data/zuvo/db/song.db"); }

private:
    std::string root_;
};

void BM_AddSong(benchmark::State &state)
{
    const int batch = static_cast<int>(state.range(0));
    const int total = static_cast<int>(state.range(1));
    std::vector<Song> songs = make_songs(total);
    std::vector<decoder_info_t> records = records_of(songs);
    uintmax_t bytes = 0;
    int stored = 0;

    for (auto _ : state) {
        state.PauseTiming();
        {
            BenchBox box;
            stored = 0;
            state.ResumeTiming();
            for (int first = 0; first < total; first += batch)
                stored += add_song(records.data() + first, std::min(batch, total - first));
            state.PauseTiming();
            bytes = box.song_db_bytes();
        }
        state.ResumeTiming();
    }
    if (stored != total)
        state.SkipWithError("not every song was stored");
    state.counters["songs/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["db_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["bytes/song"] = static_cast<double>(bytes) / total;
}

} // namespace

BENCHMARK(BM_AddSong)
    ->ArgNames({"batch", "songs"})
    ->Args({1000, 100000})
    ->Args({100, 100000})
    ->Args({1, 10000}) /* the scanner's pattern: one transaction per file */
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
