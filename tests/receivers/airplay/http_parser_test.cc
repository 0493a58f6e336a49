/*
 * The remote-control client's HTTP response reader: a table of responses,
 * each fed whole, one byte at a time and cut at random places, which must
 * give the same status, headers and body; the bounds on what a sender
 * writes; and the client's collector with its growth and its cap.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dacp.h"
#include "http.h"

namespace {

/* What the callbacks saw: "code N", "header key=value", "body ..." (body
 * runs of one feed kept apart, so the count of calls can be checked). */
struct Seen {
    // Neighbouring body runs are joined into one entry here, so the list can be compared between
    // different cuts of the same text.
    std::vector<std::string> events;
    std::vector<std::string> bodies; /* each body call */
    int scratch_live = 0;            /* blocks handed out and not given back */
};

// Works as the parser's allocator: size 0 frees, a null ptr allocates, and anything else resizes.
// Resizing leaves scratch_live alone, since the block was counted when it was first handed out.
// The count must be back at 0 once the parser is freed.
void *scratch(void *opaque, void *ptr, int size)
{
    auto *s = static_cast<Seen *>(opaque);
    if (size == 0) {
        if (ptr)
            s->scratch_live--;
        free(ptr);
        return nullptr;
    }
    if (!ptr)
        s->scratch_live++;
    return realloc(ptr, static_cast<size_t>(size));
}

void body(void *opaque, const char *data, int size)
{
    auto *s = static_cast<Seen *>(opaque);
    s->bodies.emplace_back(data, static_cast<size_t>(size));
    // A body run following another one extends that entry. Fed byte by byte, "hello" gives five
    // calls and five entries in bodies, but the one event "body hello".
    if (!s->events.empty() && s->events.back().rfind("body ", 0) == 0)
        s->events.back().append(data, static_cast<size_t>(size));
    else
        s->events.push_back("body " + std::string(data, static_cast<size_t>(size)));
}

void header(void *opaque, const char *key, int nkey, const char *value, int nvalue)
{
    // Key and value are built from their lengths, so no terminating NUL is relied on.
    static_cast<Seen *>(opaque)->events.push_back(
        "header " + std::string(key, static_cast<size_t>(nkey)) + "=" +
        std::string(value, static_cast<size_t>(nvalue)));
}

void code(void *opaque, int c)
{
    static_cast<Seen *>(opaque)->events.push_back("code " + std::to_string(c));
}

// The order is that of the fields of http_callbacks: scratch space, body, header, status.
const http_callbacks k_callbacks{scratch, body, header, code};

struct Outcome {
    Seen seen;
    // Stays -1 if the text is empty and nothing is fed.
    int last = -1;      /* the last feed's result */
    int failed = 0;
    size_t read = 0;    /* bytes consumed in all */
    int ones = 0;       /* feeds that returned 1 */
    int feeds = 0;
};

/* Feeds text cut into the given pieces (empty: whole); stops at result 0. */
Outcome feed(const std::string &text, const std::vector<size_t> &cuts = {})
{
    Outcome o;
    http_response_parser p;
    // The parser's callbacks write into o.seen through this pointer, so o has to outlive the
    // parser.
    http_response_init(&p, k_callbacks, &o.seen);
    size_t at = 0;
    std::vector<size_t> sizes = cuts;
    if (sizes.empty())
        sizes.push_back(text.size());
    // Runs until the text is used up or a feed returns 0. Pieces beyond the end of the text are
    // cut short, and if the list runs out first, the remainder goes in as one piece.
    for (size_t i = 0; at < text.size(); i++) {
        const size_t n = i < sizes.size() ? std::min(sizes[i], text.size() - at) : text.size() - at;
        int read = 0;
        o.last = http_response_feed(&p, text.data() + at, static_cast<int>(n), &read);
        o.feeds++;
        o.read += static_cast<size_t>(read);
        at += n;
        // Result 1 means the parser wants more, and then it must have taken the whole piece. With
        // result 0, for a complete or a failed response, read may be less than n, which is how
        // bytes after the response are noticed.
        if (o.last == 1) {
            EXPECT_EQ(read, static_cast<int>(n)) << "a feed that wants more took every byte";
            o.ones++;
        } else {
            break;
        }
    }
    // The failure flag is read while the parser is still set up. The scratch count is checked
    // after the free, because the parser may hold a block until then.
    o.failed = http_response_failed(&p);
    http_response_free(&p);
    EXPECT_EQ(o.seen.scratch_live, 0) << "the scratch space went back";
    return o;
}

std::vector<size_t> bytes_of_one(const std::string &text)
{
    return std::vector<size_t>(text.size(), 1);
}

// Cuts the text into pieces of 1 to 7 bytes whose sizes add up to its length. The generator gives
// the same numbers for the same seed, so the seed named in a failed check is enough to repeat the
// cut.
std::vector<size_t> random_cuts(const std::string &text, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    size_t left = text.size();
    while (left > 0) {
        // The smaller of left and 7 bounds the piece: with 3 bytes left it is 1, 2 or 3, so left
        // cannot wrap below zero.
        const size_t n = 1 + rng() % std::min<size_t>(left, 7);
        cuts.push_back(n);
        left -= n;
    }
    return cuts;
}

// Failure and completion are separate, because a failed response also ends with result 0. A case
// that fails therefore has done at 1 as well, while a body that runs to the close has both at 0.
struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> events;
    int failed;
    int done; /* 1: the response completes (result 0); 0: it wants more */
};

std::vector<Case> cases()
{
    // The status event follows the headers, since it is reported when the header block ends, and
    // it comes even if the block ends in failure. A Content-Length that is refused gives no header
    // event, as with "5x". Chunk sizes are hexadecimal: "A" announces 10 bytes, and 100001 is
    // 1048577, one more than 1 MiB. "Chunked" with a capital is not recognised, so the size line
    // "5" comes out as part of the body.
    return {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         {"header content-length=5", "code 200", "body hello"}, 0, 1},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"header transfer-encoding=chunked", "code 200", "body hello"}, 0, 1},
        {"two chunks, hex sizes",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nA\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n",
         {"header transfer-encoding=chunked", "code 200", "body 0123456789abc"}, 0, 1},
        {"Chunked is not chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello",
         {"header transfer-encoding=Chunked", "code 200", "body 5\r\nhello"}, 0, 0},
        {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
         {"header content-length=0", "code 204"}, 0, 1},
        {"no colon ends the block", "HTTP/1.1 200 OK\r\nFoo\r\n", {"code 200"}, 0, 0},
        {"key with a space fails", "HTTP/1.1 200 OK\r\nFoo bar\r\n\r\n", {"code 200"}, 1, 1},
        {"chunk extension fails",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
         {"header transfer-encoding=chunked", "code 200"}, 1, 1},
        {"body to the close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc",
         {"header server=x", "code 200", "body abc"}, 0, 0},
        {"key lowered, value kept", "HTTP/1.1 200 OK\r\nDMAP-Server: A,  B\r\nContent-Length: 0\r\n\r\n",
         {"header dmap-server=A,  B", "header content-length=0", "code 200"}, 0, 1},
        {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
         {"header content-length=2", "code 200", "body ok"}, 0, 1},
        {"a bare LF in the status line fails", "HTTP/1.1\n200 OK\r\n\r\n", {"code 0"}, 1, 1},
        {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n",
         {"header content-length=0", "code 20"}, 1, 1},
        {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", {"code 200"}, 1, 1},
        {"status not digits", "HTTP/1.1 2x0 OK\r\n\r\n", {"code 2"}, 1, 1},
        {"Content-Length not digits", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
         {"code 200"}, 1, 1},
        {"Content-Length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {"code 200"}, 1, 1},
        {"Content-Length 1 MiB + 1", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n",
         {"code 200"}, 1, 1},
        {"Content-Length of many digits",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", {"code 200"}, 1, 1},
        {"chunk of 1 MiB + 1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\nx",
         {"header transfer-encoding=chunked", "code 200"}, 1, 1},
        {"chunk size of many digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nx",
         {"header transfer-encoding=chunked", "code 200"}, 1, 1},
        {"chunk data without its CR LF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX",
         {"header transfer-encoding=chunked", "code 200", "body ok"}, 1, 1},
    };
}

// Each case is fed whole, byte by byte and in 20 random cuts. Besides the events, the count of
// bytes read has to agree, so a failure must stop at the same byte however the text was split.
TEST(HttpParser, EveryCaseGivesTheSameCallbacksHoweverItIsCut)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = feed(c.text);
        EXPECT_EQ(whole.seen.events, c.events);
        EXPECT_EQ(whole.failed, c.failed);
        EXPECT_EQ(whole.last, c.done ? 0 : 1);
        // A failed response may stop before the end of its text, so the full length is asked for
        // only when the case succeeds.
        if (c.done && !c.failed) {
            EXPECT_EQ(whole.read, c.text.size()) << "every byte read";
        }

        const Outcome ones = feed(c.text, bytes_of_one(c.text));
        EXPECT_EQ(ones.seen.events, c.events) << "byte by byte";
        EXPECT_EQ(ones.failed, c.failed);
        EXPECT_EQ(ones.last, c.done ? 0 : 1);
        EXPECT_EQ(ones.read, whole.read);
        if (c.done) {
            // The feed that completes or refuses the response returns 0 and ends the loop, so it
            // is the one feed not counted in ones.
            EXPECT_EQ(ones.ones, ones.feeds - 1) << "every feed but the last wants more";
        }
        for (unsigned seed = 1; seed <= 20; seed++) {
            const Outcome cut = feed(c.text, random_cuts(c.text, seed));
            EXPECT_EQ(cut.seen.events, c.events) << "seed " << seed;
            EXPECT_EQ(cut.failed, c.failed) << "seed " << seed;
            EXPECT_EQ(cut.read, whole.read) << "seed " << seed;
        }
    }
}

TEST(HttpParser, TheBodyComesInOneCallWholeAndOneByteACallByteByByte)
{
    // The event list joins body runs, so this test looks at bodies, which keeps one entry per
    // call. The parser hands on what a feed brought without collecting it first.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(feed(text).seen.bodies, std::vector<std::string>{"hello"});
    EXPECT_EQ(feed(text, bytes_of_one(text)).seen.bodies,
              (std::vector<std::string>{"h", "e", "l", "l", "o"}));
    /* Bytes after a complete response are not taken. */
    const Outcome more = feed(text + "HTTP/1.1 200 OK\r\n");
    // The second status line was in the same feed, yet read stops at the end of the first
    // response.
    EXPECT_EQ(more.read, text.size());
    EXPECT_EQ(more.last, 0);
}

TEST(HttpParser, AHeaderOf8KiBIsTakenAndOneByteMoreFails)
{
    const std::string key = "x-long";
    // The bound covers key and value together: "x-long" is 6 bytes, which leaves 8186 for the
    // value. The colon and the space do not count.
    const std::string fits(8 * 1024 - key.size(), 'v');
    const Outcome ok = feed("HTTP/1.1 200 OK\r\n" + key + ": " + fits + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ok.failed, 0);
    // The long header, Content-Length and the status.
    ASSERT_EQ(ok.seen.events.size(), 3u);
    EXPECT_EQ(ok.seen.events[0], "header " + key + "=" + fits);
    const Outcome over = feed("HTTP/1.1 200 OK\r\n" + key + ": " + fits + "v\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(over.failed, 1);
    // At 8193 bytes the header is dropped and the parser stops, so the Content-Length after it is
    // not reported either.
    EXPECT_EQ(over.seen.events, std::vector<std::string>{"code 200"});
    /* The scratch space is reused: many short headers stay small. */
    std::string many = "HTTP/1.1 200 OK\r\n";
    // The keys and values of these 2000 headers add up to 10890 bytes, more than 8 KiB, so the
    // text would fail if the bound were on the sum and not on a single header.
    for (int i = 0; i < 2000; i++)
        many += "k" + std::to_string(i) + ": v\r\n";
    const Outcome lots = feed(many + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(lots.failed, 0);
    // The 2000 headers, Content-Length and the status.
    EXPECT_EQ(lots.seen.events.size(), 2002u);
}

TEST(HttpParser, AContentLengthOf1MiBIsRead)
{
    // The largest size accepted, in both forms: 1048576 as a length and 100000 in hex as a chunk.
    // The table of cases has the same two with one byte more, which fail.
    const std::string big(1024 * 1024, 'b');
    const Outcome o = feed("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + big);
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.last, 0);
    ASSERT_EQ(o.seen.events.size(), 3u);
    // The event has the 5 characters of "body " in front of the data.
    EXPECT_EQ(o.seen.events[2].size(), 5 + big.size());
    const Outcome chunk = feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + big +
                               "\r\n0\r\n\r\n");
    EXPECT_EQ(chunk.failed, 0);
    EXPECT_EQ(chunk.last, 0);
}

// Steps the two state machines directly, without the parser around them. Each row gives a state
// and a character, then the expected status and next state. Where the status is HTTP_HEADER_END,
// the next state tells how the block ended: 0 is a proper end, as for a newline in state 4, and 1
// is an error, as for a space there.
TEST(HttpParser, TheMachinesFollowTheirTables)
{
    struct Step {
        int state;
        char ch;
        int status;
        int next;
    } steps[] = {
        {0, 'H', HTTP_HEADER_VERSION, 0}, {0, ' ', HTTP_HEADER_CONTINUE, 1},
        {1, '2', HTTP_HEADER_CODE, 1},    {1, ' ', HTTP_HEADER_CONTINUE, 2},
        {2, 'O', HTTP_HEADER_REASON, 2},  {2, '\r', HTTP_HEADER_CONTINUE, 3},
        {3, '\n', HTTP_HEADER_CONTINUE, 4}, {3, 'x', HTTP_HEADER_END, 1},
        {4, 'K', HTTP_HEADER_KEY, 4},     {4, ':', HTTP_HEADER_CONTINUE, 6},
        {4, '\n', HTTP_HEADER_END, 0},    {4, ' ', HTTP_HEADER_END, 1},
        {6, ' ', HTTP_HEADER_CONTINUE, 6}, {6, 'v', HTTP_HEADER_VALUE, 7},
        {7, ',', HTTP_HEADER_VALUE, 8},   {7, '\r', HTTP_HEADER_CONTINUE, 10},
        {7, '\n', HTTP_HEADER_STORE, 4},  {10, '\n', HTTP_HEADER_STORE, 4},
        {8, '\r', HTTP_HEADER_CONTINUE, 9}, {9, '\n', HTTP_HEADER_CONTINUE, 6},
        {5, '\n', HTTP_HEADER_END, 0},    {5, 'x', HTTP_HEADER_END, 1},
    };
    for (const Step &s : steps) {
        // The step changes the state through its pointer, so it works on a copy and the row keeps
        // its starting state for the messages.
        int state = s.state;
        EXPECT_EQ(http_header_step(&state, s.ch), s.status) << s.state << " '" << s.ch << "'";
        EXPECT_EQ(state, s.next) << s.state << " '" << s.ch << "'";
    }
    int state = 0, size = 0;
    // Each digit multiplies the size by 16 and adds its value, in either letter case: 'f' gives
    // 15, then 'F' gives 15 * 16 + 15 = 255.
    EXPECT_EQ(http_chunk_step(&state, &size, 'f'), 1);
    EXPECT_EQ(http_chunk_step(&state, &size, 'F'), 1);
    EXPECT_EQ(size, 255);
    EXPECT_EQ(http_chunk_step(&state, &size, '\r'), 1);
    EXPECT_EQ(http_chunk_step(&state, &size, '\n'), 0) << "the size line is complete";
    EXPECT_EQ(state, 3);
    state = 0;
    // A bad digit returns 0, just as a finished size line does, so the caller has to look at the
    // size: -1 marks the error. Starting from 7 shows that the old value is overwritten.
    size = 7;
    EXPECT_EQ(http_chunk_step(&state, &size, 'g'), 0);
    EXPECT_EQ(size, -1);
}

TEST(DacpCollector, GrowsWithTheBodyAndStopsAt1MiB)
{
    // The buffer starts at 2048 bytes and comes from malloc, as the collector must be able to
    // resize it.
    dacp_response r{static_cast<char *>(malloc(2048)), 2048, 0, 0, 0};
    response_code(&r, 200);
    EXPECT_EQ(r.code, 200);
    // A header must add nothing to the body; the comparison with want below would show it.
    response_header(&r, "k", 1, "v", 1);
    std::string want;
    // The pieces are 1000 to 1039 bytes long, 40780 in all, so the buffer has to grow several
    // times and the joins fall at uneven offsets. The changing letter makes a lost or misplaced
    // piece visible.
    for (int i = 0; i < 40; i++) {
        const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
        response_body(&r, piece.data(), static_cast<int>(piece.size()));
        want += piece;
    }
    ASSERT_EQ(r.body_size, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(r.body, static_cast<size_t>(r.body_size)), want);
    EXPECT_GE(r.size, r.body_size);
    EXPECT_EQ(r.overflow, 0);
    // Fills the body exactly to the cap, so the single byte after it is the first one too many.
    const std::string rest(DACP_MAX_BODY - want.size(), 'z');
    response_body(&r, rest.data(), static_cast<int>(rest.size()));
    EXPECT_EQ(r.body_size, DACP_MAX_BODY);
    EXPECT_EQ(r.overflow, 0) << "exactly 1 MiB is kept";
    response_body(&r, "!", 1);
    EXPECT_EQ(r.overflow, 1);
    EXPECT_EQ(r.body_size, DACP_MAX_BODY) << "nothing past the cap";
    EXPECT_LE(r.size, DACP_MAX_BODY);
    // Growth may have moved the block, so the current pointer is freed and not the one first
    // allocated.
    free(r.body);
    // Giving back a block that was not allocated is allowed and returns null.
    EXPECT_EQ(response_realloc(nullptr, nullptr, 0), nullptr);
}

} // namespace
