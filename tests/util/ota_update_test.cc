/*
 * The update client against a real HTTP server of the test's own network
 * namespace: python3's http.server on a veth address that the box's
 * /etc/ota_info names, reached by the real wget (the wget stand-in's
 * scripted effect runs it). A server that sends half a list and stalls is
 * a small python3 program. The identity and patch-list readers are checked
 * on their own with tables of texts.
 */
#include "ota_update.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_memory.h"
#include "storage_test_env.h"
#include "util.h"
#include "wait_for.h"
#include "test_server.h"
#include "run_command.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The address belongs to the ota1 end made in SetUpTestSuite. The scripted servers have a port of
// their own, because AListLongerThanItsBoundIsRefusedAndNothingIsWritten runs one of them beside
// the ordinary server.
constexpr const char *k_server_ip = "198.51.100.1";
constexpr int k_port = 8080;
constexpr int k_stall_port = 8081;

std::string site(int port = k_port)
{
    return "http://" + std::string(k_server_ip) + ":" + std::to_string(port) + "/ota";
}

/* Sends the headers of a 2000-byte list and the first half of the lines,
 * then holds the connection open. */
const char k_stall_server[] = R"py(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(8)
held = []
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nContent-Type: application/json\r\n\r\n"
              b'{"last_version":120,"new_version":130,"patch_url":"http://198.51.100.1/u.zip"}\n{"last_')
    held.append(c)
)py";

/* Sends a list of argv[3] bytes made on the fly: one line of a valid
 * entry's start and then "x" to the end, without a line end. */
const char k_long_server[] = R"py(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(8)
total = int(sys.argv[3])
piece = b"x" * 65536
while True:
    c, _ = s.accept()
    c.recv(4096)
    try:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/json\r\n\r\n" % total)
        head = b'{"last_version":120,"new_version":130,"patch_url":"http://198.51.100.1/'
        c.sendall(head)
        sent = len(head)
        while sent < total:
            n = min(len(piece), total - sent)
            c.sendall(piece[:n])
            sent += n
    except OSError:
        pass
    c.close()
)py";

/* The running wget processes of this namespace. A killed one whose parent
 * went with it stays a zombie of this test process (the namespace's first
 * process), which does not collect it: that one is not running. */
int wget_processes()
{
    // Walks /proc and reads each process's stat line. Entries without such a file, and processes
    // that end between the listing and the read, are skipped.
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat))
            continue;
        // The state letter comes two characters after the closing parenthesis: in "17 (wget) S"
        // the parenthesis is at 8 and the S at 10. The search runs from the end because a process
        // name may itself contain a parenthesis.
        const size_t close = stat.rfind(')');
        if (stat.find("(wget)") != std::string::npos && close != std::string::npos &&
            stat.compare(close + 2, 1, "Z") != 0)
            n++;
    }
    return n;
}

class OtaClient : public ::testing::Test {
protected:
    // Runs once for the suite, and the veth pair then stays up for all its tests. The environment
    // check comes first, so that outside the isolated run nothing is changed in the machine's own
    // network.
    static void SetUpTestSuite()
    {
        ASSERT_STREQ(getenv("TQ58_IN_NS"), "1") << "run through tests/run-isolated";
        // The real wget obeys these variables and would send its requests to a proxy instead of
        // the server on the veth address.
        for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"})
            unsetenv(v);
        // both ends in this namespace: the box's address and the server's
        ASSERT_EQ(run_shell("/sbin/ip link add ota0 type veth peer name ota1 && "
                         "/sbin/ip addr add 198.51.100.2/24 dev ota0 && /sbin/ip link set ota0 up && "
                         "/sbin/ip addr add 198.51.100.1/24 dev ota1 && /sbin/ip link set ota1 up"),
                  0);
    }

    void SetUp() override
    {
        sb_.box().write("/standin/wget", "exec /usr/bin/wget \"$@\"\n");
        www_ = sb_.host("/www");
        sb_.box().mkdir("/www/ota");
    }

    // Writes the three keys as given, without checks, so tests can pass bad values on purpose. A
    // site text that ends in "\r" turns its line into one ended by CR LF.
    void identity(int version, const std::string &site_text, const std::string &type) const
    {
        sb_.box().write(OTA_INFO_FILE, "ota_version=" + std::to_string(version) +
                                           "\nota_site=" + site_text + "\ntype=" + type + "\n");
    }
    // The path is relative to the served directory. http.server opens the file anew for each
    // request, so a test may replace or remove a list while the server runs.
    void serve_file(const std::string &rel, const std::string &content) const
    {
        sb_.box().write("/www/" + rel, content);
    }
    // Keep the returned pointer for as long as the server is needed. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<TestServer> http()
    {
        auto s = std::make_unique<TestServer>(TestServer::http_dir(www_, k_server_ip, k_port), k_server_ip,
                                              k_port);
        EXPECT_TRUE(s->ok());
        return s;
    }
    /* The files left beside the downloads' targets. */
    std::vector<std::string> leftovers() const
    {
        // Looks for names that go on after the extension: something like ota_patch.json.tmp is
        // reported, the finished ota_patch.json is not.
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(sb_.host("/usr/data/zuvo")))
            if (e.path().filename().string().find(".json.") != std::string::npos ||
                e.path().filename().string().find(".txt.") != std::string::npos)
                out.push_back(e.path().filename());
        return out;
    }

    // Shared by all rows of a test: its log keeps growing from row to row, and so do its commands
    // unless they are cleared.
    StorageBox sb_;
    std::string www_;
};

// With version 120 installed only the second entry applies. The first one leads to 120, so a
// client that matched new_version instead of last_version would pick it by mistake.
const char k_entry_110[] =
    R"({"last_version":110,"new_version":120,"patch_url":"http://198.51.100.1:8080/ota/110-120.zip"})";
const char k_entry_120[] =
    R"({"last_version":120,"new_version":130,"patch_url":"https://198.51.100.1/ota/120-130.zip"})";

TEST_F(OtaClient, TheEntryForTheInstalledVersionInBothChannelsAndLayouts)
{
    auto server = http();
    // Each bad line of the third layout would match version 120 but for a single defect: a quoted
    // number, a fraction, no URL, another scheme, a URL of 264 characters, a blank, a quote. The
    // entry to 140 at the end shows that the first valid match wins.
    const struct {
        const char *what;
        std::string list;
    } layouts[] = {
        {"one object a line", std::string(k_entry_110) + "\n" + k_entry_120 + "\n"},
        {"a bracketed array with trailing commas",
         std::string("[\n  ") + k_entry_110 + ",\n  " + k_entry_120 + ",\n]\n"},
        {"malformed lines and refused members are passed over",
         std::string("not json\n") +
             R"({"last_version":"120","new_version":130,"patch_url":"http://198.51.100.1/a.zip"})" + "\n" +
             R"({"last_version":120,"new_version":130.5,"patch_url":"http://198.51.100.1/b.zip"})" + "\n" +
             R"({"last_version":120,"new_version":130})" + "\n" +
             R"({"last_version":120,"new_version":130,"patch_url":"ftp://198.51.100.1/c.zip"})" + "\n" +
             R"({"last_version":120,"new_version":130,"patch_url":"http://198.51.100.1/)" +
             std::string(240, 'x') + R"(.zip"})" + "\n" +
             R"({"last_version":120,"new_version":130,"patch_url":"http://198.51.100.1/d e.zip"})" + "\n" +
             R"({"last_version":120,"new_version":130,"patch_url":"http://198.51.100.1/\"e.zip"})" + "\n" +
             k_entry_120 + "\n" +
             R"({"last_version":120,"new_version":140,"patch_url":"http://198.51.100.1/late.zip"})" +
             "\n"},
    };
    for (const char *channel : {"beta", "user"}) {
        for (const auto &l : layouts) {
            SCOPED_TRACE(std::string(channel) + ": " + l.what);
            identity(120, site(), channel);
            serve_file(std::string("ota/ota_patch_") + channel + ".json", l.list);
            // the other channel's list would give another answer
            serve_file(std::string("ota/ota_patch_") + (channel[0] == 'b' ? "user" : "beta") + ".json",
                       R"({"last_version":120,"new_version":999,"patch_url":"http://198.51.100.1/no.zip"})"
                       "\n");
            // Zeroed for every row, so no value can be left over from the row before.
            ota_server_info_t info{};
            int installed = 0;
            ASSERT_EQ(get_ota_server_info(&info, &installed), 0) << sb_.log();
            EXPECT_EQ(installed, 120);
            EXPECT_EQ(info.cur_version, 120);
            EXPECT_EQ(info.new_version, 130);
            EXPECT_STREQ(info.patch_url, "https://198.51.100.1/ota/120-130.zip");
            // The list stays on the box after the check, byte for byte as served, including the
            // lines that were passed over.
            EXPECT_EQ(sb_.box().read(OTA_PATCH_FILE), l.list);
        }
    }
    EXPECT_TRUE(sb_.logged("get ota version file success\n"));
    // No partly written file may stay behind. The commands checked next contain "-O -": wget
    // writes to its standard output, and the client stores the list itself.
    EXPECT_TRUE(leftovers().empty());
    // every download went through wget with its arguments as they are
    for (const auto &c : sb_.commands_of("wget"))
        EXPECT_EQ(c.rfind("wget -q -O - " + site() + "/ota_patch_", 0), 0u) << c;
}

TEST_F(OtaClient, NoEntryAListEndAndA404)
{
    auto server = http();
    identity(120, site(), "beta");
    // The second list has a matching entry, but behind the closing bracket, where reading has
    // already stopped. An empty list is a successful download without an entry, which differs from
    // the 404, where there is no list at all.
    const struct {
        const char *what;
        const char *list; /* null: not on the server */
        int detail;
        const char *logged;
    } cases[] = {
        {"no entry for 120", "{\"last_version\":110,\"new_version\":120,\"patch_url\":\"http://a/b\"}\n",
         OTA_SERVER_NO_ENTRY, "Unable to find the result in the downloaded file\n"},
        {"the list ends before the entry",
         "[\n{\"last_version\":110,\"new_version\":120,\"patch_url\":\"http://a/b\"}\n]\n"
         "{\"last_version\":120,\"new_version\":130,\"patch_url\":\"http://a/c\"}\n",
         OTA_SERVER_NO_ENTRY, "Unable to find the result in the downloaded file\n"},
        {"an empty list", "", OTA_SERVER_NO_ENTRY, "Unable to find the result in the downloaded file\n"},
        {"404", nullptr, OTA_SERVER_NO_LIST, "get ota version file fail\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before every row, so that the row without a list really gets a 404.
        fs::remove(sb_.host("/www/ota/ota_patch_beta.json"));
        if (c.list)
            serve_file("ota/ota_patch_beta.json", c.list);
        ota_server_info_t info{};
        // The detailed call tells the reasons apart, while the plain one turns each of them into
        // -1. Both start from the identity file again.
        EXPECT_EQ(get_ota_server_info_detail(&info, nullptr), c.detail);
        EXPECT_EQ(get_ota_server_info(&info, nullptr), -1);
        EXPECT_TRUE(sb_.logged(c.logged));
        EXPECT_TRUE(sb_.logged("get_ota_server_version fail\n"));
        // After the 404 the list stored by the row before must be gone; otherwise a later reader
        // could take it for a current one.
        EXPECT_EQ(sb_.box().exists(OTA_PATCH_FILE), c.list != nullptr);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(OtaClient, AStaleListIsNotReadWhileTheServerIsDown)
{
    identity(120, site(), "beta");
    // This old list has an entry that fits version 120. Had it been read, the result would be
    // OTA_SERVER_FOUND with 130, so the zero below shows that it was not.
    sb_.box().write(OTA_PATCH_FILE, std::string(k_entry_120) + "\n");
    ota_server_info_t info{};
    EXPECT_EQ(get_ota_server_info_detail(&info, nullptr), OTA_SERVER_NO_LIST);
    EXPECT_FALSE(sb_.logged("did not end in time")) << "refused at once, not waited out";
    EXPECT_FALSE(sb_.box().exists(OTA_PATCH_FILE));
    EXPECT_EQ(info.new_version, 0);
}

TEST_F(OtaClient, AStalledServerIsGivenUpWithinTheWaitAndItsWgetEnded)
{
    // The first line this server sends is complete and fits version 120, but the announced 2000
    // bytes never arrive. Finding no list here means that a partial download is not used, even
    // where its start would do.
    TestServer stall({"/usr/bin/python3", "-c", k_stall_server, k_server_ip, std::to_string(k_stall_port)},
                     k_server_ip, k_stall_port);
    ASSERT_TRUE(stall.ok());
    identity(120, site(k_stall_port), "beta");
    ota_server_info_t info{};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_ota_server_info_detail(&info, nullptr), OTA_SERVER_NO_LIST);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the client did wait for the stalled server, the upper one that it
    // did not go on much longer. The wget command sets no timeout, and its own default for a
    // silent connection is far longer.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, slow_bound(10s)) << "given up by the box's own wait, not by wget's";
    EXPECT_TRUE(sb_.logged("the download of /usr/data/zuvo/ota_patch.json did not end in time"));
    // ended with its group: what the kill reached is gone a moment later
    EXPECT_TRUE(wait_for([] { return wget_processes() == 0; }));
    EXPECT_FALSE(sb_.box().exists(OTA_PATCH_FILE));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(info.new_version, 0);
}

/* A list of 200 MB is refused once it passes its bound: nothing of it is
 * written, wget is ended at once, and the memory of the check stays
 * within a few MiB; a list just within the bound is taken. */
TEST_F(OtaClient, AListLongerThanItsBoundIsRefusedAndNothingIsWritten)
{
    // The body is a single line without an end, so the client cannot rely on line ends to limit
    // what it holds. Kept whole in memory it would take about 195,000 KiB, far over the margin
    // allowed below.
    constexpr long k_huge = 200L * 1000 * 1000;
    TestServer huge({"/usr/bin/python3", "-c", k_long_server, k_server_ip, std::to_string(k_stall_port),
                     std::to_string(k_huge)},
                    k_server_ip, k_stall_port);
    ASSERT_TRUE(huge.ok());
    identity(120, site(k_stall_port), "beta");
    sb_.box().write(OTA_PATCH_FILE, std::string(k_entry_120) + "\n"); // an earlier list goes too
    // The peak has to be reset before it is read as the resting value. Otherwise an earlier,
    // higher peak of this process would hide what the refused download used.
    reset_peak_resident();
    const long rest = peak_resident_kib();
    ASSERT_GT(rest, 0);
    ota_server_info_t info{};
    EXPECT_EQ(get_ota_server_info_detail(&info, nullptr), OTA_SERVER_NO_LIST);
    const long peak = peak_resident_kib();
    EXPECT_TRUE(sb_.logged("the download of /usr/data/zuvo/ota_patch.json is longer than 65536 bytes: refused"))
        << sb_.log();
    // Together with the message above, this shows that the size ended the download and not the
    // clock.
    EXPECT_FALSE(sb_.logged("did not end in time"));
    EXPECT_FALSE(sb_.box().exists(OTA_PATCH_FILE));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(wait_for([] { return wget_processes() == 0; }));
    EXPECT_LT(peak - rest, 8 * 1024) << "KiB more at the peak than at rest";
    printf("a 200 MB list: refused, peak %ld KiB above rest\n", peak - rest);

    // within the bound: one entry line padded to 64 KiB is read
    auto server = http();
    identity(120, site(), "beta");
    std::string list = std::string(k_entry_120) + "\n";
    // The blanks and the last line end bring the list to exactly 65536 bytes, the largest size
    // that is accepted. The padding forms a line of its own, which the reader skips.
    list += std::string(65536 - list.size() - 1, ' ') + "\n";
    serve_file("ota/ota_patch_beta.json", list);
    ASSERT_EQ(get_ota_server_info_detail(&info, nullptr), OTA_SERVER_FOUND) << sb_.log();
    EXPECT_EQ(info.new_version, 130);
    EXPECT_EQ(sb_.box().read(OTA_PATCH_FILE), list);
    // One more byte makes 65537, and the list is refused. The copy stored by the successful check
    // just before is removed as well.
    serve_file("ota/ota_patch_beta.json", list + "\n");
    EXPECT_EQ(get_ota_server_info_detail(&info, nullptr), OTA_SERVER_NO_LIST);
    EXPECT_FALSE(sb_.box().exists(OTA_PATCH_FILE));
}

TEST_F(OtaClient, IdentitiesThatNameNoServerStartNoDownload)
{
    const struct {
        const char *what;
        std::string site;
        const char *type;
    } cases[] = {
        {"another channel", site(), "factory"},
        {"no channel", site(), ""},
        {"a site that is not http", "ftp://198.51.100.1/ota", "beta"},
        {"a site with a control character", "http://198.51.100.1/o\x01ta", "beta"},
        {"a bare scheme", "http://", "beta"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        identity(120, c.site, c.type);
        // Both output pointers may be null in this case, as they are in the call after the
        // identity file is removed.
        EXPECT_EQ(get_ota_server_info_detail(nullptr, nullptr), OTA_SERVER_NO_IDENTITY);
        // The release notes need a valid site but no channel, so the first two rows succeed here.
        // No server runs in this test, so 0 means only that the site was good, not that the notes
        // arrived.
        EXPECT_EQ(get_ota_ver_records(0), c.site == site() ? 0 : -1);
    }
    EXPECT_TRUE(sb_.commands_of("wget").size() == 2u) << "only the release notes of the good site";
    fs::remove(sb_.host(OTA_INFO_FILE));
    EXPECT_EQ(get_ota_server_info(nullptr, nullptr), -1);
    EXPECT_EQ(get_ota_ver_records(0), -1);
    EXPECT_TRUE(sb_.logged("get_local_ota_ver_site fail\n"));
}

TEST_F(OtaClient, TheSiteIsTakenWholeOrRefusedWithOneLine)
{
    auto server = http();
    serve_file("ota/ota_patch_beta.json", std::string(k_entry_120) + "\n");
    const std::string good = site();
    const struct {
        const char *what;
        std::string value;
        bool kept;
    } cases[] = {
        {"a blank and a command after it", good + " a; reboot", false},
        {"a tab", good + "\tx", false},
        {"a quote", good + "\"x", false},
        {"a blank first", " " + good, false},
        {"not http", "ftp://198.51.100.1/ota", false},
        {"127 characters", good + "/" + std::string(126 - good.size(), 'p'), true},
        {"128 characters", good + "/" + std::string(127 - good.size(), 'p'), false},
        {"good", good, true},
        {"good, the line ended by CR LF", good + "\r", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        identity(120, c.value, "beta");
        sb_.clear_commands();
        // The log is not cleared between rows, so the row's own part is cut out from this point
        // on. It covers both the direct read and the online check below.
        const size_t mark = sb_.log().size();
        int version = 0;
        // Filled beforehand, so that a refused site shows up as cleared and not merely as left
        // alone.
        char s[OTA_SITE_LEN] = "x";
        char t[OTA_TYPE_LEN] = "x";
        // Succeeds even when the site is refused: the version and the channel are still delivered,
        // and the site comes back empty. A caller has to look at the text, not just at the result.
        ASSERT_EQ(get_local_ota_ver_site(&version, s, t), 0);
        // The CR of a CR LF line end is not part of the address, so the expected text drops it.
        const std::string whole = c.value.back() == '\r' ? c.value.substr(0, c.value.size() - 1) : c.value;
        EXPECT_STREQ(s, c.kept ? whole.c_str() : "");
        EXPECT_EQ(version, 120);
        EXPECT_STREQ(t, "beta");

        ota_server_info_t info{};
        const int rc = get_ota_server_info_detail(&info, nullptr);
        const std::string log = sb_.log().substr(mark);
        size_t refusals = 0;
        // Counts the refusal lines by searching on from one character past each hit.
        for (size_t at = log.find("ota_site refused"); at != std::string::npos;
             at = log.find("ota_site refused", at + 1))
            refusals++;
        if (c.kept) {
            // the list is asked of the server at the address as written
            EXPECT_EQ(refusals, 0u);
            ASSERT_EQ(sb_.commands_of("wget").size(), 1u);
            EXPECT_NE(sb_.commands_of("wget")[0].find(" " + whole + "/ota_patch_beta.json"), std::string::npos);
            // The address of 127 characters is valid, but nothing is served there, so its list is
            // missing. The margin of one keeps the row with the CR, 29 characters against 28,
            // among those that find the list.
            EXPECT_EQ(rc, c.value.size() > good.size() + 1 ? OTA_SERVER_NO_LIST : OTA_SERVER_FOUND) << log;
        } else {
            // no online check at all, and one line that says why
            EXPECT_EQ(rc, OTA_SERVER_NO_IDENTITY);
            EXPECT_TRUE(sb_.commands_of("wget").empty());
            // One line for the direct read and the online check together: a refused site must not
            // fill the log each time it is read.
            EXPECT_EQ(refusals, 1u) << log;
            EXPECT_EQ(log.find("get_local_ota_ver_site fail"), std::string::npos) << log;
        }
    }
}

TEST_F(OtaClient, ReleaseNotesAndTheBluetoothVersion)
{
    auto server = http();
    identity(120, site(), "user");
    serve_file("ota/VER_DRTAILS/log_CN.txt", "新功能\n");
    serve_file("ota/VER_DRTAILS/log_EN.txt", "What is new\n");
    // Languages 0 and 1 get the Chinese notes, and the others tried here, 2 and 7, the English
    // ones. The old text is written first so that a download that did nothing would be noticed.
    for (int language : {0, 1, 2, 7}) {
        sb_.box().write(OTA_RECORDS_FILE, "old notes");
        EXPECT_EQ(get_ota_ver_records(language), 0);
        EXPECT_EQ(sb_.box().read(OTA_RECORDS_FILE), language < 2 ? "新功能\n" : "What is new\n");
    }
    fs::remove(sb_.host("/www/ota/VER_DRTAILS/log_EN.txt"));
    // Missing notes still give 0, but the notes of the earlier call are deleted. Whether there is
    // something to show is told by the file, not by the result.
    EXPECT_EQ(get_ota_ver_records(3), 0);
    EXPECT_FALSE(sb_.box().exists(OTA_RECORDS_FILE));
    EXPECT_TRUE(sb_.logged("get ota version file fail\n"));

    set_bt_ota_host(("http://" + std::string(k_server_ip) + ":" + std::to_string(k_port) + "/bt").c_str());
    // A version file that is empty or holds just a line end counts as version 0. Only a missing
    // file is an error, and it leaves the caller's value alone, here the -5 set before the call.
    const struct {
        const char *file; /* null: missing */
        int result;
        int version;
    } cases[] = {{"37\n", 0, 37}, {"\n", 0, 0}, {"", 0, 0}, {nullptr, -1, -5}};
    for (const auto &c : cases) {
        fs::remove(sb_.host("/www/bt/TQ58/version.txt"));
        if (c.file)
            serve_file("bt/TQ58/version.txt", c.file);
        int version = -5;
        EXPECT_EQ(get_bt_ota_server_info(&version, PRODUCT_NAME), c.result) << (c.file ? c.file : "none");
        EXPECT_EQ(version, c.version);
    }
    int version = -5;
    // The product name alone is not accepted; the function cuts it out of a longer name such as
    // PRODUCT_NAME, from which it gets the TQ58 directory served above.
    EXPECT_EQ(get_bt_ota_server_info(&version, "TQ58"), -1);
    EXPECT_TRUE(sb_.logged("cut_product_name_from_defconfig fail\n"));
    // Ends the override, which is held outside the fixture and would otherwise reach later tests
    // of this process. The checks since it was set are all EXPECTs, so this line is reached even
    // when one of them fails.
    set_bt_ota_host(nullptr);
    EXPECT_TRUE(leftovers().empty());
}

/* ---- readers ---- */

TEST(OtaReaders, IdentityLines)
{
    // A site that is too long is refused whole, while an overlong type is cut to fit. Two texts
    // contain a NUL and are built with an explicit length, since a plain literal would end there:
    // such a site is refused, and a type behind the NUL on the same line is not read.
    const struct {
        std::string text;
        int version;
        const char *site;
        const char *type;
    } cases[] = {
        {"ota_version=120\nota_site=http://a.example/ota\ntype=beta\n", 120, "http://a.example/ota", "beta"},
        {"type=user\r\nota_version=7 \nota_site=https://b.example\n", 7, "https://b.example", "user"},
        {"ota_site=http://a.example/" + std::string(200, 'p') + "\n", 0, "", ""},
        {"ota_site=http://a.example/o ta\n", 0, "", ""},
        {std::string("ota_site=http://a.example/o\0ta\n", 32), 0, "", ""},
        {"ota_site=file:///etc\n", 0, "", ""},
        {"ota_version=x\nnothing\n", 0, "", ""},
        {"type=" + std::string(40, 'b') + "\n", 0, "", "bbbbbbbbbbbbbbbbbbb"},
        {std::string(130, ' ') + "type=beta\n", 0, "", ""},
        {std::string("ota_version=5\0type=beta\n", 24), 5, "", ""},
    };
    for (const auto &c : cases) {
        // The outputs start with values that no row expects, so a key that is absent or refused
        // must be reset by the parser: 0 for the version, empty text for the others.
        int version = -1;
        char s[OTA_SITE_LEN] = "x";
        char t[OTA_TYPE_LEN] = "x";
        // The size is passed along because the text may contain NULs, which strlen would take for
        // its end.
        parse_ota_info_text(c.text.data(), c.text.size(), &version, s, t);
        EXPECT_EQ(version, c.version) << c.text;
        EXPECT_STREQ(s, c.site) << c.text;
        EXPECT_STREQ(t, c.type) << c.text;
    }
}

TEST(OtaReaders, PatchListLines)
{
    // Nine characters of scheme, host and slash plus 246 letters make 255, the longest URL
    // accepted. The row that adds an x has 256 and is skipped.
    const std::string url255 = "http://a/" + std::string(246, 'u');
    // A line must hold one complete object, with only blanks, a comma and a line end allowed
    // around it. An array on a single line is therefore skipped, and only a bare closing bracket
    // ends the list. 1e10 is a whole number but does not fit an int.
    const struct {
        std::string line;
        int kind;
        int last;
        std::string url;
    } cases[] = {
        {R"({"last_version":1,"new_version":2,"patch_url":"http://a/b"})", OTA_PATCH_ENTRY, 1, "http://a/b"},
        {R"(  {"last_version":1,"new_version":2,"patch_url":"http://a/b"} ,  )" "\r\n", OTA_PATCH_ENTRY, 1,
         "http://a/b"},
        {R"({"last_version":1,"new_version":2,"patch_url":")" + url255 + "\"}", OTA_PATCH_ENTRY, 1, url255},
        {R"({"last_version":1,"new_version":2,"patch_url":")" + url255 + "x\"}", OTA_PATCH_SKIP, 0, ""},
        {R"({"last_version":1,"new_version":2,"patch_url":"http://a/b c"})", OTA_PATCH_SKIP, 0, ""},
        {R"({"last_version":1,"new_version":2,"patch_url":"javascript:x"})", OTA_PATCH_SKIP, 0, ""},
        {R"({"last_version":1e10,"new_version":2,"patch_url":"http://a/b"})", OTA_PATCH_SKIP, 0, ""},
        {R"({"last_version":1,"new_version":2,"patch_url":"http://a/b"} trailing)", OTA_PATCH_SKIP, 0, ""},
        {R"([{"last_version":1,"new_version":2,"patch_url":"http://a/b"}])", OTA_PATCH_SKIP, 0, ""},
        {"]", OTA_PATCH_END, 0, ""},
        {"", OTA_PATCH_SKIP, 0, ""},
        {"\n{\"last_version\":1}", OTA_PATCH_SKIP, 0, ""},
    };
    for (const auto &c : cases) {
        // Zeroed for each line, so the 0 and the empty URL expected of skipped lines show that
        // nothing of a refused entry reaches the caller, even if its version numbers were fine.
        ota_server_info_t e{};
        EXPECT_EQ(parse_ota_patch_line(c.line.c_str(), &e), c.kind) << c.line;
        EXPECT_EQ(e.cur_version, c.last) << c.line;
        EXPECT_EQ(e.patch_url, c.url) << c.line;
    }
}

} // namespace
