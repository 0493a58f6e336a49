/*
 * receiver_run.cc - the whole receiver for tests: start_airplay on a thread
 * of its own, the wait for its port, one life of it with senders on it,
 * and the receiver's key made by openssl. Apart from the rest of the test helpers, so that tests that link
 * the engine's stand-in receiver never pull the real one in.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "airplay.h"
#include "airplay_test_util.h"
#include "box.h"
#include "crypto.h"
#include "raop_sender.h"
#include "run_command.h"
#include "wait_for.h"

ReceiverRun::ReceiverRun(double speed, const char *service_name)
{
    recorder::reset(speed);
    rec_.service_name = service_name;
    rec_.output_name = nullptr;
    rec_.output = *recorder::record();
    thread_ = std::thread([this] {
        start_airplay(&rec_);
        returned_ = true;
    });
    port_answers("127.0.0.1", 5000);
}

// Runs on early exits too, such as a failed ASSERT. A std::thread destroyed while still joinable
// would terminate the whole test program.
ReceiverRun::~ReceiverRun()
{
    stop();
}

// Tests may call this early to look at what a stop leaves; the destructor's later call then finds
// stopped_ set and does nothing.
void ReceiverRun::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    // Must come before the join, which waits for start_airplay to return.
    stop_airplay();
    if (thread_.joinable())
        thread_.join();
}

bool ReceiverRun::returned() const
{
    return returned_.load();
}

// Each try makes a new client, and the first that connects without an error ends the wait.
bool port_answers(const char *host, int port)
{
    return wait_for([&] {
        raop::RtspClient c(host, port);
        return c.error().empty();
    });
}

// Clients a and b stay connected and idle across the stop, so the last checks show that it ends
// them over IPv4 and IPv6. The ASSERTs return early, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE.
void receiver_cycle(double speed, bool streaming, const std::function<void()> &meanwhile)
{
    ReceiverRun run(speed);
    // the run waits for the IPv4 listener; the IPv6 one may open a moment later
    ASSERT_TRUE(port_answers("::1", 5000));
    raop::RtspClient a("127.0.0.1", 5000), b("::1", 5000);
    ASSERT_EQ(a.request("OPTIONS").code, 200);
    ASSERT_EQ(b.request("OPTIONS").code, 200);
    if (meanwhile) {
        meanwhile();
        // A failed ASSERT inside the callback leaves only the callback, so it is looked for here.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    if (streaming) {
        raop::RtpSender rtp(raop::RtpOptions{});
        raop::RtspClient s("127.0.0.1", 5000);
        ASSERT_GT(start_stream(s, rtp), 0);
        // Stopped inside this scope, while s and rtp still exist, so that the stop meets a running
        // stream.
        run.stop();
        EXPECT_TRUE(s.closed());
    } else {
        run.stop();
    }
    EXPECT_TRUE(run.returned());
    EXPECT_TRUE(a.closed());
    EXPECT_TRUE(b.closed());
}

// The 12 skips "server_port=", and atoi ends at the first non-digit: "server_port=6001;x" gives
// 6001.
int server_port(const raop::RtspResponse &r)
{
    const std::string t = r.header("Transport");
    const size_t at = t.find("server_port=");
    return at == std::string::npos ? -1 : atoi(t.c_str() + at + 12);
}

// Gives -1 at the first refused step, or when SETUP's answer names no port, so callers test for a
// result above 0.
int start_stream(raop::RtspClient &c, raop::RtpSender &rtp, const std::string &sdp)
{
    if (c.request("OPTIONS").code != 200)
        return -1;
    if (c.request("ANNOUNCE", {{"Content-Type", "application/sdp"}},
                  sdp.empty() ? raop::announce_sdp() : sdp)
            .code != 200)
        return -1;
    const std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                  std::to_string(rtp.control_port()) +
                                  ";timing_port=" + std::to_string(rtp.control_port());
    raop::RtspResponse r = c.request("SETUP", {{"Transport", transport}});
    if (r.code != 200)
        return -1;
    if (c.request("RECORD").code != 200)
        return -1;
    return server_port(r);
}

// The iterator's own descriptor is counted too, so only compare results with each other: with 0, 1
// and 2 open it gives 4.
size_t open_descriptors()
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

namespace {
// Empty until the key is made, which is how make_key knows to run once per process.
std::string g_key_dir;

void make_key()
{
    if (!g_key_dir.empty())
        return;
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/airplay-key-XXXXXX";
    g_key_dir = mkdtemp(tmpl);
    int st = 0;
    shell_output("openssl genrsa -traditional -out " + g_key_dir + "/key.pem 2048 2>/dev/null && "
                 "openssl rsa -in " + g_key_dir + "/key.pem -pubout -out " + g_key_dir +
                     "/pub.pem 2>/dev/null",
                 &st);
    std::atexit([] { std::filesystem::remove_all(g_key_dir); });
}
} // namespace

const std::string &test_key_pem()
{
    static std::string path;
    make_key();
    path = g_key_dir + "/key.pem";
    return path;
}

const std::string &test_public_pem()
{
    static std::string path;
    make_key();
    path = g_key_dir + "/pub.pem";
    return path;
}

void install_receiver_key(mode_t mode)
{
    const std::string dest = box_path(AIRPLAY_KEY_FILE);
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
    std::filesystem::copy_file(test_key_pem(), dest,
                               std::filesystem::copy_options::overwrite_existing);
    // Set after the copy, which brings the source's permissions along; a test passes 0644 to see
    // the key refused.
    chmod(dest.c_str(), mode);
}
