/*
 * zlog_test.cc - the logging library: where each configuration sends which
 * records and in what shape, configurations it must refuse, its life cycle
 * (init, reload, fini) and threads writing at once.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "box_root.h"
#include "zlog.h"

namespace {

// Runs from lowest to highest, and the order matters: the tests log in this sequence, and their
// expected text lists the records in the same one.
const int kLevels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                       ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

/* One record as the firmware's log macros write it. */
void emit(zlog_category_t *cat, int level, const char *msg)
{
    // The number after each string is its length: "src/a/b.cc" has 10 characters and "fn" has 2.
    // The 7 is the source line that the patterns expect back. Passing msg through "%s" keeps a
    // percent sign in it from being read as a conversion.
    zlog(cat, "src/a/b.cc", 10, "fn", 2, 7, level, "%s", msg);
}

mode_t current_umask()
{
    // The mask can only be read by setting it, so it is zero for the whole process until the next
    // line puts it back. Call this while no other thread is creating files.
    mode_t m = umask(0);
    umask(m);
    return m;
}

/* Sends a standard stream into a file while it lives. */
class Redirect {
public:
    Redirect(int fd, const std::string &path) : fd_(fd)
    {
        // Text already buffered belongs to the old target, so it has to leave before the
        // descriptor changes.
        std::fflush(nullptr);
        saved_ = dup(fd);
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here fd itself refers to the file, which is why the extra descriptor f can be
        // closed at once.
        dup2(f, fd);
        close(f);
    }
    ~Redirect()
    {
        // Flushing before the descriptor is restored sends text still in stdio's buffers to the
        // file rather than to the real stream. A test must therefore let the object go out of
        // scope before it reads the file.
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

// Gives each test its own box with a log folder. The destructor's body runs before box_ is
// destroyed, so logging is shut down while its folder still exists, even when a failed ASSERT left
// the test early.
class ZlogTest : public ::testing::Test {
protected:
    ZlogTest() { box_.mkdir("/logs"); }
    ~ZlogTest() override { zlog_fini(); }

    /* Writes a configuration ($DIR standing for the log folder); its path. */
    std::string conf(const std::string &text, const char *name = "zlog.conf")
    {
        // Calls with the same name share one path, so a test that needs two configurations side by
        // side has to name the second one.
        std::string abs = std::string("/conf/") + name;
        box_.write(abs, replace_all(text, "$DIR", dir()));
        return box_.path(abs);
    }
    std::string dir() const { return box_.path("/logs"); }
    std::string log(const char *name = "out.log") const { return box_.read(std::string("/logs/") + name); }

    BoxRoot box_;
};

/* Which records reach the file: every level of "my_cat", then of "other". */
TEST_F(ZlogTest, RulesSelectRecordsByCategoryAndLevel)
{
    // The pattern ends in a space instead of a newline, so a case's records join into one line
    // that can be compared whole.
    const std::string formats = "[formats]\nplain = \"%c.%V \"\n";
    struct Case {
        const char *name;
        std::string body;
        std::string expect;
    } cases[] = {
        {"level and above", "[rules]\nmy_cat.WARN \"$DIR/out.log\"; plain\n",
         "my_cat.WARN my_cat.ERROR my_cat.FATAL "},
        {"only that level", "[rules]\nmy_cat.=NOTICE \"$DIR/out.log\"; plain\n", "my_cat.NOTICE "},
        {"below that level", "[rules]\nmy_cat.!NOTICE \"$DIR/out.log\"; plain\n",
         "my_cat.DEBUG my_cat.INFO "},
        {"every level", "[rules]\nmy_cat.* \"$DIR/out.log\"; plain\n",
         "my_cat.DEBUG my_cat.INFO my_cat.NOTICE my_cat.WARN my_cat.ERROR my_cat.FATAL "},
        {"every category", "[rules]\n*.ERROR \"$DIR/out.log\"; plain\n",
         "my_cat.ERROR my_cat.FATAL other.ERROR other.FATAL "},
        {"level names in any case", "[rules]\nother.fAtAl\t\"$DIR/out.log\" ;plain\n", "other.FATAL "},
        {"each matching rule writes", "[rules]\nmy_cat.=INFO \"$DIR/out.log\"; plain\n*.=INFO \"$DIR/out.log\"; plain\n",
         "my_cat.INFO my_cat.INFO other.INFO "},
        {"no rule for the category", "[rules]\nnobody.* \"$DIR/out.log\"; plain\n", ""},
        {"format defined after its rule",
         "[rules]\nmy_cat.=WARN \"$DIR/out.log\"; late\n[formats]\nlate = \"<%V>\"\n", "<WARN>"},
        {"comments, blank lines, CRLF, continuations, other global keys",
         "# a comment\r\n\r\n[global]\r\nstrict init = true\r\n  # indented comment\r\n[rules]\r\n"
         "my_cat.=WARN \\\r\n   \"$DIR/out.log\"; plain\r\n",
         "my_cat.WARN "},
        {"default format from [global]", "[global]\ndefault format = \"(%v)\"\n[rules]\nother.=DEBUG \"$DIR/out.log\"\n",
         "(debug)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Records are added to an existing file, so what the previous case wrote must go first.
        std::remove((dir() + "/out.log").c_str());
        ASSERT_EQ(zlog_init(conf(formats + c.body).c_str()), 0);
        // Categories are the outer loop, so the records of "my_cat" all come before those of
        // "other". With *.ERROR this gives ERROR and FATAL for the first, then the same two for
        // the second.
        for (const char *cat : {"my_cat", "other"})
            for (int level : kLevels)
                emit(zlog_get_category(cat), level, "m");
        EXPECT_EQ(log(), c.expect);
        // A second init is refused while a configuration is loaded, so each case has to unload its
        // own before the next begins.
        zlog_fini();
    }
}

TEST_F(ZlogTest, PatternConversions)
{
    char pid[32], thread[32], tid[32], host[256] = {};
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    std::snprintf(thread, sizeof thread, "%lx", static_cast<unsigned long>(pthread_self()));
    std::snprintf(tid, sizeof tid, "%d", static_cast<int>(gettid()));
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it is cut short.
    gethostname(host, sizeof host - 1);
    const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    // In the expected text, \1 makes the microseconds begin with the same three digits as the
    // milliseconds, so both must come from one clock reading. Width pads and precision cuts:
    // %-4.3c turns my_cat into "my_" and then fills it to four columns. An empty %d() adds
    // nothing, and %T is the thread id outside %d(...) but the time of day inside it.
    struct Case {
        std::string pattern;
        std::string expect; // a regular expression for the whole record
    } cases[] = {
        {"%V %v %c %F %f %L %U %m %%", R"(WARN warn my_cat src/a/b\.cc b\.cc 7 fn hello %)"},
        {"a%nb", "a\nb"},
        {"%p %t %T", std::string(pid) + " " + thread + " " + tid},
        {"%H", std::regex_replace(host, std::regex(R"([.\-])"), R"(\$&)")},
        {"[%-6V][%6V][%.2m][%-4.3c][%3L]", R"(\[WARN  \]\[  WARN\]\[he\]\[my_ \]\[  7\])"},
        {"%d", date},
        {"%d(%Y/%m) %d()", R"(\d{4}/\d\d )"},
        {"%ms %us", R"((\d{3}) \1\d{3})"},
        {"%d(%T.%ms|%us|%%ms)", R"(\d\d:\d\d:\d\d\.(\d{3})\|\1\d{3}\|%ms)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::remove((dir() + "/out.log").c_str());
        ASSERT_EQ(zlog_init(conf("[formats]\nf = \"" + c.pattern + "\"\n[rules]\nmy_cat.* \"$DIR/out.log\"; f\n").c_str()), 0);
        emit(zlog_get_category("my_cat"), ZLOG_LEVEL_WARN, "hello");
        // The expression has to cover the whole file, so a stray newline or a second record fails
        // the case too.
        EXPECT_TRUE(std::regex_match(log(), std::regex(c.expect))) << log();
        zlog_fini();
    }
}

TEST_F(ZlogTest, DefaultFormatAndLongMessages)
{
    ASSERT_EQ(zlog_init(conf("[rules]\nmy_cat.* \"$DIR/out.log\"\n").c_str()), 0);
    zlog_category_t *cat = zlog_get_category("my_cat");
    emit(cat, ZLOG_LEVEL_ERROR, "hello");
    // The rule names no format, so this is the built-in shape: date, level, process id, source
    // file and line, message, newline.
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR \[)" + std::to_string(getpid()) +
                     R"(:src/a/b\.cc:7\] hello\n)");
    EXPECT_TRUE(std::regex_match(log(), shape)) << log();

    std::remove((dir() + "/out.log").c_str());
    std::string big(100000, 'x');
    // The 42 follows the long string, so finding "|42" and the newline after it shows that the
    // record was not cut at the end.
    zlog(cat, "f", 1, "g", 1, 1, ZLOG_LEVEL_INFO, "%s|%d", big.c_str(), 42);
    std::string out = log();
    ASSERT_GE(out.size(), big.size());
    EXPECT_NE(out.find(" INFO [" + std::to_string(getpid()) + ":f:1] " + big + "|42\n"), std::string::npos);
}

TEST_F(ZlogTest, RefusesBrokenConfigurations)
{
    // Each entry ends in a newline, so the valid rules appended in the loop start on a line of
    // their own and only the entry's own fault can cause the refusal.
    const char *cases[] = {
        "[global]\n[levels]\nTRACE = 10\n",           // unknown section
        "[rules\nmy_cat.* >stdout\n",                 // unterminated header
        "my_cat.* >stdout\n",                         // outside any section
        "[global]\nstrict init\n",                    // no value
        "[global]\nfile perms = 0999\n",
        "[formats]\nf = %m\n",                        // unquoted pattern
        "[formats]\nf = \"%Q\"\n",                    // unknown conversion
        "[formats]\nf = \"%d(%F %T\"\n",              // unterminated %d(
        "[formats]\nf = \"%m%\"\n",
        "[formats]\nf = \"%m\"\nf = \"%V\"\n",        // defined twice
        "[rules]\nmy_cat.DEBUG\n",                    // no output
        "[rules]\nmy_catDEBUG >stdout\n",
        "[rules]\nmy/cat.DEBUG >stdout\n",
        "[rules]\nmy_cat.VERBOSE >stdout\n",
        "[rules]\nmy_cat. >stdout\n",
        "[rules]\nmy_cat.DEBUG >syslog\n",
        "[rules]\nmy_cat.DEBUG /tmp/x.log\n",
        "[rules]\nmy_cat.DEBUG \"/tmp/x.log\n",
        "[rules]\nmy_cat.DEBUG >stdout junk\n",
        "[rules]\nmy_cat.DEBUG >stdout; nosuch\n",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        // Followed by good rules: one error refuses the whole file.
        EXPECT_EQ(zlog_init(conf(std::string(text) + "[rules]\nmy_cat.* >stdout\n").c_str()), -1);
        // A null category shows that the good rules after the fault were not put into effect
        // either.
        EXPECT_EQ(zlog_get_category("my_cat"), nullptr);
    }
    // Three sources that cannot be read as a file: a missing path, a folder and a null pointer.
    // Each must return -1 and leave the library unloaded.
    EXPECT_EQ(zlog_init(box_.path("/conf/missing.conf").c_str()), -1);
    EXPECT_EQ(zlog_init(box_.path("/conf").c_str()), -1);
    EXPECT_EQ(zlog_init(nullptr), -1);
    EXPECT_EQ(zlog_get_category("my_cat"), nullptr);
    // Nothing stayed half loaded.
    EXPECT_EQ(zlog_init(conf("[rules]\nmy_cat.* \"$DIR/out.log\"; f\n[formats]\nf = \"%m\"\n").c_str()), 0);
    // The pattern f has no %n, so the file holds exactly "ok" with no newline.
    emit(zlog_get_category("my_cat"), ZLOG_LEVEL_INFO, "ok");
    EXPECT_EQ(log(), "ok");
}

TEST_F(ZlogTest, LifeCycle)
{
    EXPECT_EQ(zlog_get_category("my_cat"), nullptr);
    // Shutting down before any init must be harmless, and so must the next line's write to a null
    // category.
    zlog_fini();
    emit(nullptr, ZLOG_LEVEL_ERROR, "nowhere");

    // The digit in each pattern tells which configuration wrote a record. The first takes INFO and
    // above, the second takes every level.
    std::string first = conf("[formats]\nf = \"1%m\"\n[rules]\nmy_cat.INFO \"$DIR/out.log\"; f\n");
    std::string second = conf("[formats]\nf = \"2%m\"\n[rules]\nmy_cat.* \"$DIR/out.log\"; f\n", "second.conf");
    ASSERT_EQ(zlog_init(first.c_str()), 0);
    // The refused second init must leave the first configuration in force, which the "1" before
    // "b" confirms at the end.
    EXPECT_EQ(zlog_init(second.c_str()), -1);
    zlog_category_t *cat = zlog_get_category("my_cat");
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(zlog_get_category("my_cat"), cat);
    EXPECT_NE(zlog_get_category("other"), cat);
    emit(cat, ZLOG_LEVEL_DEBUG, "a");
    emit(cat, ZLOG_LEVEL_INFO, "b");

    // A category kept across fini writes nothing and comes back on init.
    zlog_fini();
    zlog_fini();
    EXPECT_EQ(zlog_get_category("my_cat"), nullptr);
    // The pointer outlives the shutdown: it must still be usable here, and the next init must hand
    // back the same one.
    emit(cat, ZLOG_LEVEL_FATAL, "c");
    ASSERT_EQ(zlog_init(second.c_str()), 0);
    EXPECT_EQ(zlog_get_category("my_cat"), cat);
    emit(cat, ZLOG_LEVEL_DEBUG, "d");
    // "a" is below the first configuration's INFO and "c" came while nothing was loaded, so only
    // "b" and "d" remain, each with the digit of its configuration.
    EXPECT_EQ(log(), "1b2d");
}

TEST_F(ZlogTest, Outputs)
{
    // The permissions are read as octal. Each record matches several rules, one of which points
    // into a folder that does not exist; that output must fail without stopping the out.log rule
    // after it.
    ASSERT_EQ(zlog_init(conf("[global]\nfile perms = 640\n"
                             "[formats]\nf = \"%V %m%n\"\n"
                             "[rules]\n"
                             "my_cat.=INFO >stdout; f\n"
                             "my_cat.=WARN >stderr; f\n"
                             "my_cat.* \"$DIR/no/such/folder.log\"; f\n"
                             "my_cat.* \"$DIR/out.log\"; f\n")
                            .c_str()),
              0);
    zlog_category_t *cat = zlog_get_category("my_cat");
    {
        Redirect out(STDOUT_FILENO, dir() + "/stdout");
        Redirect err(STDERR_FILENO, dir() + "/stderr");
        emit(cat, ZLOG_LEVEL_INFO, "to stdout");
        emit(cat, ZLOG_LEVEL_WARN, "to stderr");
    }
    EXPECT_EQ(log("stdout"), "INFO to stdout\n");
    EXPECT_EQ(log("stderr"), "WARN to stderr\n");
    EXPECT_EQ(log(), "INFO to stdout\nWARN to stderr\n");
    // The library must not create missing folders for a log file.
    EXPECT_FALSE(box_.exists("/logs/no"));
    struct stat st {};
    ASSERT_EQ(stat((dir() + "/out.log").c_str(), &st), 0);
    // The process mask still applies to the configured mode: a mask of 022 leaves 0640 as it is,
    // while 077 would reduce it to 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~current_umask());

    // A log file removed under the writer is made again.
    std::remove((dir() + "/out.log").c_str());
    emit(cat, ZLOG_LEVEL_ERROR, "again");
    EXPECT_EQ(log(), "ERROR again\n");
}

TEST_F(ZlogTest, ConcurrentWritersNeverInterleave)
{
    ASSERT_EQ(zlog_init(conf("[formats]\nline = \"%m%n\"\n[rules]\n*.* \"$DIR/out.log\"; line\n").c_str()), 0);
    constexpr int kThreads = 8, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Half the threads take their category while others write.
            zlog_category_t *cat = zlog_get_category(t % 2 ? "my_cat" : "other");
            // Body lengths cycle from 0 to 9000 characters, and each thread fills its own with one
            // letter, 'a' to 'h', so text from another thread shows up in the comparison.
            for (int i = 0; i < kRecords; i++) {
                // Records up to 9 kB: larger than a pipe's atomic write.
                std::string body(static_cast<size_t>(i % 7) * 1500, static_cast<char>('a' + t));
                zlog(cat, "f", 1, "g", 1, 1, ZLOG_LEVEL_INFO, "%d %d %s", t, i, body.c_str());
            }
        });
    }
    // All writers must have finished before the file is read, or the count at the end would be
    // short.
    for (auto &th : threads)
        th.join();

    std::istringstream in(log());
    // A thread's entry starts at 0 when first looked up, which is its first record number. Threads
    // may mix in any order, but each one's own records must appear in sequence.
    std::map<int, int> next; // thread -> next record expected
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        // Rebuilds the whole line from its two numbers. Thread 2, record 9 gives "2 9 " and then 9
        // % 7 * 1500 = 3000 letters 'c'.
        std::string want = std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i % 7) * 1500, static_cast<char>('a' + t));
        ASSERT_EQ(line, want);
    }
    // 8 threads with 200 records each make 1600 lines. This catches records lost at a thread's
    // end, which the sequence check cannot notice.
    EXPECT_EQ(lines, kThreads * kRecords);
}

/* The file shipped in the box's root file system, as the daemons use it. */
TEST_F(ZlogTest, ShippedConfiguration)
{
    ASSERT_EQ(zlog_init(source_path("rootfs/usr/data/zuvo/log/zlog.conf").c_str()), 0);
    zlog_category_t *cat = zlog_get_category("my_cat");
    ASSERT_NE(cat, nullptr);
    {
        // This configuration is read from the source tree, so its output goes to standard output
        // instead of the box's log folder and has to be captured.
        Redirect out(STDOUT_FILENO, dir() + "/stdout");
        zlog(cat, "util/src/util.cc", 16, "log_init", 8, 12, ZLOG_LEVEL_DEBUG, "started %d\n", 1);
        zlog(cat, "util/src/util.cc", 16, "log_init", 8, 13, ZLOG_LEVEL_NOTICE, "done\n");
    }
    // The messages bring their own newline, and exactly one is allowed per record. The level is
    // padded to six columns before the space, so DEBUG is followed by two spaces and NOTICE by
    // one.
    std::regex shape(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} DEBUG  \[util/src/util\.cc:12 log_init\] started 1\n)"
                     R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} NOTICE \[util/src/util\.cc:13 log_init\] done\n)");
    EXPECT_TRUE(std::regex_match(log("stdout"), shape)) << log("stdout");
}

} // namespace
