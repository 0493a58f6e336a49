/*
 * http_head_test.cc - the one header reader: which line of a head it
 * finds, where that line lies and what value it reads.
 */
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A header counts from the second line up to the blank line, and its own line must be ended, by
// CRLF or a bare LF. The colon must follow the name directly, so "SIDX:" and "SID :" are passed
// over and the third line, at 16 + 9 + 9 = 34, is taken. An empty value is still a find.
TEST(HttpHead, FindsTheHeaderWithinTheHeadOnly)
{
    struct Case {
        const char *head, *name;
        size_t at;         /* npos: not found */
        const char *value; /* when found */
        // The line's length includes its line end: "SID: 3" is 6 characters and CRLF makes it 8.
        // Blanks and tabs around a value count here but are missing from the value.
        size_t line_len;
    };
    const size_t none = std::string::npos;
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", "expect", 25, "100-continue", 22},
        {"GET / HTTP/1.1\r\nHOST:  \tb c \t\r\n\r\n", "host", 16, "b c", 15},
        {"HTTP/1.1 302 Found\nLocation: http://x/\n\n", "Location", 19, "http://x/", 20},
        {"HTTP/1.1 302 Found\r\n\r\nLocation: http://x/\r\n", "Location", none, "", 0},
        {"Location: first-line\r\nA: b\r\n\r\n", "location", none, "", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nSID: uuid:1", "SID", none, "", 0},
        {"GET / HTTP/1.1\r\nSIDX: 1\r\nSID : 2\r\nSID: 3\r\n\r\n", "SID", 34, "3", 8},
        {"GET / HTTP/1.1\r\nSID:\r\n\r\n", "sid", 16, "", 6},
        {"GET / HTTP/1.1\r\nSI\r\n\r\n", "SID", none, "", 0},
        {"", "Host", none, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        // A marker that no row expects as a value shows whether a failed search left the output
        // alone.
        std::string value = "unset";
        size_t len = 0;
        const size_t at = http_header_find(c.head, c.name, &value, &len);
        EXPECT_EQ(at, c.at);
        if (at == none) {
            EXPECT_EQ(value, "unset");
            continue;
        }
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(len, c.line_len);
        EXPECT_EQ(http_header_find(c.head, c.name), at) << "the same without the outputs";
    }
}

/* The same test of a line's name for a reader that walks the lines itself:
 * the whole name, then its colon, whatever the case. */
TEST(HttpHead, NamesTheLineAtAnOffset)
{
    struct Case {
        const char *head;
        // Offset of the line's first character; 16 is the length of the request line with its
        // CRLF. The name has to begin exactly there, so "X-Content-Length" does not match, and an
        // offset past the end of the head, such as 9 in a text of 4, gives false.
        size_t line;
        const char *name;
        bool named;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 16, "content-length", true},
        {"GET / HTTP/1.1\r\nCONTENT-LENGTH:5\r\n\r\n", 16, "content-length", true},
        {"GET / HTTP/1.1\r\nContent-Lengths: 5\r\n\r\n", 16, "content-length", false},
        {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 16, "content-length", false},
        {"GET / HTTP/1.1\r\nContent-Len: 5\r\n\r\n", 16, "content-length", false},
        {"GET / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", 16, "content-length", false},
        {"GET / HTTP/1.1\r\nContent-Length", 16, "content-length", false},
        {"A: b", 9, "a", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(http_header_named(c.head, c.line, c.name), c.named);
    }
}

}
