/*
 * library_bench.cc - the song library at the size of a large collection:
 *  - the insert path: synthetic songs stored through add_song in batches,
 *    with the pinyin dictionary in place, on a fresh box root per run
 *    (songs per second, size of song.db; arguments: songs per add_song
 *    call, songs in all);
 *  - the phone's library pages on 100,000 songs: every page kind at the
 *    first, the middle and the last page (milliseconds per page of 6 rows;
 *    the songs of one artist, album and genre both of an ordinary group and
 *    of a compilation of 4,000 songs that every 25th song belongs to),
 *    with the query plan of each kind printed to standard error
 *    (TQ58_BENCH_KEEP_LIBRARY=file keeps a copy of that song.db);
 *  - the fills of the now-playing list and the random order from that
 *    library (milliseconds per fill);
 *  - the folder page of a folder of 5,000 entries on the disk (500
 *    sub-folders, 4,500 audio files), at its first, middle and last page:
 *    "folder" as the page reads it (its kept sorted listing while the
 *    folder is unchanged) and "folder_relisted" with the folder listed and
 *    sorted again for each page (what every page cost before listings were
 *    kept, and what the first page of a changed folder costs).
 *
 *   build-bench/bench/library/bench_library
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "box.h"
#include "comm_cjson.h"
#include "db_manager.h"
#include "file_scanner.h"
#include "link_pages.h"
#include "table_custom_playlist.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"

namespace fs = std::filesystem;

namespace {

/* Name parts as a large collection mixes them: Latin, accented Latin,
 * Han (dictionary lookups) and numbers. */
const char *const k_words[] = {"Blue", "night", "\xE6\x88\x91\xE7\x9A\x84", "\xC3\x89t\xC3\xA9",
                               "07", "River", "\xE7\x88\xB1\xE4\xBD\xA0", "(live)", "Zeit",
                               "\xE6\x9C\x88\xE4\xBA\xAE", "Dance", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"};
constexpr size_t k_word_count = sizeof k_words / sizeof k_words[0];

const char *const k_big_album = "Compilation";
const char *const k_big_artist = "Various Artists";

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
        if (i % 25 == 7) {
            /* Every 25th song also on one large compilation (4,000 songs),
             * whose artist and album pages run deep. */
            s.album = k_big_album;
            s.artist = k_big_artist;
        }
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
        reopen();
    }
    /* Points the box root and the databases at this box again (after a
     * case that made a box of its own). */
    void reopen() const
    {
        setenv("TQ58_ROOT", root_.c_str(), 1);
        box_root_reload();
        db_manager_server_init();
    }
    const std::string &root() const { return root_; }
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

/* ---- library pages and list fills on 100,000 songs ---------------------- */

namespace {

constexpr int k_library_songs = 100000;
constexpr int k_favourites = 2000;   /* every 50th song */
constexpr int k_custom_songs = 1000; /* every 100th song, in playlist 7 */
constexpr int k_custom_playlist = 7;
constexpr int k_folder_entries = 5000; /* a large folder: every 10th entry a sub-folder */
constexpr int k_page = 6;              /* rows per page, as the control server asks */

/* The library, built once and shared by the page and fill cases. */
class Library {
public:
    static Library &get()
    {
        static Library library;
        if (getenv("TQ58_ROOT") != library.box_.root() || !get_db(DB_SONG))
            library.box_.reopen();
        return library;
    }

    std::vector<Song> songs;
    std::vector<decoder_info_t> records;
    std::vector<file_data_t> folder;
    std::vector<std::string> folder_texts;

    /* List 0 holding every song (the queue pages read it). */
    void all_songs_in_list0()
    {
        if (get_list_song_count(LIST_NOW_PLAYING) == k_library_songs)
            return;
        rebuild_list(LIST_NOW_PLAYING);
        all_song_add_playlist_server(LIST_NOW_PLAYING);
    }

    static void rebuild_list(int list)
    {
        drop_list_song_table(list);
        drop_playlist_server(list);
        create_playlist_server(list, "");
    }

private:
    Library()
    {
        songs = make_songs(k_library_songs);
        records = records_of(songs);
        for (int first = 0; first < k_library_songs; first += 1000)
            add_song(records.data() + first, 1000);
        std::vector<decoder_info_t> favourites, custom;
        for (int i = 0; i < k_library_songs; i += k_library_songs / k_favourites)
            favourites.push_back(records[static_cast<size_t>(i)]);
        for (int i = 0; i < k_library_songs; i += k_library_songs / k_custom_songs)
            custom.push_back(records[static_cast<size_t>(i)]);
        add_my_love(favourites.data(), static_cast<int>(favourites.size()));
        create_custom_playlist_table();
        add_song_to_custom_playlist(k_custom_playlist, custom.data(), static_cast<int>(custom.size()));

        /* A folder listing: half of its files in the library, half not. */
        folder_texts.reserve(2 * k_folder_entries);
        for (int i = 0; i < k_folder_entries; i++) {
            file_data_t e{};
            bool in_library = i % 2 == 0;
            folder_texts.push_back(in_library ? songs[static_cast<size_t>(i)].path
                                              : "/tmp/udisk1/Folder/" + std::to_string(i) + ".flac");
            folder_texts.push_back(in_library ? songs[static_cast<size_t>(i)].name
                                              : std::to_string(i) + ".flac");
            e.path = folder_texts[folder_texts.size() - 2].data();
            e.name = folder_texts.back().data();
            e.is_dir = i % 10 == 0;
            folder.push_back(e);
        }
        for (size_t i = 0; i < folder.size(); i++) { /* the texts moved while growing */
            folder[i].path = folder_texts[2 * i].data();
            folder[i].name = folder_texts[2 * i + 1].data();
        }
        /* A copy to look at with the sqlite3 shell. */
        if (const char *keep = getenv("TQ58_BENCH_KEEP_LIBRARY"))
            fs::copy_file(box_.root() + "/usr/data/zuvo/db/song.db", keep,
                          fs::copy_options::overwrite_existing);
    }

    BenchBox box_;
};

/* Prints the query plan of every statement that op runs on song.db, on
 * the main connection or on the pages' reader connection. */
void print_query_plans(const std::string &kind, const std::function<void()> &op)
{
    std::vector<std::string> statements;
    auto trace = [](unsigned, void *ctx, void *stmt, void *) {
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
        auto *seen = static_cast<std::vector<std::string> *>(ctx);
        if (sql && strcasecmp(sql, "begin") != 0 && strcasecmp(sql, "commit") != 0 &&
            std::find(seen->begin(), seen->end(), sql) == seen->end())
            seen->push_back(sql);
        return 0;
    };
    /* A first read opens the reader connection. */
    op();
    sqlite3 *reader = db_song_reader_handle();
    {
        auto guard = db_lock();
        sqlite3 *db = get_db(DB_SONG);
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, &statements);
        if (reader)
            sqlite3_trace_v2(reader, SQLITE_TRACE_STMT, trace, &statements);
        op();
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
        if (reader)
            sqlite3_trace_v2(reader, 0, nullptr, nullptr);
    }
    auto guard = db_lock();

    fprintf(stderr, "\n== query plan: %s\n", kind.c_str());
    for (const std::string &sql : statements) {
        fprintf(stderr, "%s\n", sql.c_str());
        SqliteStmt plan = db_prepare(DB_SONG, ("EXPLAIN QUERY PLAN " + sql).c_str());
        std::map<int, int> depth;
        while (plan && sqlite3_step(plan.get()) == SQLITE_ROW) {
            int id = sqlite3_column_int(plan.get(), 0);
            int parent = sqlite3_column_int(plan.get(), 1);
            depth[id] = depth.count(parent) ? depth[parent] + 1 : 1;
            fprintf(stderr, "%*s%s\n", 2 * depth[id], "",
                    reinterpret_cast<const char *>(sqlite3_column_text(plan.get(), 3)));
        }
    }
}

struct PageKind {
    const char *name;
    std::function<int()> total;                   /* rows of the whole walk */
    std::function<int(int offset)> read;          /* one page: rows read */
    std::function<void()> prepare = [] {};
};

template <typename Item>
int read_page(int (*op)(Item *, int, int, int *), void (*release)(Item *, int), int offset)
{
    Item items[k_page] = {};
    int n = 0;
    op(items, k_page, offset, &n);
    release(items, n);
    return n;
}

template <typename Item>
int read_named_page(int (*op)(Item *, int, int, int *, const char *), void (*release)(Item *, int),
                    const char *name, int offset)
{
    Item items[k_page] = {};
    int n = 0;
    op(items, k_page, offset, &n, name);
    release(items, n);
    return n;
}

const Song &middle_song()
{
    return Library::get().songs[k_library_songs / 2];
}

std::vector<PageKind> page_kinds()
{
    return {
        {"all_songs", [] { return get_song_count(); },
         [](int o) { return read_page(linker_get_all_song, free_link_song_items, o); }},
        {"artists", [] { return get_artist_count(); },
         [](int o) { return read_page(linker_get_artist, free_link_group_items, o); }},
        {"albums", [] { return get_album_count(); },
         [](int o) { return read_page(linker_get_album, free_link_group_items, o); }},
        {"genres", [] { return get_style_count(); },
         [](int o) { return read_page(linker_get_style, free_link_group_items, o); }},
        {"artist_songs", [] { return get_song_count_by_artist(middle_song().artist.c_str()); },
         [](int o) {
             return read_named_page(linker_get_song_by_artist, free_link_song_items,
                                    middle_song().artist.c_str(), o);
         }},
        {"album_songs", [] { return get_song_count_by_album(middle_song().album.c_str()); },
         [](int o) {
             return read_named_page(linker_get_song_by_album, free_link_song_items,
                                    middle_song().album.c_str(), o);
         }},
        {"big_artist_songs", [] { return get_song_count_by_artist(k_big_artist); },
         [](int o) {
             return read_named_page(linker_get_song_by_artist, free_link_song_items, k_big_artist, o);
         }},
        {"big_album_songs", [] { return get_song_count_by_album(k_big_album); },
         [](int o) {
             return read_named_page(linker_get_song_by_album, free_link_song_items, k_big_album, o);
         }},
        {"genre_songs", [] { return get_song_count_by_style(middle_song().genre.c_str()); },
         [](int o) {
             return read_named_page(linker_get_song_by_style, free_link_song_items,
                                    middle_song().genre.c_str(), o);
         }},
        {"now_playing", [] { return get_list_song_count(LIST_NOW_PLAYING); },
         [](int o) {
             link_queue_item_t items[k_page] = {};
             int n = 0;
             linker_get_play_list_song(items, k_page, o, &n, LIST_NOW_PLAYING, 0);
             free_link_queue_items(items, n);
             return n;
         },
         [] { Library::get().all_songs_in_list0(); }},
        {"favourites", [] { return get_list_my_love_count(); },
         [](int o) { return read_page(linker_get_song_by_my_love, free_link_playlist_song_items, o); }},
        {"custom_playlist", [] { return get_custom_playlist_count(k_custom_playlist); },
         [](int o) {
             link_playlist_song_item_t items[k_page] = {};
             int n = 0;
             linker_get_song_by_custom_playlist(items, k_page, o, k_custom_playlist, &n);
             free_link_playlist_song_items(items, n);
             return n;
         }},
    };
}

/* Where in the walk a page starts: 0 first, 1 middle, 2 last. */
int page_offset(int total, int where)
{
    switch (where) {
    case 0: return 0;
    case 1: return total / 2;
    default: return total > k_page ? total - k_page : 0;
    }
}

void BM_Page(benchmark::State &state, PageKind kind, int where)
{
    Library::get();
    kind.prepare();
    int total = kind.total();
    int offset = page_offset(total, where);
    static std::set<std::string> planned;
    if (planned.insert(kind.name).second)
        print_query_plans(kind.name, [&] { kind.read(page_offset(total, 2)); });

    int rows = 0;
    for (auto _ : state)
        rows = kind.read(offset);
    if (rows != std::min(k_page, total - offset))
        state.SkipWithError("short page");
    state.counters["rows_total"] = total;
    state.counters["offset"] = offset;
}

/* ---- the folder page ---- */

constexpr int k_disk_folder_entries = 5000;
const char *const k_disk_folder = "/tmp/udisk0/Big/";

/* The folder on the library's box root, made once; a listing is kept only
 * once its folder is two seconds old, so the first use waits for that. */
void make_disk_folder()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    const std::string dir = std::string(getenv("TQ58_ROOT")) + k_disk_folder;
    fs::create_directories(dir);
    for (int i = 0; i < k_disk_folder_entries; i++) {
        const std::string name = std::string(k_words[static_cast<size_t>(i) % k_word_count]) + " " +
                                 std::to_string(i * 7919 % k_disk_folder_entries);
        if (i % 10 == 0)
            fs::create_directories(dir + name);
        else
            std::ofstream(dir + name + (i % 3 ? ".flac" : ".mp3"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
}

/* One folder page as the control server makes it (without the send): the
 * entry count; the packed items in *items. */
int folder_page(bool relisted, int offset, int *items)
{
    char *json = nullptr;
    int count = 0;
    *items = 0;
    if (relisted) {
        file_scanner_free_buf();
        count = file_scanner_folder_to_buf(k_disk_folder);
        auto listing = file_scanner_lock();
        file_data_t *entries = file_scanner_get_buf();
        if (count > 0 && entries) {
            file_scanner_sort_buf(entries, count);
            *items = cjson_pack_folder_list(0, entries, &json, count, offset);
        }
    } else {
        auto listing = file_scanner_lock();
        file_scanner_free_buf();
        count = file_scanner_list_sorted(k_disk_folder);
        file_data_t *entries = file_scanner_get_buf();
        if (count > 0 && entries)
            *items = cjson_pack_folder_list(0, entries, &json, count, offset);
    }
    free(json);
    return count;
}

void BM_FolderPage(benchmark::State &state, bool relisted, int where)
{
    Library::get();
    make_disk_folder();
    int items = 0;
    const int total = folder_page(relisted, 0, &items);
    const int offset = where == 0 ? 0 : where == 1 ? total / 2 : std::max(0, total - 6);
    for (auto _ : state)
        folder_page(relisted, offset, &items);
    if (total != k_disk_folder_entries || items <= 0)
        state.SkipWithError("the folder was not listed whole");
    state.counters["entries"] = total;
    state.counters["items"] = items;
    state.counters["offset"] = offset;
}

struct FillKind {
    const char *name;
    int list;
    std::function<int()> fill;
};

std::vector<FillKind> fill_kinds()
{
    return {
        {"all_songs", LIST_NOW_PLAYING, [] { return all_song_add_playlist_server(LIST_NOW_PLAYING); }},
        {"artist", LIST_NOW_PLAYING,
         [] { return artist_song_add_playlist_server(LIST_NOW_PLAYING, middle_song().artist.c_str()); }},
        {"album", LIST_NOW_PLAYING,
         [] { return album_song_add_playlist_server(LIST_NOW_PLAYING, middle_song().album.c_str()); }},
        {"genre", LIST_NOW_PLAYING,
         [] { return style_song_add_playlist_server(LIST_NOW_PLAYING, middle_song().genre.c_str()); }},
        {"favourites", LIST_NOW_PLAYING, [] { return my_love_song_add_playlist_server(LIST_NOW_PLAYING); }},
        {"folder", LIST_NOW_PLAYING,
         [] {
             Library &lib = Library::get();
             return folder_song_add_playlist_server(LIST_NOW_PLAYING, "/tmp/udisk0/Folder/",
                                                    lib.folder.data(), k_folder_entries);
         }},
        {"random_order", LIST_RANDOM,
         [] { return curlist_to_random_playlist_server(LIST_NOW_PLAYING, k_library_songs / 2); }},
    };
}

void BM_Fill(benchmark::State &state, FillKind kind)
{
    Library &lib = Library::get();
    auto reset = [&] {
        if (kind.list == LIST_RANDOM)
            lib.all_songs_in_list0();
        Library::rebuild_list(kind.list);
    };
    static std::set<std::string> planned;
    if (planned.insert(kind.name).second) {
        reset();
        print_query_plans(std::string("fill ") + kind.name, [&] { kind.fill(); });
    }
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        int rc = kind.fill();
        state.PauseTiming();
        if (rc != 0)
            state.SkipWithError("fill failed");
        rows = get_list_song_count(kind.list);
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
}

int register_page_and_fill_cases()
{
    const char *const wheres[] = {"first", "middle", "last"};
    for (const PageKind &kind : page_kinds())
        for (int where = 0; where < 3; where++)
            benchmark::RegisterBenchmark(
                (std::string("BM_Page/") + kind.name + "/" + wheres[where]).c_str(),
                [kind, where](benchmark::State &state) { BM_Page(state, kind, where); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
    for (bool relisted : {false, true})
        for (int where = 0; where < 3; where++)
            benchmark::RegisterBenchmark(
                (std::string("BM_Page/") + (relisted ? "folder_relisted/" : "folder/") + wheres[where]).c_str(),
                [relisted, where](benchmark::State &state) { BM_FolderPage(state, relisted, where); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
    for (const FillKind &kind : fill_kinds())
        benchmark::RegisterBenchmark((std::string("BM_Fill/") + kind.name).c_str(),
                                     [kind](benchmark::State &state) { BM_Fill(state, kind); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    return 0;
}

const int k_registered = register_page_and_fill_cases();

} // namespace
