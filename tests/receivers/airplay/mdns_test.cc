/*
 * The receiver's mDNS publication against a real avahi-daemon in the test's
 * own namespaces: the service's name, port and TXT records as
 * avahi-browse sees them, with and without a receiver key; avahi's alternative name when the name is taken;
 * the service back after the daemon restarted; withdrawn by stop_airplay
 * only after the player was stopped. And the outside publishers against
 * stand-in programs that log their arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "airplay_test_util.h"
#include "box_root.h"
#include "crypto.h"
#include "engine_test_util.h"
#include "mdns.h"
#include "peer_daemons.h"
#include "raop_sender.h"
#include "wait_for.h"

namespace {

/* The records as avahi-browse prints them (last first): with a receiver
 * key the box offers encryption, without one it does not. */
const char *const k_txt_last_first =
    "\"pw=false\" \"md=0,1,2\" \"da=true\" \"txtvers=1\" \"vn=3\" \"sr=44100\" \"ss=16\" \"ch=2\" "
    "\"cn=0,1\" \"et=0,1\" \"ek=1\" \"sm=false\" \"tp=UDP\"";
// This list differs from the one above in two places: et holds 0 alone, and there is no ek record.
const char *const k_txt_without_key_last_first =
    "\"pw=false\" \"md=0,1,2\" \"da=true\" \"txtvers=1\" \"vn=3\" \"sr=44100\" \"ss=16\" \"ch=2\" "
    "\"cn=0,1\" \"et=0\" \"sm=false\" \"tp=UDP\"";

/* The resolved line of the receiver's service under that name, or "". */
std::string service_line(AvahiPeer &avahi, const std::string &name)
{
    // The semicolons on both sides make the name match a whole field. Without the closing one, a
    // search for "...TQ58" would also hit the alternative name "...TQ58\032\0352", and the
    // taken-name test could not tell the two services apart.
    for (const std::string &l : avahi.resolved())
        if (l.find(";" + name + ";_raop._tcp;") != std::string::npos)
            return l;
    return "";
}

bool published(AvahiPeer &avahi, const std::string &name)
{
    // Each look runs avahi-browse anew, hence the 200 ms between looks.
    return wait_for([&] { return !service_line(avahi, name).empty(); }, k_event_bound,
                    std::chrono::milliseconds(200));
}

class Mdns : public ::testing::Test {
protected:
    // AvahiPeer's constructor cannot fail a test itself, so it leaves a text in error(). Asserting
    // on it here keeps the test body from running without a daemon.
    void SetUp() override { ASSERT_EQ(avahi.error(), ""); }
    // Members are built in this order and destroyed in reverse. The log is built from the box, so
    // it has to come after it.
    BoxRoot box;
    BoxLog log{box};
    AvahiPeer avahi;
};

TEST_F(Mdns, EncryptionIsOfferedOnlyWithAReceiverKey)
{
    // avahi-browse escapes characters as a backslash and three decimal digits: \064 is "@" and
    // \032 a space, so the service is called "955FF134447F@ZUVO TQ58".
    const std::string name = "955FF134447F\\064ZUVO\\032TQ58";
    struct Case {
        bool key;
        const char *records;
    };
    // The case without a key comes first, because the key installed for the second case is not
    // taken away again.
    for (const Case &k : {Case{false, k_txt_without_key_last_first}, Case{true, k_txt_last_first}}) {
        if (k.key)
            install_receiver_key();
        ReceiverRun run(2.0);
        ASSERT_TRUE(published(avahi, name)) << k.key;
        const std::string line = service_line(avahi, name);
        const std::string tail = ";5000;" + std::string(k.records);
        // The records must end the line, so an extra record after them fails too. The size check
        // comes first because the unsigned subtraction would wrap on a shorter line and compare()
        // would throw.
        EXPECT_TRUE(line.size() > tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << k.key << ": " << line;
        run.stop();
        // Waiting for the name to vanish keeps the next round from reading this round's records.
        ASSERT_TRUE(wait_for([&] { return service_line(avahi, name).empty(); }, k_event_bound,
                             std::chrono::milliseconds(200)));
    }
}

TEST_F(Mdns, TheServiceWithItsRecordsComesBackAfterARestartAndGoesWithTheStop)
{
    install_receiver_key();
    ReceiverRun run(2.0);
    const std::string name = "955FF134447F\\064ZUVO\\032TQ58";
    ASSERT_TRUE(published(avahi, name));
    const std::string line = service_line(avahi, name);
    EXPECT_NE(line.find(";5000;" + std::string(k_txt_last_first)), std::string::npos) << line;

    avahi.restart();
    ASSERT_EQ(avahi.error(), "");
    // The old daemon's entries went with its process, so the name can only be seen again if the
    // receiver registered it anew.
    EXPECT_TRUE(published(avahi, name)) << "published again once the daemon is back";

    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient c("127.0.0.1", 5000);
    // A session is opened so that the stop has a player to end before the service is withdrawn.
    ASSERT_EQ(c.request("ANNOUNCE", {}, raop::announce_sdp()).code, 200);
    ASSERT_EQ(c.request("SETUP", {{"Transport", "control_port=" + std::to_string(rtp.control_port()) +
                                                    ";timing_port=" + std::to_string(rtp.control_port())}})
                  .code,
              200);
    run.stop();
    EXPECT_TRUE(wait_for([&] { return service_line(avahi, name).empty(); }, k_event_bound,
                         std::chrono::milliseconds(200)))
        << "withdrawn";
    const std::string text = log.text();
    const size_t player_stopped = text.find("exit airplay_player_stop\n");
    const size_t withdrawn = text.find("enter avahi_unregister\n");
    // Both positions are checked before they are compared: npos is the largest size_t, so a
    // missing withdrawal line would otherwise pass as "later".
    ASSERT_NE(player_stopped, std::string::npos);
    ASSERT_NE(withdrawn, std::string::npos);
    EXPECT_LT(player_stopped, withdrawn);
    auto calls = recorder::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stop") << "the engine's stop ran before the withdrawal";
}

TEST_F(Mdns, ATakenNameGivesAvahisAlternative)
{
    install_receiver_key();
    // The other publisher must hold the name before the receiver starts, so that the receiver is
    // the one that has to give way. Its port 5001 tells its line from the receiver's 5000.
    Child other({"/usr/bin/avahi-publish-service", "955FF134447F@ZUVO TQ58", "_raop._tcp", "5001",
                 "x=1"});
    ASSERT_TRUE(published(avahi, "955FF134447F\\064ZUVO\\032TQ58"));
    ReceiverRun run(2.0);
    // \035 is decimal for "#", so the escaped ending "\032\0352" reads " #2".
    const std::string alt = "955FF134447F\\064ZUVO\\032TQ58\\032\\0352";
    ASSERT_TRUE(published(avahi, alt)) << log.text();
    const std::string line = service_line(avahi, alt);
    EXPECT_NE(line.find(";5000;" + std::string(k_txt_last_first)), std::string::npos) << line;
}

TEST(MdnsOutside, PublishersRunTheirProgramsWithTheRecords)
{
    BoxRoot box;
    use_recording_output(0);
    install_receiver_key();
    ASSERT_EQ(receiver_key_load(), 0);
    // The programs run as processes of their own and log in their own time, so the log is polled.
    auto logged = [&](const char *program) {
        return wait_for([&] { return box.command_log().find(program) != std::string::npos; });
    };
    EXPECT_EQ(external_dns_sd_register("AB@N", 5000), 0);
    EXPECT_TRUE(logged("dns-sd"));
    external_unregister();
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    const std::string old_path = getenv("PATH");
    /* Without avahi-publish-service on PATH the second program is run. */
    const std::string only = box.path("/bin-only");
    std::filesystem::create_directories(only);
    std::filesystem::create_symlink(source_path("tests/bin/mDNSPublish"), only + "/mDNSPublish");
    std::filesystem::create_symlink(source_path("tests/bin/lib"), only + "/lib");
    for (const char *tool : {"bash", "dirname", "basename", "mkdir"})
        std::filesystem::create_symlink(std::string("/usr/bin/") + tool, only + "/" + tool);
    setenv("PATH", only.c_str(), 1);
    EXPECT_EQ(external_avahi_register("AB@N", 5000), 0);
    EXPECT_TRUE(logged("mDNSPublish"));
    external_unregister();
    std::filesystem::remove(only + "/mDNSPublish");
    EXPECT_EQ(external_avahi_register("AB@N", 5000), -1) << "neither program starts";
    // PATH belongs to the whole process and is put back before anything later needs a program.
    setenv("PATH", old_path.c_str(), 1);
    // These are the records of k_txt_last_first in the opposite order.
    const std::string recs = "5000 tp=UDP sm=false ek=1 et=0,1 cn=0,1 ch=2 ss=16 sr=44100 vn=3 "
                             "txtvers=1 da=true md=0,1,2 pw=false";
    // Comparing the whole log also shows that each program ran once and that the failed third
    // attempt logged nothing. Only dns-sd is given the domain ".".
    EXPECT_EQ(box.command_log(), "dns-sd -R AB@N _raop._tcp . " + recs + "\nmDNSPublish AB@N _raop._tcp " +
                                     recs + "\n");

    testing::internal::CaptureStdout();
    mdns_list_backends();
    // The outside publishers used above are not in the list.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Available mDNS backends: \n    avahi\n");
    receiver_key_release();
    receiver_running = 0;
}

} // namespace
