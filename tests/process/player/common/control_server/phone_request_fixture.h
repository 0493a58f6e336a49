/*
 * phone_request_fixture.h - the phone requests answered by the real
 * request handlers: a fresh box root with its databases for each test, a
 * phone on the phone link whose requests the command loop takes one at a
 * time, the raw bytes the phone receives, and the copies on "/ui".
 */
#ifndef TQ58_TEST_PHONE_REQUEST_FIXTURE_H
#define TQ58_TEST_PHONE_REQUEST_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "box_root.h"
#include "control_test_util.h"

/* A command text, or a reply as the phone reads it: the code, the total
 * length as 4 lower-case hexadecimal digits, the argument fields, the
 * body. */
std::string cmd(const std::string &code, const std::string &fields, const std::string &body = "");

/* One song stored in SONG. Null texts are missing tags. */
struct Song {
    const char *path; /* box path; the file name is what follows the last "/" */
    const char *title, *artist, *album, *genre;
    int disc = 0, track = 0;
};

class PhoneRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    /* The phone sends the texts in one write; the command loop handles each
     * of them before this returns. */
    void ask(const std::vector<std::string> &texts);
    void ask(const std::string &text) { ask(std::vector<std::string>{text}); }
    /* The bytes the phone received since the last read, until nothing more
     * arrives for `quiet`. */
    std::string phone_bytes(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
    /* The bytes received until they end with `tail` (or the timeout). */
    std::string phone_until(const std::string &tail, std::chrono::milliseconds timeout);
    /* The kind-0 texts on "/ui" since the last look, after they have been
     * quiet for a moment. */
    std::vector<std::string> ui_copies();
    /* Waits for a kind-0 text on "/ui" beginning with the prefix: all the
     * texts since the last look, up to and including it. */
    std::vector<std::string> ui_until(const std::string &prefix, std::chrono::milliseconds timeout);

    /* Stores the songs in order (IDs 1, 2, ...). */
    void store(const std::vector<Song> &songs);
    /* The host path of a box path, as the library stores it. */
    std::string box(const std::string &abs) const { return box_.path(abs); }

    BoxRoot box_;

private:
    static UiInbox *inbox_;
    static PhoneClient *phone_;
    size_t ui_from_ = 0;
};

#endif
