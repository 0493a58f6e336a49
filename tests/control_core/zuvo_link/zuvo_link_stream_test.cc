/*
 * The phone link's stream splitter: texts that TCP cut anywhere are joined
 * again, whatever the pieces; what can never become a text is dropped with
 * what is held; and the receive list takes only so many phone requests.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mq_transport.h"
#include "zuvo_link.h"

namespace {

std::string hex4(size_t v)
{
    char b[5];
    snprintf(b, sizeof b, "%04x", static_cast<unsigned>(v));
    return b;
}

/* A text with the code, its total length and the rest after the header. */
std::string text(const std::string &code, const std::string &rest)
{
    return code + hex4(8 + rest.size()) + rest;
}

struct Fed {
    std::vector<std::string> texts;
    int dropped = 0;
    std::string sample;
};

Fed feed_pieces(ZuvoLinkSplitter &s, const std::string &stream, const std::vector<size_t> &cuts)
{
    Fed f;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t end = i < cuts.size() ? cuts[i] : stream.size();
        auto r = s.feed(stream.data() + at, end - at, [&](const std::string &t) { f.texts.push_back(t); });
        f.dropped += r.dropped;
        if (f.sample.empty())
            f.sample = r.sample;
        at = end;
    }
    return f;
}

/* 200 page requests of varying size, as a phone pages through a library. */
std::vector<std::string> page_requests()
{
    std::vector<std::string> out;
    const char *codes[] = {"0401", "0402", "0403", "0404", "0405", "0406", "0412", "0470"};
    for (int i = 0; i < 200; i++) {
        std::string rest = hex4(static_cast<size_t>(i * 6));
        if (i % 3 == 1)
            rest += "Artist " + std::string(static_cast<size_t>(i % 40), 'a' + i % 26);
        out.push_back(text(codes[i % 8], rest));
    }
    return out;
}

std::string joined(const std::vector<std::string> &texts)
{
    std::string s;
    for (const auto &t : texts)
        s += t;
    return s;
}

TEST(Stream, EveryTextComesOutOnceInOrderWhateverThePieces)
{
    const auto want = page_requests();
    const std::string stream = joined(want);
    ASSERT_GT(stream.size(), 2000u);

    // in one piece, in reads of the link's size, in pieces of 1 to 1500
    // characters, and one character at a time
    std::vector<std::vector<size_t>> cut_sets;
    cut_sets.push_back({});
    std::vector<size_t> reads;
    for (size_t at = ZUVO_LINK_READ_SIZE; at < stream.size(); at += ZUVO_LINK_READ_SIZE)
        reads.push_back(at);
    cut_sets.push_back(reads);
    std::mt19937 rng(58);
    for (int round = 0; round < 20; round++) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            at += std::uniform_int_distribution<size_t>(1, 1500)(rng);
            if (at >= stream.size())
                break;
            cuts.push_back(at);
        }
        cut_sets.push_back(cuts);
    }
    std::vector<size_t> each;
    for (size_t at = 1; at < stream.size(); at++)
        each.push_back(at);
    cut_sets.push_back(each);

    for (const auto &cuts : cut_sets) {
        SCOPED_TRACE(cuts.size());
        ZuvoLinkSplitter s;
        Fed f = feed_pieces(s, stream, cuts);
        EXPECT_EQ(f.texts, want);
        EXPECT_EQ(f.dropped, 0);
        EXPECT_EQ(s.pending(), 0u);
    }
}

TEST(Stream, TheLongestTextOfAClassIsWaitedForAndOneBeyondIsDropped)
{
    struct {
        std::string code;
        size_t header;
        size_t longest;
    } classes[] = {{"0501", 8, 8 + 948}, {"0401", 12, 12 + 8192}, {"0103", 16, 16 + 8192}};
    for (const auto &c : classes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(zuvo_link_text_max_len(c.code.c_str()), static_cast<int>(c.longest));
        const std::string longest = text(c.code, std::string(c.longest - 8, 'x'));
        const std::string next = text("0401", "0002");
        const std::string stream = longest + next;
        std::vector<size_t> cuts;
        for (size_t at = ZUVO_LINK_READ_SIZE; at < stream.size(); at += ZUVO_LINK_READ_SIZE)
            cuts.push_back(at);
        ZuvoLinkSplitter s;
        Fed f = feed_pieces(s, stream, cuts);
        EXPECT_EQ(f.texts, (std::vector<std::string>{longest, next}));

        // one character more can never be a text: dropped with what is held
        ZuvoLinkSplitter t;
        std::string too_long = c.code + hex4(c.longest + 1) + std::string(c.longest - 7, 'x');
        Fed g = feed_pieces(t, too_long + next, {});
        EXPECT_TRUE(g.texts.empty());
        EXPECT_EQ(t.pending(), 0u);
        EXPECT_GT(g.dropped, 0);
        // the next read starts afresh
        Fed h = feed_pieces(t, next, {});
        EXPECT_EQ(h.texts, std::vector<std::string>{next});
    }
    // a code without a class passes (the parser refuses it later)
    EXPECT_EQ(zuvo_link_text_max_len("0511"), 16 + 8192);
}

TEST(Stream, WhatCanNeverBeATextIsDroppedAndWhatMayStillBeIsHeld)
{
    struct {
        std::vector<std::string> reads;
        std::vector<std::string> texts;
        size_t held;
        bool dropped;
    } cases[] = {
        // a tail that may still become a text is held
        {{"0"}, {}, 1, false},
        {{"04"}, {}, 2, false},
        {{"0401000"}, {}, 7, false},
        {{"0401000c00"}, {}, 10, false},
        {{"0401000c0002", "04"}, {"0401000c0002"}, 2, false},
        {{"04", "01000c", "0002"}, {"0401000c0002"}, 0, false},
        // codes the phone may not send, even cut short
        {{"x"}, {}, 0, true},
        {{"b1"}, {}, 0, true},
        {{"0106000c0001"}, {}, 0, true},
        {{"0401000c0002", "0106"}, {"0401000c0002"}, 0, true},
        // a length field that is not hexadecimal, or shorter than a header
        {{"0401zz"}, {}, 0, true},
        {{"0401000c0002", "0401 00c0002"}, {"0401000c0002"}, 0, true},
        {{"04010007abc"}, {}, 0, true},
        // what follows an incomplete text is its body, whatever it holds
        {{"0401000f0003", "a\xff", "c0401"}, {"0401000f0003a\xff" "c"}, 4, false},
        // a length of 0 takes what is held; 1 drops it silently
        {{"0401", "0000ab", "c"}, {"04010000ab"}, 0, true},
        {{"04010000abc0402000c0003"}, {"04010000abc0402000c0003"}, 0, false},
        {{"0401000c000204010001abc"}, {"0401000c0002"}, 0, false},
    };
    for (const auto &c : cases) {
        std::string trace;
        for (const auto &r : c.reads)
            trace += "[" + r + "]";
        SCOPED_TRACE(trace);
        ZuvoLinkSplitter s;
        std::vector<std::string> got;
        int dropped = 0;
        for (const auto &r : c.reads)
            dropped += s.feed(r.data(), r.size(), [&](const std::string &t) { got.push_back(t); }).dropped;
        EXPECT_EQ(got, c.texts);
        EXPECT_EQ(s.pending(), c.held);
        EXPECT_EQ(dropped > 0, c.dropped);
    }
}

TEST(Stream, TheSampleOfDroppedInputIsCut)
{
    ZuvoLinkSplitter s;
    std::string junk(3000, 'z');
    auto r = s.feed(junk.data(), junk.size(), [](const std::string &) {});
    EXPECT_EQ(r.dropped, 3000);
    EXPECT_EQ(r.sample, std::string(ZUVO_LINK_LOG_CUT, 'z'));
}

TEST(Stream, TheReceiveListTakesOnlySoManyOfOneKind)
{
    ASSERT_EQ(g_mq_init(), 0);
    ASSERT_EQ(g_mq_push("settings", MQ_FLAG_SETTINGS, 0), 0);
    for (int i = 0; i < ZUVO_LINK_MAX_WAITING; i++)
        ASSERT_EQ(g_mq_push_capped("0105000800", MQ_FLAG_CMD_TEXT, 8, ZUVO_LINK_MAX_WAITING), 0) << i;
    EXPECT_EQ(g_mq_push_capped("0105000800", MQ_FLAG_CMD_TEXT, 8, ZUVO_LINK_MAX_WAITING), -2);
    // other kinds are not held back by them
    EXPECT_EQ(g_mq_push_capped("x", MQ_FLAG_SETTINGS, 0, ZUVO_LINK_MAX_WAITING), 0);
    // once the loop has taken one, one more fits
    EXPECT_EQ(g_mq_handle_one(nullptr, nullptr), 1);  // the panel's message
    EXPECT_EQ(g_mq_push_capped("0105000800", MQ_FLAG_CMD_TEXT, 8, ZUVO_LINK_MAX_WAITING), -2);
    EXPECT_EQ(g_mq_handle_one(nullptr, nullptr), 1);  // a phone request
    EXPECT_EQ(g_mq_push_capped("0105000800", MQ_FLAG_CMD_TEXT, 8, ZUVO_LINK_MAX_WAITING), 0);
    int n = 0;
    while (g_mq_handle_one(nullptr, nullptr))
        n++;
    EXPECT_EQ(n, ZUVO_LINK_MAX_WAITING + 1);
    g_mq_deinit();
}

}  // namespace
