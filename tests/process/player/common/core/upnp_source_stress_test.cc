/*
 * The UPnP source on the real renderer under load: the engine in the DLNA
 * work mode with its renderer on a veth link, two control points sending
 * SetAVTransportURI, SetNextAVTransportURI, Play, Stop and Seek for 30 s
 * while 2-second streams from busybox httpd end and hand over to the next
 * URI. Nothing may deadlock (the renderer keeps answering, the mode closes)
 * and, in the ThreadSanitizer build, nothing may race.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media_server.h"
#include "playback_test_util.h"
#include "player_output.h"
#include "upnp_net.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char k_avt[] = "urn:schemas-upnp-org:service:AVTransport:1";

/* One SOAP action to the renderer's transport: the HTTP status line's code,
 * 0 when the renderer did not answer within 10 s. */
int soap(const std::string &action, const std::string &args)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(49494);
    inet_pton(AF_INET, UpnpTestNet::k_box_ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope "
                                    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                                    "<s:Body><u:") +
                       action + " xmlns:u=\"" + k_avt + "\"><InstanceID>0</InstanceID>" + args +
                       "</u:" + action + "></s:Body></s:Envelope>";
    std::string req = "POST /upnp/control/rendertransport1 HTTP/1.1\r\nHost: " +
                      std::string(UpnpTestNet::k_box_ip) +
                      ":49494\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + k_avt +
                      "#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    int code = 0;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[64] = {0};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n > 12)
            code = std::atoi(buf + 9);
    }
    close(fd);
    return code;
}

std::string fixture_dir()
{
    std::string f = fixture("flac-44100-16-stereo.flac");
    return f.substr(0, f.rfind('/'));
}

TEST(UpnpSourceStress, TwoControlPointsWhileStreamsEnd)
{
    UpnpTestNet net;
    ASSERT_TRUE(net.ok());
    MediaServer media(fixture_dir(), UpnpTestNet::k_peer_ip, 8000, &net);
    ASSERT_TRUE(media.ok());
    PlaybackEngine engine(DLNA, true);
    ASSERT_TRUE(eventually([] { return soap("GetTransportInfo", "") == 200; }, 30000))
        << engine.log.text();

    const std::vector<std::string> urls = {media.url("flac-44100-16-stereo.flac"),
                                           media.url("mp3-44100-stereo.mp3"),
                                           media.url("wav-44100-16-stereo.wav")};
    std::atomic<int> answered{0}, unanswered{0};
    auto control_point = [&](unsigned seed) {
        std::mt19937 rnd(seed);
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            const std::string &url = urls[rnd() % urls.size()];
            int code = 0;
            switch (rnd() % 8) {
            case 0:
            case 1:
                code = soap("SetAVTransportURI", "<CurrentURI>" + url +
                                                     "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
                break;
            case 2:
            case 3:
                code = soap("SetNextAVTransportURI",
                            "<NextURI>" + url + "</NextURI><NextURIMetaData></NextURIMetaData>");
                break;
            case 4:
                code = soap("Play", "<Speed>1</Speed>");
                break;
            case 5:
                code = soap("Stop", "");
                break;
            case 6:
                code = soap("Seek", "<Unit>REL_TIME</Unit><Target>0:00:01</Target>");
                break;
            default:
                code = soap("GetPositionInfo", "");
                break;
            }
            (code == 0 ? unanswered : answered)++;
            /* Long enough now and then for a stream to play to its end. */
            std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 6 == 0 ? 2500 : rnd() % 300));
        }
    };
    std::thread a(control_point, 1), b(control_point, 2);
    a.join();
    b.join();
    EXPECT_EQ(unanswered.load(), 0) << "the renderer stopped answering";
    EXPECT_GT(answered.load(), 50);
    EXPECT_EQ(soap("GetTransportInfo", ""), 200);

    /* The mode closes within bounds: nothing is left waiting on a lock. */
    auto closed = std::async(std::launch::async, [&] { engine.close(); });
    EXPECT_EQ(closed.wait_for(60s), std::future_status::ready) << "close_player hangs";
    closed.wait();
    EXPECT_FALSE(engine.log.has("ERROR  [process/player/common/core/src/dlna_player.cc"))
        << engine.log.text();
}

} // namespace
