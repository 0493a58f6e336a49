/*
 * scan_bench.cc - the media scanner on a library of 10,000 small tagged
 * files (FLAC and MP3, 100 artists x 10 albums x 10 tracks, Latin and Han
 * names), scanned into an empty song.db with the pinyin dictionary, against
 * the floor: the same walk that only reads each file's media record through
 * the decoder library, with no database and no tag conversion.
 *
 * Each iteration runs the floor walk, then the scan, over a page cache that
 * both find equally warm. Reported: files per second of each (from the
 * median iteration) and their ratio (scan / floor; the target is at least
 * 0.8).
 *
 * The library is generated once under the build folder and kept: one short
 * FLAC and one short MP3 made by ffmpeg, then per file the base audio with
 * its own tags written in front (a Vorbis comment block, an ID3v2.4 tag),
 * which takes a second rather than 10,000 runs of ffmpeg.
 *
 *   build-bench/bench/scan/bench_scan
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "box.h"
#include "db_manager.h"
#include "file_scanner.h"
#include "play_order.h"
#include "table_song.h"
#include "util.h"
#include "zuvo_decoder.h"

namespace fs = std::filesystem;

namespace {

const std::string kData = TQ58_BENCH_DATA;
const std::string kLibrary = kData + "/library";
constexpr int kArtists = 100, kAlbums = 10, kTracks = 10;
constexpr int kFiles = kArtists * kAlbums * kTracks;
/* Changes whenever the generated library changes. */
const char kStamp[] = "scan-library-1";

const char *const kWords[] = {"Blue", "\xE6\x88\x91\xE7\x9A\x84", "Night", "\xC3\x89t\xC3\xA9",
                              "\xE7\x88\xB1\xE4\xBD\xA0", "River", "\xE6\x9C\x88\xE4\xBA\xAE",
                              "Zeit", "Dance", "\xE6\xB5\xB7"};
const char *const kGenres[] = {"Rock", "Pop", "Jazz", "\xE6\xB5\x81\xE8\xA1\x8C", "Classical"};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void le32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void syncsafe(std::string &out, uint32_t v)
{
    for (int shift = 21; shift >= 0; shift -= 7)
        out += static_cast<char>((v >> shift) & 0x7F);
}

struct Tags {
    std::string title, artist, album, genre, track;
};

/* base with its STREAMINFO and SEEKTABLE kept and every other metadata
 * block replaced by one Vorbis comment with the tags. */
std::string flac_with_tags(const std::string &base, const Tags &t)
{
    std::string blocks;
    size_t pos = 4;
    bool last = false;
    while (!last && pos + 4 <= base.size()) {
        auto head = static_cast<unsigned char>(base[pos]);
        last = head & 0x80;
        int type = head & 0x7F;
        size_t len = (static_cast<unsigned char>(base[pos + 1]) << 16) |
                     (static_cast<unsigned char>(base[pos + 2]) << 8) |
                     static_cast<unsigned char>(base[pos + 3]);
        if (type == 0 || type == 3) {
            blocks += static_cast<char>(type);
            blocks.append(base, pos + 1, 3 + len);
        }
        pos += 4 + len;
    }
    std::string comment;
    le32(comment, 5);
    comment += "bench";
    std::vector<std::string> fields = {"TITLE=" + t.title, "ARTIST=" + t.artist,
                                       "ALBUM=" + t.album, "GENRE=" + t.genre,
                                       "TRACKNUMBER=" + t.track};
    le32(comment, static_cast<uint32_t>(fields.size()));
    for (const auto &f : fields) {
        le32(comment, static_cast<uint32_t>(f.size()));
        comment += f;
    }
    std::string out = "fLaC" + blocks;
    out += static_cast<char>(0x80 | 4);
    out += static_cast<char>((comment.size() >> 16) & 0xFF);
    out += static_cast<char>((comment.size() >> 8) & 0xFF);
    out += static_cast<char>(comment.size() & 0xFF);
    out += comment;
    out.append(base, pos, std::string::npos);
    return out;
}

/* An ID3v2.4 tag (UTF-8 text frames) in front of untagged MP3 frames. */
std::string mp3_with_tags(const std::string &base, const Tags &t)
{
    std::string frames;
    for (const auto &[id, text] : {std::pair<const char *, const std::string *>{"TIT2", &t.title},
                                   {"TPE1", &t.artist},
                                   {"TALB", &t.album},
                                   {"TCON", &t.genre},
                                   {"TRCK", &t.track}}) {
        frames += id;
        syncsafe(frames, static_cast<uint32_t>(text->size() + 1));
        frames += std::string("\0\0\x03", 3);
        frames += *text;
    }
    std::string out = std::string("ID3\x04\x00\x00", 6);
    syncsafe(out, static_cast<uint32_t>(frames.size()));
    return out + frames + base;
}

bool make_library()
{
    if (read_file(kData + "/.stamp") == kStamp)
        return true;
    fs::remove_all(kLibrary);
    fs::create_directories(kData);
    std::string flac = kData + "/base.flac", mp3 = kData + "/base.mp3";
    std::string src = "-f lavfi -i sine=frequency=440:duration=0.5:sample_rate=44100 -ac 2 "
                      "-map_metadata -1 ";
    std::string ff = "ffmpeg -nostdin -v error -y ";
    if (run_system_cmd((ff + src + "-c:a flac " + shell_quote(flac)).c_str()) != 0 ||
        run_system_cmd((ff + src + "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 " +
                        shell_quote(mp3))
                           .c_str()) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        return false;
    }
    std::string flac_base = read_file(flac), mp3_base = read_file(mp3);
    size_t words = sizeof kWords / sizeof kWords[0];
    int n = 0;
    for (int a = 0; a < kArtists; a++) {
        std::string artist = std::string(kWords[a % words]) + " " + std::to_string(a);
        for (int b = 0; b < kAlbums; b++) {
            std::string album = std::string(kWords[(a + b) % words]) + " Album " + std::to_string(b);
            std::string dir = kLibrary + "/" + artist + "/" + album;
            fs::create_directories(dir);
            for (int t = 1; t <= kTracks; t++, n++) {
                Tags tags{std::string(kWords[(n * 7) % words]) + " song " + std::to_string(n), artist,
                          album, kGenres[n % 5], std::to_string(t)};
                bool is_flac = n % 2 == 0;
                std::string name = std::to_string(t) + " " + tags.title + (is_flac ? ".flac" : ".mp3");
                std::ofstream out(dir + "/" + name, std::ios::binary);
                out << (is_flac ? flac_with_tags(flac_base, tags) : mp3_with_tags(mp3_base, tags));
            }
        }
    }
    std::ofstream(kData + "/.stamp") << kStamp;
    return true;
}

/* The floor: the scan's walk (the same directory reads and file status
 * reads) with the decoder library's media read and nothing else. */
int floor_walk(const std::string &folder)
{
    int files = 0;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            files += floor_walk(path);
            continue;
        }
        if (!S_ISREG(st.st_mode) || get_file_class(e->d_name) != FILE_CLASS_AUDIO)
            continue;
        media_info_block *info = nullptr;
        if (GetAudioMediaInfo(path.c_str(), &info) >= 0 && info)
            files++;
        if (info) {
            for (char *text : {info->title, info->artist, info->album, info->genre, info->year,
                               info->comment, info->disc, info->track})
                free(text);
            free(info);
        }
    }
    closedir(dir);
    return files;
}

/* Standard output and error go to /dev/null while it lives: the stand-in
 * senders report every song, and their complaints that no panel daemon
 * listens would otherwise be timed as well. */
class Quiet {
public:
    Quiet()
    {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

/* A box root of its own with the dictionary and a mount table naming the
 * library as a USB partition. */
class BenchBox {
public:
    BenchBox()
    {
        std::string tmpl = (fs::temp_directory_path() / "tq58-scan-bench-XXXXXX").string();
        root_ = mkdtemp(tmpl.data()) ? tmpl : "";
        fs::create_directories(root_ + "/usr/data/zuvo/db");
        fs::create_directories(root_ + "/proc");
        if (fs::exists(TQ58_DIC_DB_PATH))
            fs::copy_file(TQ58_DIC_DB_PATH, root_ + "/usr/data/zuvo/db/dic.db");
        /* The library stays where it was made; the box reaches it at its
         * mount point through a link. */
        fs::create_directories(root_ + "/tmp");
        fs::create_directory_symlink(kLibrary, root_ + "/tmp/udisk0");
        std::ofstream(root_ + "/proc/mounts") << "/dev/sda1 " << root_ << "/tmp/udisk0 vfat rw 0 0\n";
        setenv("TQ58_ROOT", root_.c_str(), 1);
        box_root_reload();
        db_manager_server_init();
        /* Nothing plays from a folder listing. */
        set_play_type(0);
    }
    ~BenchBox()
    {
        close_db_server();
        unsetenv("TQ58_ROOT");
        box_root_reload();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    std::string root_;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ScanVsFloor(benchmark::State &state)
{
    if (!make_library()) {
        state.SkipWithError("cannot generate the library");
        return;
    }
    std::vector<double> scan_times, floor_times;
    int stored = 0, probed = 0;
    for (auto _ : state) {
        BenchBox box;
        double floor_s, scan_s;
        {
            Quiet quiet;
            auto t0 = std::chrono::steady_clock::now();
            probed = floor_walk(kLibrary);
            floor_s = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            scan_udisk_song();
            scan_s = seconds_since(t0);
        }
        stored = get_song_count();
        state.SetIterationTime(scan_s);
        scan_times.push_back(scan_s);
        floor_times.push_back(floor_s);
    }
    /* Medians: one iteration slowed by another process says little. */
    double scan_rate = stored / median(scan_times);
    double floor_rate = probed / median(floor_times);
    state.counters["songs_stored"] = stored;
    state.counters["scan_files_per_s"] = scan_rate;
    state.counters["floor_files_per_s"] = floor_rate;
    state.counters["scan_over_floor"] = scan_rate / floor_rate;
    if (stored != kFiles || probed != kFiles)
        state.SkipWithError("not every file was read");
}

BENCHMARK(BM_ScanVsFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
