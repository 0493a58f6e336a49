/*
 * phone_request_fixture.cc - the phone, the command loop and the library
 * of the request handlers' tests.
 */
#include "phone_request_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "db_manager.h"
#include "decoder_info.h"
#include "mq_transport.h"
#include "play_order.h"
#include "table_song.h"
#include "tunecore_server.h"
#include "zuvo_link.h"
#include "wait_for.h"

using namespace std::chrono_literals;

// Shared by all tests of a suite, while box_ and ui_from_ belong to a single test. They are valid
// only between SetUpTestSuite and TearDownTestSuite.
UiInbox *PhoneRequestTest::inbox_ = nullptr;
PhoneClient *PhoneRequestTest::phone_ = nullptr;

std::string cmd(const std::string &code, const std::string &fields, const std::string &body)
{
    char len[8];
    // The 8 stands for the code and the length digits themselves: code "0103" with fields
    // "00000960" gives 8 + 8 = 16, written 0010. Four digits hold totals up to 65535.
    snprintf(len, sizeof len, "%04x", static_cast<unsigned>(8 + fields.size() + body.size()));
    return code + len + fields + body;
}

void PhoneRequestTest::SetUpTestSuite()
{
    // The message queues come up first and go down last, around everything else the suite creates.
    ASSERT_EQ(g_mq_init(), 0);
    give_box_network();
    inbox_ = new UiInbox;
    phone_ = new PhoneClient;
    init_zuvo_link();
}

void PhoneRequestTest::TearDownTestSuite()
{
    delete phone_;
    // Nulled after the delete, since a further suite built on this fixture sets the same pointers
    // again.
    phone_ = nullptr;
    uninit_zuvo_link();
    delete inbox_;
    inbox_ = nullptr;
    take_box_network();
    g_mq_deinit();
}

void PhoneRequestTest::SetUp()
{
    ASSERT_EQ(db_manager_server_init(), 0);
    set_play_type(0);
    set_list_id(0);
    set_music_idx(0);
    // The connection is kept from test to test and made anew only when the phone or the link has
    // lost it.
    if (!phone_->connected() || !get_zuvo_link_status()) {
        ASSERT_TRUE(phone_->connect(k_event_bound));
        wait_for([&] { return get_zuvo_link_status(); });
        ASSERT_EQ(get_zuvo_link_status(), 1);
    }
    phone_bytes(20ms);
    // ui_from_ starts at 0 in every test although the inbox lives for the whole suite. This look
    // moves it past the messages of earlier tests.
    ui_copies();
}

void PhoneRequestTest::TearDown()
{
    close_db_server();
}

void PhoneRequestTest::ask(const std::vector<std::string> &texts)
{
    std::string all;
    for (const auto &t : texts)
        all += t;
    ASSERT_TRUE(phone_->send(all));
    size_t handled = 0;
    // One deadline of five seconds covers all the requests together.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (handled < texts.size() && std::chrono::steady_clock::now() < until) {
        // The command loop is driven from the test's own thread, so a counted request has been
        // through its handler when ask returns.
        if (player_server_handle_one())
            handled++;
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(handled, texts.size()) << "the command loop did not get every request";
}

std::string PhoneRequestTest::phone_bytes(std::chrono::milliseconds quiet)
{
    std::string out = phone_->pending();
    char buf[4096];
    for (;;) {
        pollfd p{phone_->fd(), POLLIN, 0};
        // The quiet time starts afresh after each read, so a steady stream keeps this going. A
        // closed connection ends it at the read below.
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        ssize_t n = read(phone_->fd(), buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string PhoneRequestTest::phone_until(const std::string &tail, std::chrono::milliseconds timeout)
{
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    // Stops once the bytes end with the tail. On a timeout it returns what came so far, so the
    // caller still has to compare.
    while (std::chrono::steady_clock::now() < until &&
           (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail))) {
        pollfd p{phone_->fd(), POLLIN, 0};
        // Short waits let the deadline be looked at even when nothing arrives.
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(phone_->fd(), buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::vector<std::string> PhoneRequestTest::ui_copies()
{
    size_t seen = inbox_->size();
    for (int i = 0; i < 40; i++) {
        std::this_thread::sleep_for(10ms);
        size_t now = inbox_->size();
        // At least five rounds (50 ms) pass, then the first round without a new message ends the
        // wait; 40 rounds (400 ms) are the limit.
        if (now == seen && i >= 4)
            break;
        seen = now;
    }
    std::vector<UiMsg> msgs = inbox_->since(ui_from_);
    // ui_from_ counts messages of every kind, so it advances by all of them and not only by the
    // texts returned.
    ui_from_ += msgs.size();
    std::vector<std::string> out;
    for (const UiMsg &m : msgs)
        if (m.kind == MQ_FLAG_CMD_TEXT)
            out.push_back(m.text);
    return out;
}

std::vector<std::string> PhoneRequestTest::ui_until(const std::string &prefix,
                                                    std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<UiMsg> msgs = inbox_->since(ui_from_);
        // Rebuilt on each pass from the same starting point, so no text appears twice.
        std::vector<std::string> out;
        for (size_t i = 0; i < msgs.size(); i++) {
            if (msgs[i].kind != MQ_FLAG_CMD_TEXT)
                continue;
            out.push_back(msgs[i].text);
            if (msgs[i].text.rfind(prefix, 0) == 0) {
                // Later messages stay for the next look. With a match at i = 2 the mark moves by
                // 3, even if one of those was no text. On a timeout it does not move at all.
                ui_from_ += i + 1;
                return out;
            }
        }
        if (std::chrono::steady_clock::now() >= until)
            return out;
        std::this_thread::sleep_for(5ms);
    }
}

void PhoneRequestTest::store(const std::vector<Song> &songs)
{
    // All paths are complete before any record is made, because the records point into these
    // strings and a growing vector could move them.
    std::vector<std::string> paths;
    paths.reserve(songs.size());
    for (const Song &s : songs)
        paths.push_back(box(s.path));
    std::vector<decoder_info_t> records;
    for (size_t i = 0; i < songs.size(); i++) {
        const Song &s = songs[i];
        decoder_info_t r{};
        r.path = paths[i].data();
        // The name is the tail of the path's own buffer, not a copy.
        r.name = paths[i].data() + paths[i].rfind('/') + 1;
        // The casts only satisfy the record's pointer types; a null text stays null and so stands
        // for a missing tag.
        r.title = const_cast<char *>(s.title);
        r.artist = const_cast<char *>(s.artist);
        r.album = const_cast<char *>(s.album);
        r.genre = const_cast<char *>(s.genre);
        r.disc = s.disc;
        r.track = s.track;
        r.sample_rate = 44100;
        r.bits_per_sample = 16;
        r.channels = 2;
        r.duration = 2;
        records.push_back(r);
    }
    ASSERT_EQ(add_song(records.data(), static_cast<int>(records.size())),
              static_cast<int>(records.size()));
}
