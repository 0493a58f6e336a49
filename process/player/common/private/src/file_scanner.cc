/*
 * file_scanner.cc - the media scanner (the walk of every mounted partition
 * into SONG) and the folder lister (the process-wide listing of one folder
 * with its CUE tracks), with the listing's sort.
 *
 * The scan runs on the control server's scan thread and shares nothing
 * with the lister but the atomic stop flag and, when the now-playing list
 * came from a folder, the release of the listing. The walk itself touches
 * no database: it hands batches of media records to a writer thread that
 * stores them with add_song, one transaction a batch (one a song would cost
 * a journal sync per file, slower on a USB stick than reading its tags),
 * and reports them once they are committed.
 *
 * Every path kept, stored or listed here is a box path; the directory
 * calls get box_path() of it, and what the system gives back (the mount
 * table, realpath) is mapped back with box_path_from_host() first.
 */
#include "file_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "box.h"
#include "comm_handler_interface.h"
#include "cue_parse.h"
#include "db_manager.h"
#include "decoder.h"
#include "play_order.h"
#include "sort_code.h"
#include "sysconfig.h"
#include "table_list_song.h"
#include "table_song.h"
#include "util.h"

namespace {

using Clock = std::chrono::steady_clock;

const char k_scan_report[] = "a622";
/* The play-order sequencer's list kind of a folder listing. */
constexpr int k_play_type_folder = 4;
const char k_tmp[] = "/tmp";

/* ---- module state ------------------------------------------------------ */

std::atomic<int> g_stop_scan{0};
/* Songs stored by the current scan (the last scan's total afterwards). */
std::atomic<int> g_scan_count{0};

/* Guards the listing. Recursive so that a caller holding file_scanner_lock()
 * can sort or release the listing it reads. */
std::recursive_mutex g_scanner_lock;
/* Written only under the lock; atomic so that the two unlocked getters
 * never race with a release on another thread. */
std::atomic<file_data_t *> g_listing{nullptr};
std::atomic<int> g_listing_count{0};
/* Entries that the array holds (the count above is -1 after a failed
 * allocation and 0 after an empty listing, while an earlier array stays). */
int g_listing_owned = 0;

/* ---- the folder pages' sorted listings ----------------------------------- */

/* What a listing was read from, as the file system stamps it: the folder
 * itself (its entries), its CUE sheets and their audio files. */
struct SourceStamp {
    std::string path; /* box path */
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool stamp_of(const std::string &path, SourceStamp &out)
{
    struct stat st;
    if (stat(box_path(path).c_str(), &st) != 0)
        return false;
    out.path = path;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtime = st.st_mtim;
    out.ctime = st.st_ctim;
    return true;
}

bool unchanged(const SourceStamp &was)
{
    SourceStamp now;
    return stamp_of(was.path, now) && now.dev == was.dev && now.ino == was.ino &&
           now.size == was.size && same_time(now.mtime, was.mtime) && same_time(now.ctime, was.ctime);
}

/* The coarsest time stamp of the disks' file systems (FAT keeps even
 * seconds): a source stamped this close to its listing, or later, may
 * change again without a new stamp, so its listing is not kept. */
constexpr time_t k_stamp_grain_s = 2;

bool settled(const SourceStamp &st, const struct timespec &listed)
{
    auto before = [&listed](const struct timespec &t) {
        return t.tv_sec + k_stamp_grain_s < listed.tv_sec ||
               (t.tv_sec + k_stamp_grain_s == listed.tv_sec && t.tv_nsec < listed.tv_nsec);
    };
    return before(st.mtime) && before(st.ctime);
}

/* A sorted listing kept for the folder pages, with its array. */
struct SortedListing {
    std::string folder; /* as listing_folder gives it */
    std::vector<SourceStamp> sources;
    file_data_t *array = nullptr;
    int count = 0;
    SortedListing() = default;
    SortedListing(const SortedListing &) = delete;
    SortedListing &operator=(const SortedListing &) = delete;
    ~SortedListing();
};

/* Most recently used first; under the lock. At most four folders (a
 * phone goes down a tree and back), and fewer when together they would
 * hold more than 10,000 entries; the most recent always. */
constexpr size_t k_sorted_folders = 4;
constexpr int k_sorted_entries = 10000;
std::vector<std::shared_ptr<SortedListing>> g_sorted;
/* Set while the listing is one of the kept arrays: released with the last
 * of its holders, not with the listing. */
std::shared_ptr<SortedListing> g_listing_kept;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

char *dup_or_null(const std::string &text)
{
    return text.empty() ? nullptr : strdup(text.c_str());
}

void release_entry_texts(file_data_t &e)
{
    free_and_null(&e.name);
    free_and_null(&e.path);
    free_and_null(&e.title);
    free_and_null(&e.album);
    free_and_null(&e.artist);
    free_and_null(&e.genre);
}

/* Releases the texts of a media record filled in place (the record itself
 * lives in the batch). */
void release_record_texts(decoder_info_t &r)
{
    for (char **text : {&r.path, &r.name, &r.title, &r.artist, &r.album, &r.genre, &r.tag5, &r.tag6})
        free_and_null(text);
}

/* The kernel writes blanks, tabs, line ends and backslashes of a mount
 * point as three octal digits after a backslash. */
std::string unescape_mount_field(const char *field)
{
    std::string out;
    for (const char *p = field; *p; p++) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

/* ---- storing ------------------------------------------------------------- */

/* Stores the walk's batches on a thread of its own, so that a batch's
 * commit (a journal sync, the slowest step on a USB stick) overlaps the
 * reading of the next files. Batches are stored and reported in the order
 * they were handed over; at most two wait, so a slow disk holds the walk
 * back rather than filling memory. */
class SongWriter {
public:
    SongWriter()
    {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            log_error("start song writer failed: %s, storing on the scan thread\n", e.what());
        }
    }
    ~SongWriter() { close(); }
    SongWriter(const SongWriter &) = delete;
    SongWriter &operator=(const SongWriter &) = delete;

    void submit(std::vector<decoder_info_t> batch)
    {
        if (!thread_.joinable()) {
            store(batch);
            return;
        }
        std::unique_lock<std::mutex> lock(lock_);
        room_.wait(lock, [this] { return queue_.size() + busy_ < k_max_pending; });
        queue_.push_back(std::move(batch));
        work_.notify_one();
    }

    /* Stores what was handed over and ends the thread. */
    void close()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(lock_);
            closing_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

private:
    static constexpr size_t k_max_pending = 2;

    void run()
    {
        prctl(PR_SET_NAME, "scan_store");
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            std::vector<decoder_info_t> batch = std::move(queue_.front());
            queue_.pop_front();
            busy_ = 1;
            lock.unlock();
            store(batch);
            lock.lock();
            busy_ = 0;
            room_.notify_one();
        }
    }

    /* One transaction for the batch, then one "a622" per stored song. */
    static void store(std::vector<decoder_info_t> &batch)
    {
        if (batch.empty())
            return;
        int language = 0;
        if (get_sys_conf_value("LANGUAGE", &language) != 0)
            language = 0;
        for (decoder_info_t &r : batch) {
            fill_unknown_artist(&r.artist, language);
            fill_unknown_album(&r.album, language);
            fill_unknown_style(&r.genre, language);
        }
        int stored = add_song(batch.data(), static_cast<int>(batch.size()));
        size_t pending = batch.size();
        for (decoder_info_t &r : batch)
            release_record_texts(r);
        batch.clear();
        if (stored <= 0) {
            log_error("store %zu songs failed\n", pending);
            return;
        }
        for (int i = 0; i < stored; i++) {
            int count = ++g_scan_count;
            comm_send_phone_link_msg(k_scan_report, count);
            comm_send_ui_link_msg(k_scan_report, count);
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::vector<decoder_info_t>> queue_;
    size_t busy_ = 0;
    bool closing_ = false;
    std::thread thread_;
};

/* ---- the walk ------------------------------------------------------------ */

class ScanWalk {
public:
    /* check_library: pass over files that SONG already holds (a walk into
     * a library that was not emptied first). */
    explicit ScanWalk(bool check_library) : check_library_(check_library), last_flush_(Clock::now())
    {
    }
    ~ScanWalk() { finish(); }
    ScanWalk(const ScanWalk &) = delete;
    ScanWalk &operator=(const ScanWalk &) = delete;

    /* Walks a folder given by the caller (a mount point, or scan_songs). */
    void walk_top(const std::string &folder);
    /* Stores what is pending and waits until it is stored. */
    void finish()
    {
        flush();
        writer_.close();
    }

private:
    void walk(const std::string &folder, int depth);
    bool link_inside(const std::string &path) const;
    void consider_audio(const std::string &path, const char *name, const struct stat &st);
    void flush();

    bool check_library_;
    /* The real path of the folder being walked from (a mount point): links
     * are followed only to what lies inside it. */
    std::string root_real_;
    std::set<std::pair<dev_t, ino_t>> folders_;
    std::set<std::pair<dev_t, ino_t>> files_;
    std::vector<decoder_info_t> batch_;
    Clock::time_point last_flush_;
    SongWriter writer_;
};

void ScanWalk::walk_top(const std::string &folder)
{
    struct stat st;
    if (stat(box_path(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_error("Cannot open directory '%s'\n", folder.c_str());
        return;
    }
    if (!folders_.insert({st.st_dev, st.st_ino}).second) {
        log_warn("folder already scanned, skip '%s'\n", folder.c_str());
        return;
    }
    /* Compared as the host resolves them: links inside the box root may
     * name host paths. */
    char *real = realpath(box_path(folder).c_str(), nullptr);
    if (!real) {
        log_error("Cannot open directory '%s'\n", folder.c_str());
        return;
    }
    root_real_ = real;
    free(real);
    walk(folder, 0);
}

/* A link is followed only when what it names, with every link on the way
 * resolved, lies inside the folder walked from: a link to "/" or to a folder
 * of the box would otherwise bring the whole machine into the library. */
bool ScanWalk::link_inside(const std::string &path) const
{
    char *real = realpath(box_path(path).c_str(), nullptr);
    if (!real)
        return true; /* dangling: the stat that follows says so */
    std::string target = real;
    free(real);
    if (root_real_ == "/")
        return true;
    return target == root_real_ ||
           (target.size() > root_real_.size() && target.compare(0, root_real_.size(), root_real_) == 0 &&
            target[root_real_.size()] == '/');
}

void ScanWalk::walk(const std::string &folder, int depth)
{
    Dir dir(opendir(box_path(folder).c_str()));
    if (!dir) {
        log_error("Cannot open directory '%s'\n", folder.c_str());
        return;
    }
    while (struct dirent *entry = readdir(dir.get())) {
        if (g_stop_scan.load()) {
            log_warn("recv stop scan song flag, stop scan song\n");
            break;
        }
        if (!batch_.empty() && Clock::now() - last_flush_ >= std::chrono::milliseconds(SCAN_BATCH_MS))
            flush();
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::string path = folder + "/" + name;
        if (path.size() > SCAN_PATH_MAX) {
            log_warn("path too long (%zu bytes), skip '%s/%.64s...'\n", path.size(), folder.c_str(),
                     name);
            continue;
        }
        struct stat st;
        bool is_link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN)
            is_link = fstatat(dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (is_link && !link_inside(path)) {
            log_warn("link leads out of '%s', skip '%s'\n", box_path_from_host(root_real_).c_str(),
                     path.c_str());
            continue;
        }
        if (fstatat(dirfd(dir.get()), name, &st, 0) != 0) {
            log_error("Cannot stat file info '%s'\n", path.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth + 1 > SCAN_MAX_DEPTH) {
                log_warn("folder deeper than %d levels, skip '%s'\n", SCAN_MAX_DEPTH, path.c_str());
                continue;
            }
            if (!folders_.insert({st.st_dev, st.st_ino}).second) {
                log_info("folder already scanned, skip '%s'\n", path.c_str());
                continue;
            }
            walk(path, depth + 1);
            continue;
        }
        /* Devices and pipes named like audio would block or mislead the
         * decoder library. */
        if (!S_ISREG(st.st_mode) || strncmp(name, "._", 2) == 0)
            continue;
        switch (get_file_class(name)) {
        case FILE_CLASS_AUDIO:
            consider_audio(path, name, st);
            break;
        case FILE_CLASS_DISC_IMAGE:
            log_error("not support iso file '%s'\n", path.c_str());
            break;
        default:
            break;
        }
    }
}

void ScanWalk::consider_audio(const std::string &path, const char *name, const struct stat &st)
{
    if (get_file_type(name) == FILE_TYPE_OGG)
        return;
    if (!files_.insert({st.st_dev, st.st_ino}).second) {
        log_info("file already scanned, skip '%s'\n", path.c_str());
        return;
    }
    if (check_library_ && get_song_id_by_path(path.c_str()) != 0)
        return;
    decoder_info_t record{};
    if (get_audio_mediainfo(path.c_str(), &record) <= 0) {
        release_record_texts(record);
        return;
    }
    batch_.push_back(record);
    if (batch_.size() >= SCAN_BATCH_SONGS)
        flush();
}

void ScanWalk::flush()
{
    last_flush_ = Clock::now();
    if (batch_.empty())
        return;
    std::vector<decoder_info_t> batch;
    batch.swap(batch_);
    batch_.reserve(SCAN_BATCH_SONGS);
    writer_.submit(std::move(batch));
}

/* ---- listing helpers ----------------------------------------------------- */

/* One entry while a listing is built; an empty text stands for none. */
struct ListNode {
    std::string name, path, title, artist, album, genre;
    int is_dir = 0;
    int is_cue = 0;
    int track = 0;
    int offset = 0;
    int duration = 0;
};

std::string real_path(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return "";
    std::string out = real;
    free(real);
    return out;
}

/* The folder to list, as the box names it and ending in "/", when it lies
 * in a mount root of the box (or is "/tmp/" itself: *is_root is then set);
 * "" otherwise (logged). The folder is a box path ("mnt/" standing for
 * "/tmp/"); the checks run on the box path of the resolved folder, so a
 * "../" or a link cannot lead out of the mount roots. */
std::string listing_folder(const char *folder, bool *is_root)
{
    std::string text = folder;
    if (starts_with(text, "mnt/"))
        text = std::string(k_tmp) + "/" + text.substr(4);
    if (text.empty() || text.back() != '/')
        text += '/';
    if (text.size() > SCAN_PATH_MAX) {
        log_warn("folder too long (%zu bytes), not listed\n", text.size());
        return "";
    }
    if (text[0] != '/') {
        log_warn("folder %s is not a box path, not listed\n", text.c_str());
        return "";
    }
    std::string resolved = real_path(box_path(text));
    if (resolved.empty()) {
        log_error("opendir %s failed: %s\n", text.c_str(), strerror(errno));
        return "";
    }
    std::string canon = box_path_from_host(resolved);
    const std::string tmp = k_tmp;
    *is_root = canon == tmp;
    bool allowed = *is_root;
    if (!allowed && canon.size() > tmp.size() + 1 && canon.compare(0, tmp.size() + 1, tmp + "/") == 0) {
        std::string top = canon.substr(tmp.size() + 1);
        top = top.substr(0, top.find('/'));
        allowed = starts_with(top, "udisk") || top == "sdcard";
    }
    if (!allowed) {
        log_warn("folder %s is not under a mount root, not listed\n", text.c_str());
        return "";
    }
    if (canon.back() != '/')
        canon += '/';
    return canon;
}

/* The type of a directory entry, read from the file itself when the
 * directory does not record it (links are not followed). */
unsigned char entry_type(DIR *dir, const struct dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

/* Replaces the audio file of each readable sheet by the sheet's tracks,
 * appended to the files in sheet order. The paths read (each sheet and the
 * audio file it names) go into `read` when it is given. */
void bind_sheets(const std::vector<ListNode> &sheets, std::vector<ListNode> &files,
                 std::vector<std::string> *read)
{
    for (const ListNode &sheet : sheets) {
        cue_record_t *records = nullptr;
        char *audio_path = nullptr;
        char *album = nullptr;
        int track_count = 0;
        if (read)
            read->push_back(sheet.path);
        if (cue_open(sheet.path.c_str(), &records, &audio_path, &track_count, &album) != 1) {
            log_error("cue open failed, path=%s", sheet.path.c_str());
            continue;
        }
        cue_track_t **tracks = nullptr;
        int built = 0;
        if (read && audio_path)
            read->push_back(audio_path);
        cue_list_to_tracks(records, audio_path, &tracks, &built, &album);
        /* A sheet whose audio file gives no media record adds nothing and
         * leaves the file listed as it is. */
        if (built > 0) {
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [audio_path](const ListNode &n) {
                                           return !n.is_cue && n.path == audio_path;
                                       }),
                        files.end());
            for (int i = 0; i < built; i++) {
                const cue_track_t *t = tracks[i];
                ListNode node;
                node.name = t->title ? t->title : "";
                node.title = node.name;
                node.path = t->path ? t->path : "";
                node.artist = t->performer ? t->performer : "";
                node.album = t->album ? t->album : "";
                node.genre = t->genre ? t->genre : "";
                node.is_cue = 1;
                node.track = t->number;
                node.offset = t->start;
                node.duration = t->duration;
                files.push_back(std::move(node));
            }
        }
        free_cue_tracks(tracks, built);
        free_cue_records(records);
        free(audio_path);
        free(album);
    }
}

void copy_entry(file_data_t &to, const file_data_t &from)
{
    to = from;
    to.name = from.name ? strdup(from.name) : nullptr;
    to.path = from.path ? strdup(from.path) : nullptr;
    to.title = from.title ? strdup(from.title) : nullptr;
    to.album = from.album ? strdup(from.album) : nullptr;
    to.artist = from.artist ? strdup(from.artist) : nullptr;
    to.genre = from.genre ? strdup(from.genre) : nullptr;
}

/* Releases the array and its texts (under the lock); a kept array only
 * stops being the listing. */
void release_listing()
{
    file_data_t *array = g_listing.load();
    g_listing.store(nullptr);
    if (g_listing_kept)
        g_listing_kept.reset();
    else if (array)
        free_file_data_array(array, g_listing_owned);
    g_listing_owned = 0;
}

SortedListing::~SortedListing()
{
    free_file_data_array(array, count);
}

/* Lists the folder (a text that listing_folder gave) into the listing; see
 * file_scanner_folder_to_buf. The paths of the sheets read and of their
 * audio files go into `read` when it is given. */
int list_folder(const std::string &dir_text, bool is_root, std::vector<std::string> *read);

/* ---- the scan's marker ---------------------------------------------------- */

/* Replaces the marker whole: written beside it, synced, renamed into place
 * and the folder synced, so that a power loss leaves one state or the
 * other, never a torn file. */
void write_scan_marker(const char *state)
{
    const std::string path = box_path(SCAN_MARKER_FILE);
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_error("open %s failed: %s\n", tmp.c_str(), strerror(errno));
        return;
    }
    const std::string text = std::string(state) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("write %s failed: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    int dir = open(path.substr(0, path.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

} // namespace

int scan_was_interrupted(void)
{
    std::unique_ptr<FILE, FileCloser> f(fopen(box_path(SCAN_MARKER_FILE).c_str(), "re"));
    if (!f)
        return 0;
    char line[32] = {0};
    if (!fgets(line, sizeof line, f.get()))
        return 0;
    line[strcspn(line, "\n")] = '\0';
    return strcmp(line, SCAN_MARKER_START) == 0 ? 1 : 0;
}

/* ---- the scan ------------------------------------------------------------- */

int scan_udisk_song(void)
{
    /* From here until the end below the library is partial; the marker stays
     * "start" on the paths that fail, whose library is partial too. */
    write_scan_marker(SCAN_MARKER_START);
    drop_song_table();
    drop_list_song_table(LIST_NOW_PLAYING);
    drop_list_song_table(LIST_RANDOM);
    drop_playlist_server(LIST_NOW_PLAYING);
    drop_playlist_server(LIST_RANDOM);

    g_scan_count = 0;
    /* The folder pages read the disks afresh after a rescan. */
    file_scanner_drop_sorted();

    if (check_table_exist("SONG")) {
        truncate_song_table();
        log_info("song table already exist!\n");
    } else {
        if (create_song_table() != 0) {
            log_error("create song table failed!\n");
            return -1;
        }
        log_info("song table is not exist, create it!\n");
    }

    if (get_play_type() == k_play_type_folder) {
        log_info("currnet play type is PLAY_TYPE_FOLDER, before scan song need to clear folder "
                 "cache!\n");
        comm_handler_get_folder_msg(0, 0, nullptr, 0);
    }

    std::unique_ptr<FILE, FileCloser> mounts(fopen(box_path("/proc/mounts").c_str(), "r"));
    if (!mounts) {
        log_error("Error opening /proc/mounts: %s\n", strerror(errno));
        return -1;
    }
    {
        /* The library was emptied above and the walk remembers what it
         * stores: no file needs looking up in SONG. */
        ScanWalk walk(false);
        char line[256];
        while (fgets(line, sizeof line, mounts.get())) {
            char device[256];
            char mount_point[256];
            if (sscanf(line, "%255s %255s", device, mount_point) != 2)
                continue;
            if (!strstr(device, "/dev/sd") && !strstr(device, "/dev/mmcblk0p1"))
                continue;
            std::string folder = unescape_mount_field(mount_point);
            /* The table names the mount point as mount was given it; a
             * table written with box paths is taken as it stands. */
            if (std::string box = box_path_from_host(folder); !box.empty())
                folder = box;
            log_warn("start scan udisk: %s\n", folder.c_str());
            if (g_stop_scan.load()) {
                log_warn("recv stop scan song flag, stop scan partition: %s\n", folder.c_str());
                break;
            }
            walk.walk_top(folder);
        }
        walk.finish();
    }
    mounts.reset();
    /* A scan the user stopped ends here too: what it stored is what he
     * asked for. */
    write_scan_marker(SCAN_MARKER_END);

    log_info("scan_udisk_song end\n");
    drop_caches(1);
    comm_send_phone_link_msg(LINK_STATE_CODE, LINK_STATE_SCAN_DONE);
    comm_send_ui_link_msg(LINK_STATE_CODE, LINK_STATE_SCAN_DONE);
    g_stop_scan = 0;
    return 0;
}

void scan_songs(const char *folder)
{
    if (!folder)
        return;
    ScanWalk walk(true);
    walk.walk_top(folder);
}

void stop_scan_songs(void)
{
    g_stop_scan = 1;
}

/* ---- the listing ---------------------------------------------------------- */

std::unique_lock<std::recursive_mutex> file_scanner_lock(void)
{
    return std::unique_lock<std::recursive_mutex>(g_scanner_lock);
}

int file_scanner_folder_to_buf(const char *folder)
{
    if (!folder)
        return 0;
    auto lock = file_scanner_lock();
    bool is_root = false;
    std::string dir_text = listing_folder(folder, &is_root);
    if (dir_text.empty())
        return 0;
    return list_folder(dir_text, is_root, nullptr);
}

int file_scanner_list_sorted(const char *folder)
{
    if (!folder)
        return 0;
    auto lock = file_scanner_lock();
    bool is_root = false;
    std::string dir_text = listing_folder(folder, &is_root);
    if (dir_text.empty())
        return 0;
    for (size_t i = 0; i < g_sorted.size(); i++) {
        std::shared_ptr<SortedListing> kept = g_sorted[i];
        if (kept->folder != dir_text)
            continue;
        g_sorted.erase(g_sorted.begin() + static_cast<std::ptrdiff_t>(i));
        if (!std::all_of(kept->sources.begin(), kept->sources.end(), unchanged))
            break; /* changed: listed again below */
        g_sorted.insert(g_sorted.begin(), kept);
        release_listing();
        g_listing_kept = kept;
        g_listing_owned = kept->count;
        g_listing.store(kept->array);
        g_listing_count = kept->count;
        return kept->count;
    }

    struct timespec listed {};
    clock_gettime(CLOCK_REALTIME, &listed);
    std::vector<std::string> read;
    const int count = list_folder(dir_text, is_root, &read);
    file_data_t *array = g_listing.load();
    if (count <= 0 || !array)
        return count;
    file_scanner_sort_buf(array, count);

    /* Kept only when every source is stamped well before the listing: a
     * change made since then has a stamp of its own. */
    auto kept = std::make_shared<SortedListing>();
    kept->folder = dir_text;
    read.insert(read.begin(), dir_text);
    for (const std::string &path : read) {
        SourceStamp st;
        if (!stamp_of(path, st) || !settled(st, listed))
            return count;
        kept->sources.push_back(std::move(st));
    }
    kept->array = array;
    kept->count = g_listing_owned;
    g_listing_kept = kept;
    g_sorted.insert(g_sorted.begin(), kept);
    int entries = 0;
    for (size_t i = 0; i < g_sorted.size(); i++) {
        entries += g_sorted[i]->count;
        if (i > 0 && (i >= k_sorted_folders || entries > k_sorted_entries)) {
            g_sorted.resize(i);
            break;
        }
    }
    return count;
}

void file_scanner_drop_sorted(void)
{
    auto lock = file_scanner_lock();
    g_sorted.clear();
}

namespace {

int list_folder(const std::string &dir_text, bool is_root, std::vector<std::string> *read)
{
    Dir dir(opendir(box_path(dir_text).c_str()));
    if (!dir) {
        log_error("opendir %s failed: %s\n", dir_text.c_str(), strerror(errno));
        return 0;
    }
    std::vector<ListNode> folders, files, sheets;
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        unsigned char type = entry_type(dir.get(), entry);
        if (type != DT_DIR && type != DT_REG)
            continue;
        if (type == DT_DIR) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (is_root && !strstr(name, "udisk") && !strstr(name, "sdcard") && !strstr(name, "share"))
                continue;
        } else if (is_root || strncmp(name, "._", 2) == 0) {
            continue;
        }
        ListNode node;
        node.name = name;
        node.path = dir_text + name;
        if (node.path.size() > SCAN_PATH_MAX) {
            log_warn("path too long (%zu bytes), not listed: %s%.64s...\n", node.path.size(),
                     dir_text.c_str(), name);
            continue;
        }
        if (type == DT_DIR) {
            node.is_dir = 1;
            folders.push_back(std::move(node));
            continue;
        }
        int cls = get_file_class(name);
        if (cls == FILE_CLASS_AUDIO)
            files.push_back(std::move(node));
        else if (cls == FILE_CLASS_CUE)
            sheets.push_back(std::move(node));
    }
    dir.reset();

    if (folders.empty() && files.empty()) {
        g_listing_count = 0;
        return 0;
    }
    bind_sheets(sheets, files, read);

    size_t count = folders.size() + files.size();
    auto *array = static_cast<file_data_t *>(calloc(count, sizeof(file_data_t)));
    if (!array) {
        log_error("calloc file_data_t failed\n");
        g_listing_count = -1;
        return -1;
    }
    size_t n = 0;
    for (const std::vector<ListNode> *queue : {&folders, &files}) {
        for (const ListNode &node : *queue) {
            file_data_t &e = array[n++];
            e.name = strdup(node.name.c_str());
            e.path = strdup(node.path.c_str());
            e.title = dup_or_null(node.title);
            e.album = dup_or_null(node.album);
            e.artist = dup_or_null(node.artist);
            e.genre = dup_or_null(node.genre);
            e.is_dir = node.is_dir;
            e.is_cue = node.is_cue;
            e.track = node.track;
            e.offset = node.offset;
            e.duration = node.duration;
        }
    }
    /* An earlier listing that the caller did not release goes now rather
     * than never. */
    release_listing();
    g_listing_owned = static_cast<int>(n);
    g_listing.store(array);
    g_listing_count = static_cast<int>(n);
    return static_cast<int>(n);
}

} // namespace

int file_data_compare(const file_data_t *a, const file_data_t *b)
{
    if (a->is_dir != b->is_dir)
        return a->is_dir ? -1 : 1;
    if (a->is_cue || b->is_cue) {
        if (a->is_cue && b->is_cue)
            return 0;
        return a->is_cue ? 1 : -1;
    }
    if (a->sort_code != b->sort_code)
        return a->sort_code < b->sort_code ? -1 : 1;
    return 0;
}

int file_scanner_sort_buf(file_data_t *entries, int count)
{
    auto lock = file_scanner_lock();
    if (!entries || count <= 0)
        return 0;
    {
        DbTransaction dic(DB_DIC);
        sqlite3_stmt *raw = nullptr;
        prepare_stmt_for_sort_code(&raw);
        SqliteStmt stmt(raw);
        for (int i = 0; i < count; i++)
            entries[i].sort_code = get_name_sort_code(entries[i].name, stmt.get());
        stmt.reset();
        dic.commit();
    }
    std::stable_sort(entries, entries + count, [](const file_data_t &a, const file_data_t &b) {
        return file_data_compare(&a, &b) < 0;
    });
    return 0;
}

void file_scanner_free_buf(void)
{
    auto lock = file_scanner_lock();
    release_listing();
    g_listing_count = 0;
}

file_data_t *file_scanner_get_buf(void)
{
    return g_listing.load();
}

int file_scanner_get_num(void)
{
    return g_listing_count.load();
}

int file_scanner_copy_buf(file_data_t **entries)
{
    if (!entries)
        return 0;
    *entries = nullptr;
    auto lock = file_scanner_lock();
    file_data_t *array = g_listing.load();
    int count = std::min(g_listing_count.load(), g_listing_owned);
    if (!array || count <= 0)
        return 0;
    auto *copy = static_cast<file_data_t *>(calloc(static_cast<size_t>(count), sizeof(file_data_t)));
    if (!copy) {
        log_error("calloc file_data_t failed\n");
        return 0;
    }
    for (int i = 0; i < count; i++)
        copy_entry(copy[i], array[i]);
    *entries = copy;
    return count;
}

void free_file_data_array(file_data_t *entries, int count)
{
    if (!entries)
        return;
    for (int i = 0; i < count; i++)
        release_entry_texts(entries[i]);
    free(entries);
}
