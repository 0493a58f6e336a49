/*
 * play_test_util.cc - the player, its peers and the audio of the play
 * control tests.
 */
#include "play_test_util.h"

#include <cJSON.h>
#include <fcntl.h>
#include <mqueue.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "alsa_test_env.h"
#include "control_test_util.h"
#include "db_manager.h"
#include "decoder.h"
#include "decoder_info.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "pcm_control.h"
#include "play_order.h"
#include "player_interface.h"
#include "player_output.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "table_song.h"
#include "tunecore_server.h"
#include "util.h"
#include "zuvo_link.h"
#include "run_command.h"
#include "wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/* "/ui" as the panel daemon reads it: a thread keeps taking what the
 * player sends. The queue is small (the player's texts to the panel are
 * under 1 KB) because every queue counts against one per-user byte limit
 * that the parallel tests share. */
class Inbox {
public:
    // Only EMFILE is retried, 600 times at 100 ms, so for about a minute; any other error ends the
    // loop at once. The reader thread starts only with a valid descriptor, since run() uses q_
    // without a lock.
    bool open()
    {
        mq_attr attr{};
        attr.mq_maxmsg = MQ_MAX_MSG;
        attr.mq_msgsize = k_msg_size;
        /* Other tests' queues may hold the limit for a while. */
        for (int i = 0; i < 600; i++) {
            q_ = mq_open("/ui", O_RDONLY | O_CREAT, 0600, &attr);
            if (q_ != (mqd_t)-1 || errno != EMFILE)
                break;
            std::this_thread::sleep_for(100ms);
        }
        if (q_ == (mqd_t)-1)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~Inbox()
    {
        // The flag comes first, then the join, then the close, so run() can never receive on a
        // closed descriptor. The join takes up to the 50 ms that one receive waits.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (q_ != (mqd_t)-1)
            mq_close(q_);
        mq_unlink("/ui");
    }
    /* The kind-0 texts from message `from` on; `from` moves past them. */
    std::vector<std::string> texts_since(size_t &from)
    {
        std::lock_guard<std::mutex> l(lock_);
        std::vector<std::string> out;
        // Messages of another kind are passed over for good, since `from` moves to the end
        // whatever was returned. With from = 3 and five messages stored, messages 3 and 4 are
        // looked at and from becomes 5.
        for (size_t i = from; i < msgs_.size(); i++)
            if (msgs_[i].first == MQ_FLAG_CMD_TEXT)
                out.push_back(msgs_[i].second);
        from = msgs_.size();
        return out;
    }

private:
    static constexpr long k_msg_size = 2048;
    void run()
    {
        std::vector<char> buf(k_msg_size);
        while (!stop_) {
            // mq_timedreceive takes an absolute time on the realtime clock, not a duration. The
            // short deadline is what lets the loop notice stop_ while the queue stays empty.
            const timespec until = clock_after_ms(CLOCK_REALTIME, 50);
            unsigned prio = 0;
            ssize_t n = mq_timedreceive(q_, buf.data(), buf.size(), &prio, &until);
            // A timeout and a failed receive are handled alike: the loop goes round and looks at
            // stop_ again.
            if (n < 0)
                continue;
            std::lock_guard<std::mutex> l(lock_);
            // The message priority carries the kind that texts_since() filters on. The text is
            // built from the received length, as a queue message need not end in a null byte.
            msgs_.emplace_back(static_cast<int>(prio), std::string(buf.data(), static_cast<size_t>(n)));
        }
    }
    mqd_t q_ = (mqd_t)-1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    // Grows for as long as the inbox lives and is never trimmed, so an index taken by one fixture
    // stays valid. Guarded by lock_.
    std::vector<std::pair<int, std::string>> msgs_;
};

Inbox *g_inbox = nullptr;
/* Tones made once per binary (FFmpeg takes a while to start), copied into
 * each test's box. */
std::string g_tone_dir;
PhoneClient *g_phone = nullptr;
// Wall-clock second noted by await_step(). It lies outside the fixture because the spacing of
// steps must also hold between the last step of one test and the first of the next.
time_t g_last_step = 0;
bool g_link_failed = false;

// A file that cannot be opened gives an empty string, which capture() then takes as no audio.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A trailing part of a frame is dropped: 20 bytes give two 8-byte frames and the last 4 bytes are
// ignored. Copying avoids reading the string's bytes through a misaligned Frame pointer.
std::vector<Frame> frames_of(const std::string &bytes)
{
    std::vector<Frame> out(bytes.size() / sizeof(Frame));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(Frame));
    return out;
}

// Null stays null, so a missing text in an Entry or LibrarySong reaches the database call as a
// missing value and not as "". The copies come from strdup and must go to free().
char *dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

char *dup(const std::string &s)
{
    return strdup(s.c_str());
}

} // namespace

bool eventually(const std::function<bool()> &fn, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (fn())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the deadline catches a condition that came true during the last sleep,
    // and makes a zero timeout still check once.
    return fn();
}

/* ---- the binary's peers -------------------------------------------------------- */

void PlayTest::SetUpTestSuite()
{
    use_test_alsa_config();
    ASSERT_EQ(g_mq_init(), 0);
    give_box_network();
    g_inbox = new Inbox;
    ASSERT_TRUE(g_inbox->open()) << "no /ui: " << strerror(errno);
    g_phone = new PhoneClient;
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tq58-tones-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_tone_dir = dir;
}

void PlayTest::TearDownTestSuite()
{
    delete g_phone;
    g_phone = nullptr;
    uninit_zuvo_link();
    delete g_inbox;
    g_inbox = nullptr;
    take_box_network();
    g_mq_deinit();
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // tear-down.
    std::error_code ec;
    fs::remove_all(g_tone_dir, ec);
}

/* ---- each test's player -------------------------------------------------------- */

void PlayTest::SetUp()
{
    // The pattern writes the bare message, without time or level, so log_has() can match a message
    // together with its own line end.
    box_.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                  box_.path("/tmp/player.log") + "\"; plain\n");
    log_init(nullptr);
    db_manager_server_init();
    standin_reset();
    open_engine(LOCALPLAYER, true);
    /* The local player mode runs the phone link: each test's opening
     * starts it anew, and the phone connects again. */
    init_zuvo_link();
    /* The link lives as long as the binary: once it could not be made,
     * every later test would wait the whole bound for it again. */
    ASSERT_FALSE(g_link_failed) << "the phone link failed in an earlier test";
    if (get_zuvo_link_status() != 1) {
        // Set before the checks and cleared after the last one: a failed ASSERT returns from SetUp
        // at once and so leaves the flag true for the tests that follow.
        g_link_failed = true;
        /* The link looks for the box's address every 2 s before it
         * listens. */
        ASSERT_TRUE(g_phone->connect(slow_bound(2s))) << "no phone link\n" << log();
        ASSERT_TRUE(wait_for([] { return get_zuvo_link_status() == 1; }))
            << "the link took no phone\n" << log();
        /* A phone asks at once (the link closes a connection that stays
         * silent for its first seconds, which a loaded machine can take
         * before a test's pushes): the protocol probe, which nothing here
         * answers, since no command loop runs. */
        ASSERT_TRUE(g_phone->send("05990008"));
        g_link_failed = false;
    }
    // These settings are held by the player, not by the fixture, so values left by an earlier test
    // are put back before each one.
    set_play_mode(PLAYMODE_LIST_LOOP);
    set_play_type(0);
    set_list_source(255);
    set_music_idx(0);
    set_track_end_flag(0);
    set_memory_play(0);
    set_resume_position(0);
    // Takes away what the opening itself sent, so a test that compares whole lists of frames sees
    // only its own. ui_from_ starts at 0 in each new fixture, and the ui_texts() call moves it
    // past the texts of earlier tests.
    phone_frames(50ms);
    ui_texts();
}

void PlayTest::TearDown()
{
    // The engine goes first, while the databases and the log it was opened with are still there.
    close_engine();
    close_db_server();
    log_fini();
}

void PlayTest::open_engine(int work_mode, bool paced)
{
    // The output directory and the pacing are in the environment before the PCM device is
    // initialised. Unpaced means the variable is removed, not merely left alone, because reopen()
    // may follow a paced opening.
    box_.mkdir("/tmp/alsa");
    setenv("TQ58_ALSA_OUT", box_.path("/tmp/alsa").c_str(), 1);
    if (paced)
        setenv("TQ58_PCM_PACE", "1", 1);
    else
        unsetenv("TQ58_PCM_PACE");
    box_.sound_card();
    init_pcm_device();
    set_out_device(0, LOCAL_ANALOG);
    set_out_dev_sample_array_max(LOCAL_ANALOG, 192000);
    init_decoder();
    init_player_output();
    set_work_mode(work_mode);
    open_player(work_mode);
    // Leaves no sequencer running after the opening. A test that wants the list to move on by
    // itself calls create_playlist_thread().
    destroy_playlist_thread();
    work_mode_ = work_mode;
}

void PlayTest::close_engine()
{
    // The sequencer stops first so that it cannot start another song while the player closes; the
    // rest is undone in the reverse order of open_engine().
    destroy_playlist_thread();
    close_player();
    uninit_player_output();
    uninit_decoder();
    uninit_pcm_device();
}

void PlayTest::reopen(int work_mode, bool paced)
{
    close_engine();
    open_engine(work_mode, paced);
}

/* ---- songs and lists ------------------------------------------------------------- */

std::string PlayTest::tone(const std::string &abs, int hz, double seconds)
{
    char name[64];
    // The name is the cache key: 310 Hz for 0.3 s becomes "/310-0.300.flac", and the next request
    // for the same tone only copies it. Lengths that agree to the millisecond share a file.
    snprintf(name, sizeof name, "/%d-%.3f.flac", hz, seconds);
    const std::string made = g_tone_dir + name;
    if (!fs::exists(made)) {
        ToneFile file;
        file.path = made;
        file.parts = {{hz, seconds}};
        // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
        // noted here.
        EXPECT_TRUE(make_tone_files({file})) << made;
    }
    const std::string path = box_.path(abs);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(made, path, fs::copy_options::overwrite_existing);
    return abs;
}

std::vector<std::string> PlayTest::songs(int n, double seconds)
{
    std::vector<std::string> out;
    // Song 1 is 310 Hz, song 2 is 420 Hz and song 3 is 530 Hz; starts_with() depends on no two
    // being alike.
    for (int i = 1; i <= n; i++)
        out.push_back(tone("/tmp/udisk0/t" + std::to_string(i) + ".flac", 200 + 110 * i, seconds));
    return out;
}

std::string PlayTest::copy_fixture(const std::string &name, const std::string &abs)
{
    const std::string path = box_.path(abs);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(binary_path("fixtures/audio/" + name), path,
                  fs::copy_options::overwrite_existing);
    return abs;
}

void PlayTest::set_list(const std::vector<Entry> &entries)
{
    // The old list is dropped and made again before the rows go in, so nothing of an earlier
    // set_list() in the same test stays behind.
    drop_list_song_table(LIST_NOW_PLAYING);
    drop_playlist_server(LIST_NOW_PLAYING);
    create_playlist_server(LIST_NOW_PLAYING, "");
    std::vector<file_data_t> rows(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        file_data_t &r = rows[i];
        r.path = dup(e.path);
        // The name is the last part of the path: "/tmp/udisk0/t1.flac" gives "t1.flac".
        r.name = dup(fs::path(e.path).filename().string());
        r.title = dup(e.title);
        r.artist = dup(e.artist);
        r.album = dup(e.album);
        r.genre = dup(e.genre);
        r.track = e.track;
        r.is_cue = e.is_cue;
        r.offset = e.offset;
        r.duration = e.duration;
        r.is_sacd = e.is_sacd;
    }
    ASSERT_EQ(add_song_to_list_batch(rows.data(), LIST_NOW_PLAYING, 0, static_cast<int>(rows.size())),
              0);
    // The rows own their strdup copies, so they are freed only after the batch call has returned;
    // free() accepts the null ones.
    for (file_data_t &r : rows)
        for (char *t : {r.path, r.name, r.title, r.artist, r.album, r.genre})
            free(t);
    set_list_id(LIST_NOW_PLAYING);
}

void PlayTest::store(const std::vector<LibrarySong> &songs)
{
    std::vector<decoder_info_t> records(songs.size());
    for (size_t i = 0; i < songs.size(); i++) {
        const LibrarySong &s = songs[i];
        decoder_info_t &r = records[i];
        r = decoder_info_t{};
        r.path = dup(s.path);
        r.name = dup(fs::path(s.path).filename().string());
        r.title = dup(s.title);
        r.artist = dup(s.artist);
        r.album = dup(s.album);
        r.genre = dup(s.genre);
        // The same format is stored for every song, whether or not a file exists at the path; it
        // is the rate and channel count of the generated tones.
        r.sample_rate = 44100;
        r.bits_per_sample = 16;
        r.channels = 2;
        // Derived from the name, so r.name must be filled in before this.
        r.file_type = get_file_type(r.name);
    }
    // The call has to report every record as added; a smaller count fails here rather than later
    // in a puzzling list.
    ASSERT_EQ(add_song(records.data(), static_cast<int>(records.size())),
              static_cast<int>(records.size()));
    for (decoder_info_t &r : records)
        for (char *t : {r.path, r.name, r.title, r.artist, r.album, r.genre})
            free(t);
}

void PlayTest::love(const std::vector<std::string> &paths)
{
    create_my_love_table();
    for (const std::string &p : paths)
        ASSERT_EQ(insert_in_my_love_table_by_path(p.c_str()), 1) << p;
}

void PlayTest::mount_disk()
{
    // One line in the mount table's format: device, mount point, file system, options and two
    // numbers. The mount point is the host path of the box's directory.
    box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") +
                                   " vfat rw,relatime 0 0\n");
}

/* ---- playing ---------------------------------------------------------------------- */

bool PlayTest::played(std::chrono::milliseconds timeout)
{
    // Both conditions are needed: the status is also PLAYER_STOPPED after an entry that was
    // refused, when no song has played to its end.
    return eventually(
        [] { return get_player_status() == PLAYER_STOPPED && get_player_done_flag() == 1; },
        timeout);
}

void PlayTest::route(const std::string &text)
{
    // The node takes a writable pointer, so it gets a copy of its own; the size leaves out the
    // terminating null.
    std::string copy = text;
    mq_node_t node{copy.data(), MQ_FLAG_CMD_TEXT, static_cast<int>(copy.size()), nullptr};
    tunecore_array_queue_trans_soon(&node);
}

void PlayTest::play_request(int index, int kind, const std::string &name)
{
    char head[32];
    // The length field counts the 16 characters of the head plus the name. Index 2 and kind 4 with
    // no name give "0100001000020004"; with the name "abc" the length becomes 0013. A value above
    // FFFF would widen its field and shift the ones after it.
    snprintf(head, sizeof head, "0100%04x%04X%04X", static_cast<unsigned>(16 + name.size()),
             static_cast<unsigned>(index), static_cast<unsigned>(kind));
    route(head + name);
}

/* ---- audio ------------------------------------------------------------------------ */

std::vector<Frame> PlayTest::capture() const
{
    std::string file = read_all(box_.path("/tmp/alsa/hw-0-0.wav"));
    // The first 44 bytes are the WAV header. A shorter or absent file means that no audio was
    // taken yet.
    return file.size() < 44 ? std::vector<Frame>{} : frames_of(file.substr(44));
}

std::vector<Frame> PlayTest::decode(const std::string &path)
{
    return frames_of(ffmpeg_s32le(path));
}

std::string PlayTest::starts_with(const std::string &path) const
{
    std::vector<Frame> cap = capture();
    std::vector<Frame> ref = decode(box_.path(path));
    // Leading silence is skipped on both sides, since the output may put any amount of it before
    // the song. A frame is zero only when both of its channels are.
    size_t c = 0, r = 0;
    while (c < cap.size() && cap[c] == 0)
        c++;
    while (r < ref.size() && ref[r] == 0)
        r++;
    if (r == ref.size())
        return "the reference is silent";
    if (c == cap.size())
        return "the capture is silent";
    /* A quarter of a second tells the pitches apart. */
    const size_t n = std::min<size_t>(11025, ref.size() - r);
    // Keeps cap[c + i] within the capture in the loop below.
    if (cap.size() - c < n)
        return "the capture holds only " + std::to_string(cap.size() - c) + " frames of sound";
    // The match is bit for bit, so any change of level or rate on the way also counts as a
    // difference. The frame number is counted from the first sound, not from the start of the
    // file.
    for (size_t i = 0; i < n; i++)
        if (cap[c + i] != ref[r + i])
            return "frame " + std::to_string(i) + " differs";
    return "";
}

/* ---- what the peers got --------------------------------------------------------- */

std::string PlayTest::log() const
{
    return box_.read("/tmp/player.log");
}

std::vector<std::string> PlayTest::ui_texts()
{
    /* The last copy sent may still be on its way. */
    std::this_thread::sleep_for(60ms);
    return g_inbox->texts_since(ui_from_);
}

std::vector<std::string> PlayTest::phone_frames(std::chrono::milliseconds window)
{
    std::vector<std::string> out;
    // Only a prefix at position 0 counts. Position pushes come at their own pace and would upset
    // tests that compare the exact list of frames.
    for (const std::string &f : g_phone->frames(window))
        if (f.rfind("a103", 0) != 0)
            out.push_back(f);
    return out;
}

std::vector<std::string> PlayTest::phone_until(const std::string &prefix,
                                               std::chrono::milliseconds timeout)
{
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // The short wait lets the loop check the overall deadline between frames; an empty result
        // means only that nothing came in these 100 ms.
        std::string f = g_phone->frame(100ms);
        if (f.empty() || f.rfind("a103", 0) == 0)
            continue;
        out.push_back(f);
        if (f.rfind(prefix, 0) == 0)
            return out;
    }
    // On a timeout the frames collected so far are discarded, so that empty() alone tells the
    // caller of the failure.
    return {};
}

void PlayTest::await_step()
{
    // A step noted at second 100 stores 101, and the next wait lasts while the clock shows 102 or
    // less, so it returns at 103. The first call finds 0 and returns at once.
    while (time(nullptr) <= g_last_step + 1)
        std::this_thread::sleep_for(20ms);
    // The step that follows may reach the engine in the next second (a slow
    // or emulated machine), and the engine compares whole seconds.
    g_last_step = time(nullptr) + 1;
}

/* ---- the song JSON --------------------------------------------------------------- */

std::string check_song_json(const std::string &json)
{
    std::unique_ptr<cJSON, void (*)(cJSON *)> outer(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!outer)
        return "the body is no JSON";
    // Still owned by outer, which therefore has to live until the error text below is built. A
    // missing item is null, which cJSON_IsString rejects.
    const cJSON *song = cJSON_GetObjectItem(outer.get(), "song");
    if (!cJSON_IsString(song))
        return "no song text";
    // The song is JSON text inside a JSON string, so a quote in a title must be escaped twice.
    // Escaped once too few, it can pass the outer parse and fail only here.
    std::unique_ptr<cJSON, void (*)(cJSON *)> inner(cJSON_Parse(song->valuestring), cJSON_Delete);
    if (!inner)
        return std::string("the song text is no JSON: ") + song->valuestring;
    return "";
}
