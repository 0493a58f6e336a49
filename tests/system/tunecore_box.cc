/*
 * tunecore_box.cc - the player daemon on a box root for the scenarios that
 * start, kill and restart it.
 */
#include "tunecore_box.h"

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "box_root.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "process_memory.h"
#include "wait_for.h"
#include "run_command.h"

// Drives one player daemon through its life on a box root: the constructor lays out the files and
// the network, start and kill_now hand over to the daemon object, and the open and wait calls
// follow progress through /tmp/tunecore.log. That log is the shared state: a caller takes log_size
// before it triggers something and passes it as `from`, so that text from an earlier run is not
// counted. The waits poll the file through LogCounter, which remembers how far it has read.
extern char **environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string request_text(const std::string &code, std::initializer_list<unsigned> args,
                         const std::string &body)
{
    std::string fields;
    char h[8];
    for (unsigned a : args) {
        snprintf(h, sizeof h, "%04x", a & 0xffffu);
        fields += h;
    }
    // The 8 is the code and the length field themselves, 4 digits each, so the code must be 4
    // characters long. "0622" with the argument 0 and no body gives 8 + 4 + 0 = 12, hence
    // "0622000c0000".
    snprintf(h, sizeof h, "%04x", static_cast<unsigned>(8 + fields.size() + body.size()));
    return code + h + fields + body;
}

TunecoreBox::TunecoreBox(const BoxRoot &box, bool own_network)
    : box_(box), daemon_(box), own_network_(own_network)
{
    PlayerFiles files;
    files.local_mode = true;
    box_.lay_out_player(files);
    box_.write("/proc/mounts", "");
    // The last argument 0 keeps a value that the caller's environment already holds.
    setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 0);
    unsetenv("TQ58_ALSA_OUT");
    if (own_network_)
        give_box_network();
}

TunecoreBox::~TunecoreBox()
{
    // The daemon goes first, so that it no longer uses the queue and the network removed after it.
    kill_now();
    mq_unlink("/player");
    if (own_network_)
        take_box_network();
}

void TunecoreBox::add_disk() const
{
    box_.write("/dev/sda1", "");
    box_.mkdir("/tmp/udisk0");
    // Replaces the empty mount table the constructor wrote; the mount point is given as its host
    // path under the box root.
    box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw,nosuid,nodev 0 0\n");
}

bool TunecoreBox::start()
{
    const std::string why = daemon_.start();
    if (!why.empty())
        std::fprintf(stderr, "tunecore did not start: %s\n", why.c_str());
    return why.empty();
}

void TunecoreBox::store_work_mode(int mode) const
{
    run_shell("sqlite3 " + shell_quote(box_.path("/usr/data/zuvo/db/sysconfig.db")) +
            " 'UPDATE SYSCONFIG SET WORK_MODE=" + std::to_string(mode) + ";'");
}

bool TunecoreBox::open_local()
{
    return open_mode("LOCALPLAYER");
}

bool TunecoreBox::open_mode(const std::string &name)
{
    // Taken before the flag and the message, so the start-up line cannot slip in ahead of the
    // offset, and one from an earlier start does not count.
    const size_t from = log_size();
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
    const bool sent = wait_for([] { return send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_KEEP_ALIVE) == 0; });
    return sent && wait_log("SYS_INIT_OK! " + name, 1, from, k_event_bound);
}

void TunecoreBox::kill_now()
{
    daemon_.kill_now();
}

std::string TunecoreBox::log() const
{
    return box_.read("/tmp/tunecore.log");
}

size_t TunecoreBox::log_size() const
{
    std::error_code ec;
    auto n = fs::file_size(box_.path("/tmp/tunecore.log"), ec);
    // A log that cannot be sized counts as empty, so a later wait reads it from its beginning.
    return ec ? 0 : static_cast<size_t>(n);
}

namespace {

/* Occurrences of a text in a growing file from an offset on, counted over
 * the bytes added since the last look. */
class LogCounter {
public:
    LogCounter(std::string path, std::string needle, size_t from)
        : path_(std::move(path)), needle_(std::move(needle)), at_(from)
    {
    }
    size_t count()
    {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return n_;
        in.seekg(static_cast<std::streamoff>(at_));
        std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (added.empty())
            return n_;
        at_ += added.size();
        // an occurrence may start in the tail kept from the last look (that
        // tail is shorter than the text, so nothing is counted twice)
        const std::string text = tail_ + added;
        n_ += count_of(text, needle_);
        // One character less than the text: for "abc" the tail is "ab", enough to complete a match
        // when "c" arrives in the next read, yet too short to hold a match already counted.
        const size_t keep = needle_.empty() ? 0 : needle_.size() - 1;
        tail_ = text.substr(text.size() > keep ? text.size() - keep : 0);
        return n_;
    }

private:
    std::string path_, needle_, tail_;
    size_t at_;
    size_t n_ = 0;
};

} // namespace

bool TunecoreBox::wait_log(const std::string &needle, size_t count, size_t from,
                           std::chrono::milliseconds timeout) const
{
    LogCounter seen(box_.path("/tmp/tunecore.log"), needle, from);
    return wait_for([&] { return seen.count() >= count; }, timeout);
}

bool TunecoreBox::wait_log_progressing(const std::string &needle, size_t count, size_t from,
                                       const std::string &progress,
                                       std::chrono::milliseconds stall) const
{
    const std::string path = box_.path("/tmp/tunecore.log");
    // Two counters, each with its own offset and tail, so `needle` and `progress` may even be the
    // same text.
    LogCounter seen(path, needle, from), steps(path, progress, from);
    size_t last = 0;
    auto until = std::chrono::steady_clock::now() + stall;
    for (;; std::this_thread::sleep_for(20ms)) {
        if (seen.count() >= count)
            return true;
        const size_t now = steps.count();
        if (now != last) {
            last = now;
            // Each new progress line grants a full `stall` again, so the total wait has no fixed
            // limit.
            until = std::chrono::steady_clock::now() + stall;
        } else if (std::chrono::steady_clock::now() >= until) {
            // One last look, as the awaited text may have been written after the check at the top
            // of this round.
            return seen.count() >= count;
        }
    }
}

long TunecoreBox::rss_kib() const
{
    return program_resident_kib(daemon_.pid());
}

std::string TunecoreBox::song_db() const
{
    return box_.path("/usr/data/zuvo/db/song.db");
}
