/*
 * renderer_limits_test.cc - the renderer's loops with the process at its
 * descriptor limit: the front, whose accept fails; the eventing sender,
 * whose NOTIFY cannot have a socket; discovery and the position thread,
 * whose waits fail. Each meets its failure while the limit is held, and
 * once descriptors are back takes its work again: the request that came
 * meanwhile is answered, the event published meanwhile is delivered, a
 * search is answered, the engine's position is read again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "descriptors_used_up.h"
#include "dlna_render.h"
#include "recording_engine.h"
#include "render_internal.h"
#include "renderer_net_util.h"
#include "wait_for.h"

namespace {

/* Connects fd (opened before the limit was held) to the front from the
 * box's own address and sends a request for the description. */
bool ask_description(int fd)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(49494);
    inet_pton(AF_INET, UpnpTestNet::k_box_ip, &a.sin_addr);
    const std::string get = std::string("GET /description.xml HTTP/1.1\r\nHOST: ") + UpnpTestNet::k_box_ip +
                            ":49494\r\nConnection: close\r\n\r\n";
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
           send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
}

/* What comes back on fd until the peer closes it (or the bound). */
std::string read_all(int fd)
{
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + k_event_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class RendererAtLimit : public RendererOnNet {};

/* One loop of the renderer at the limit: what is made ready before (a
 * subscription), what is done while the limit holds (without opening a
 * descriptor), the count of the loop's own failures, and the work found
 * taken once descriptors are back. */
struct LoopCase {
    const char *name;
    /* Descriptors left free while the limit holds; none held means the
     * soft limit at 0, where every wait of the process fails. */
    std::optional<int> left;
    std::function<void()> before;
    std::function<void()> at_limit;
    std::function<unsigned long()> failures;
    std::function<void()> after;
};

void run_case(const LoopCase &c)
{
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    // What the work before still holds (the subscription's connection, its
    // first NOTIFY) is let go of before the limit is held, not during it.
    ASSERT_GE(descriptors::settled_count(), 0) << "the renderer never settled";
    const unsigned long failed_before = c.failures();
    bool failed = false;
    {
        std::unique_ptr<descriptors::UsedUp> used;
        std::unique_ptr<descriptors::LimitHeld> held;
        if (c.left)
            used = std::make_unique<descriptors::UsedUp>(*c.left);
        else
            held = std::make_unique<descriptors::LimitHeld>(0);
        // and whatever another thread lets go of meanwhile is taken at once
        descriptors::FreedTaken taken;
        c.at_limit();
        failed = wait_for([&] {
            if (used)
                taken.take();
            return c.failures() > failed_before;
        });
    }
    ASSERT_TRUE(failed) << "the loop never met its failure at the limit";
    c.after();
}

TEST_F(RendererAtLimit, EachLoopTakesItsWorkAgainOnceDescriptorsAreBack)
{
    int client = -1;
    bool sent = false;
    std::unique_ptr<Subscriber> rcs;
    const LoopCase cases[] = {
        {"the front's accept",
         0,
         [&] {
             client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(client, 0);
         },
         [&] { sent = ask_description(client); },
         [] { return render_front_state().rested; },
         [&] {
             ASSERT_TRUE(sent);
             std::string answer = read_all(client);
             close(client);
             EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
             EXPECT_NE(answer.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos);
         }},
        {"the eventing sender's NOTIFY",
         0,
         [&] {
             rcs = std::make_unique<Subscriber>(tools(), k_rcs_urls);
             ASSERT_TRUE(rcs->ok());
             ASSERT_TRUE(rcs->wait_for({"[LastChange]", "<Volume "}));
         },
         [] { dlna_render_set_volume(37); },
         [] { return render_events_state().postponed; },
         [&] {
             EXPECT_TRUE(rcs->wait_for({"<Volume val=\"37\" channel=\"Master\""}))
                 << ::testing::PrintToString(rcs->events());
         }},
        {"discovery's wait",
         std::nullopt,
         [] {},
         [] {},
         [] { return render_discovery_state().rested; },
         [&] {
             std::string out = tools().discover_renderer();
             EXPECT_NE(out.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << out;
         }},
        {"the position thread's wait",
         std::nullopt,
         [] {},
         [] {},
         [] { return avt_rested_waits(); },
         [] {
             const long read = rec::position_queries();
             EXPECT_TRUE(wait_for([&] { return rec::position_queries() >= read + 3; }))
                 << "the engine's position is no longer read";
         }},
    };
    for (const LoopCase &c : cases)
        ASSERT_NO_FATAL_FAILURE(run_case(c));
}

} // namespace
