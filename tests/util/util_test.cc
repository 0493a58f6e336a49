/*
 * The shared utilities: file kinds, text helpers, runners and readers of
 * system state, against a temporary box root with stand-in tools.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "box.h"
#include "box_root.h"
#include "util.h"
#include "wait_for.h"

namespace {

TEST(FileKinds, TypeBySuffixAndClassByText)
{
    // The type looks at the end of the name and the class at text anywhere in it. So song.mp3.bak
    // has no known type but counts as audio, and album.flac.cue is a cue sheet by type yet audio
    // by class. Both are case-sensitive. The pairs aiff and aif, m3u8 and m3u check that the
    // longer suffix isn't taken for the shorter.
    struct {
        const char *name;
        int type;
        int cls;
    } cases[] = {
        {"a.aiff", FILE_TYPE_AIFF, FILE_CLASS_AUDIO},
        {"a.aif", FILE_TYPE_AIF, FILE_CLASS_AUDIO},
        {"b.m3u8", FILE_TYPE_M3U8, FILE_CLASS_PLAYLIST},
        {"b.m3u", FILE_TYPE_M3U, FILE_CLASS_PLAYLIST},
        {"song.mp3.bak", FILE_TYPE_OTHER, FILE_CLASS_AUDIO},
        {"SONG.MP3", FILE_TYPE_OTHER, FILE_CLASS_OTHER},
        {"readme.txt", FILE_TYPE_OTHER, FILE_CLASS_OTHER},
        {"x.flac", FILE_TYPE_FLAC, FILE_CLASS_AUDIO},
        {"x.dsf", FILE_TYPE_DSF, FILE_CLASS_AUDIO},
        {"x.dts", FILE_TYPE_DTS, FILE_CLASS_AUDIO},
        {"x.cue", FILE_TYPE_CUE, FILE_CLASS_CUE},
        {"x.iso", FILE_TYPE_ISO, FILE_CLASS_DISC_IMAGE},
        {"cover.jpg", FILE_TYPE_JPG, FILE_CLASS_PICTURE},
        {"cover.jpeg", FILE_TYPE_JPEG, FILE_CLASS_PICTURE},
        {"fw.zip", FILE_TYPE_ZIP, FILE_CLASS_ARCHIVE},
        {"album.flac.cue", FILE_TYPE_CUE, FILE_CLASS_AUDIO},
        {"", FILE_TYPE_OTHER, FILE_CLASS_OTHER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(get_file_type(c.name), c.type) << c.name;
        EXPECT_EQ(get_file_class(c.name), c.cls) << c.name;
    }
    EXPECT_EQ(get_file_type(nullptr), FILE_TYPE_OTHER);
}

TEST(Texts, FreeAndNullAndCopyStr)
{
    char *p = nullptr;
    free_and_null(&p);  // a cleared pointer: nothing
    free_and_null(static_cast<char **>(nullptr));
    p = strdup("x");
    free_and_null(&p);
    EXPECT_EQ(p, nullptr);

    char *owned = nullptr;
    // The pointer has to be null or own heap memory, since copy_str allocates into it and makes
    // room when the next text is longer.
    copy_str(&owned, "hello");
    EXPECT_STREQ(owned, "hello");
    copy_str(&owned, "a much longer text than before");
    EXPECT_STREQ(owned, "a much longer text than before");
    char *before = owned;
    copy_str(&owned, "");  // emptied, not released
    // The same address shows that the buffer was kept, so the caller still owns it and has to free
    // it.
    EXPECT_EQ(owned, before);
    EXPECT_STREQ(owned, "");
    // The text was already empty, so this shows only that a null source does no harm to it.
    copy_str(&owned, nullptr);
    EXPECT_STREQ(owned, "");
    copy_str(nullptr, "x");
    free_and_null(&owned);
    char *none = nullptr;
    copy_str(&none, "");
    // An empty text copied to a null pointer allocates nothing, so a caller must be ready to find
    // null afterwards.
    EXPECT_EQ(none, nullptr);
}

TEST(Texts, Numbers)
{
    EXPECT_EQ(str_to_int("42"), 42);
    EXPECT_EQ(str_to_int(""), 0);
    EXPECT_EQ(str_to_int(nullptr), 0);
    EXPECT_EQ(str_to_long("-7"), -7);
    // The number is 2 to the 33rd, too large for 32 bits, so a reader that went through int would
    // fail here.
    EXPECT_EQ(str_to_int64("8589934592"), 8589934592LL);
    EXPECT_EQ(max_int(3, -4), 3);
    EXPECT_EQ(min_int(3, -4), -4);
}

TEST(Texts, SplitIsBoundedByFieldsAndWidth)
{
    char fields[4][SPLIT_FIELD_LEN] = {};
    int n = -1;
    split_str_by_char("R=1,G=22,B=333", ',', fields, 4, &n);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(fields[0], "R=1");
    EXPECT_STREQ(fields[2], "B=333");

    std::string longpart(40, 'x');
    split_str_by_char((longpart + ",a,b,c,d,e").c_str(), ',', fields, 4, &n);
    // The text has six parts but there is room for four: the long one, a, b and c. The parts d and
    // e are dropped, and n tells how many were stored.
    EXPECT_EQ(n, 4);
    // A part of 40 characters is cut to 29, which leaves room for the end mark.
    EXPECT_EQ(std::string(fields[0]), std::string(29, 'x'));
    EXPECT_STREQ(fields[3], "c");

    split_str_by_char("", ',', fields, 4, &n);
    // An empty text counts as one empty field, not as none, and it overwrites what the field held
    // before.
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(fields[0], "");
}

TEST(Texts, EscapesStayInsideTheDestination)
{
    char buf[32];
    escape_sql_quote(buf, sizeof buf, "it's");
    EXPECT_STREQ(buf, "it''s");
    escape_slash(buf, sizeof buf, "/a/b");
    // Each slash turns into three backslashes and a slash, four characters for one.
    EXPECT_STREQ(buf, "\\\\\\/a\\\\\\/b");

    // an escape that does not fit is left out whole
    char small[6];
    // The fill of # leaves no zero byte behind, so the comparisons below succeed only if the
    // function ends the text itself.
    memset(small, '#', sizeof small);
    escape_slash(small, sizeof small, "ab/c");
    // The buffer holds five characters and the end mark. After "ab" the escaped slash needs four
    // more, one too many, and copying stops there: the c that would fit isn't written either.
    EXPECT_STREQ(small, "ab");
    escape_sql_quote(small, sizeof small, "''''''''");
    // Each quote becomes two. Two pairs take four of the five places and a third pair would need
    // six, so half a pair is never written.
    EXPECT_STREQ(small, "''''");
    escape_sql_quote(small, sizeof small, nullptr);
    EXPECT_STREQ(small, "");
}

TEST(Texts, JsonEscapeForANestedString)
{
    char out[64];
    json_escape_utf8_copy("a\tb\"c\\d\r\n", out, sizeof out);
    // The text is escaped twice, as it goes into a JSON string inside another one: a quote becomes
    // three backslashes and a quote, a backslash becomes four. Tab, carriage return and line feed
    // are dropped.
    EXPECT_STREQ(out, "ab\\\\\\\"c\\\\\\\\d");

    // a 2-byte character that would end at the last position is left out
    char five[5];
    json_escape_utf8_copy("abc\xc3\xa9", five, sizeof five);
    // The three letters, the two bytes of the character and the end mark need six bytes. Five are
    // too few, so the character is left out; the buffer of six below is exactly enough.
    EXPECT_STREQ(five, "abc");
    char six[6];
    json_escape_utf8_copy("abc\xc3\xa9", six, sizeof six);
    EXPECT_STREQ(six, "abc\xc3\xa9");
    // an escape that would not fit is dropped
    json_escape_utf8_copy("ab\"", five, sizeof five);
    // The escaped quote takes four bytes, which with "ab" and the end mark makes seven.
    EXPECT_STREQ(five, "ab");
    // CJK is kept whole or not at all
    char seven[7];
    json_escape_utf8_copy("\xe4\xb8\xad\xe6\x96\x87", seven, sizeof seven);
    // Two characters of three bytes each and the end mark fill the seven bytes exactly. In the
    // buffer of five only the first one fits, and no part of the second is written.
    EXPECT_STREQ(seven, "\xe4\xb8\xad\xe6\x96\x87");
    json_escape_utf8_copy("\xe4\xb8\xad\xe6\x96\x87", five, sizeof five);
    EXPECT_STREQ(five, "\xe4\xb8\xad");
}

TEST(Files, TimesAndFolders)
{
    BoxRoot box;
    box.write("/usr/data/zuvo/x.txt", "x");
    EXPECT_GT(get_path_create_time(box.path("/usr/data/zuvo/x.txt").c_str()), 0);
    // Missing paths and bad descriptors give 0, so 0 has to be read as unknown.
    EXPECT_EQ(get_path_create_time(box.path("/missing").c_str()), 0);
    EXPECT_EQ(get_file_create_time(-1), 0);
    EXPECT_EQ(dir_exists(box.path("/usr/data").c_str()), 1);
    EXPECT_EQ(dir_exists(box.path("/usr/data/zuvo/x.txt").c_str()), 0);
    EXPECT_EQ(dir_exists(nullptr), 0);
}

TEST(Clocks, NanosecondsCarryIntoSecondsBothWays)
{
    // The nanoseconds must end up from 0 to 999999999. For 10.2 s minus 0.3 s they come to
    // -100000000, so a second is borrowed and the result is 9 s and 900000000 ns.
    struct {
        timespec from;
        int64_t ns;
        timespec to;
    } cases[] = {
        {{10, 0}, 0, {10, 0}},
        {{10, 400000000}, 500000000, {10, 900000000}},
        {{10, 600000000}, 400000000, {11, 0}},
        {{10, 999999999}, 1, {11, 0}},
        {{10, 700000000}, 2500000000, {13, 200000000}},
        {{10, 200000000}, -300000000, {9, 900000000}},
        {{10, 0}, -1, {9, 999999999}},
        {{10, 500000000}, -2500000000, {8, 0}},
    };
    for (const auto &c : cases) {
        timespec got = timespec_add_ns(c.from, c.ns);
        // The two fields are compared one by one, as a sum would hide a result that wasn't
        // carried.
        EXPECT_EQ(got.tv_sec, c.to.tv_sec) << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.ns;
        EXPECT_EQ(got.tv_nsec, c.to.tv_nsec) << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.ns;
    }
}

TEST(Clocks, AfterMsIsThatFarFromNowOnTheGivenClock)
{
    auto ns_of = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // The two clocks count from different starting points, so reading the wrong one would put the
    // result far outside the bounds.
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
        for (long ms : {0L, 50L, 1500L}) {
            // The clock is read before and after the call, so the result minus the delay must lie
            // between the two readings, however slow the machine is.
            timespec before{}, after{};
            clock_gettime(clock, &before);
            timespec until = clock_after_ms(clock, ms);
            clock_gettime(clock, &after);
            EXPECT_GE(until.tv_nsec, 0);
            EXPECT_LT(until.tv_nsec, 1000000000);
            EXPECT_GE(ns_of(until), ns_of(before) + ms * 1000000) << clock << " " << ms;
            EXPECT_LE(ns_of(until), ns_of(after) + ms * 1000000) << clock << " " << ms;
        }
    }
}

TEST(Runners, ExitStatusesAndOutput)
{
    EXPECT_EQ(fork_execute_system_cmd("exit 3"), 3);
    EXPECT_EQ(fork_execute_system_cmd("true"), 0);
    // The shell kills itself by signal. Such an end has no exit status, and the runner reports -1.
    EXPECT_EQ(fork_execute_system_cmd("kill -9 $$"), -1);
    EXPECT_EQ(popen_find_text("printf 'one\\ntwo needle\\nthree\\n'", "needle"), 1);
    EXPECT_EQ(popen_find_text("printf 'one\\n'", "needle"), 0);
    // This runner returns the raw wait status, unlike fork_execute_system_cmd, which returns the
    // exit status itself.
    int st = popen_system_cmd("exit 2");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);

    std::string lines;
    popen_read_lines(
        "printf 'a\\nbb\\n'", 16,
        [](const char *line, void *arg) -> int {
            *static_cast<std::string *>(arg) += std::string(line) + "|";
            // Reading goes on after a 0, as the second line shows. The lines arrive without their
            // line ends.
            return 0;
        },
        &lines);
    EXPECT_EQ(lines, "a|bb|");
}

TEST(Runners, ForkedCommandDoesNotSeeTheCallersDescriptors)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The shell tries to write to the pipe by its number in this process. If that descriptor is
    // closed in the child, the redirection fails and the status isn't 0.
    std::string cmd = "echo leak >&" + std::to_string(fds[1]);
    EXPECT_NE(fork_execute_system_cmd(cmd.c_str()), 0);
    // The write end has to be closed first: with it open, the read below would wait for ever on an
    // empty pipe. The 0 it returns means end of file with nothing written.
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);
}

// A global, because the function passed to the thread captures nothing and so can't reach a local.
std::atomic<int> g_once_runs{0};

TEST(Runners, OnlyOnceThreadRunsTheFunctionOnce)
{
    ASSERT_EQ(only_once_thread_start([] { g_once_runs++; }), 0);
    wait_for([&] { return g_once_runs.load() != 0; }, k_event_bound, std::chrono::milliseconds(5));
    // The wait ends at the first run; the short pause lets a second run show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_once_runs.load(), 1);
}

TEST(SystemState, OpenFlagFirmwareAndModel)
{
    BoxRoot box;
    EXPECT_EQ(get_ui_status(), 0);  // missing file
    box.write(UI_OPEN_FLAG_FILE, "0\n");
    EXPECT_EQ(get_ui_status(), 0);
    box.write(UI_OPEN_FLAG_FILE, "1\n");
    EXPECT_EQ(get_ui_status(), 1);
    box.write(UI_OPEN_FLAG_FILE, "");
    // An empty file counts the same as a missing one.
    EXPECT_EQ(get_ui_status(), 0);

    EXPECT_EQ(get_firwmare_version(), 0);
    box.write("/etc/product_version/version.in", "1020304-extra\n");
    // Only the digits at the start are read; the text from the dash on is ignored.
    EXPECT_EQ(get_firwmare_version(), 1020304);

    char word[20];
    EXPECT_EQ(cut_product_name_from_defconfig(word, PRODUCT_NAME), 0);
    EXPECT_STREQ(word, "TQ58");
    // The word is taken from behind a blank, so a text without one is refused.
    EXPECT_EQ(cut_product_name_from_defconfig(word, ""), -1);
    EXPECT_EQ(cut_product_name_from_defconfig(word, "NOSPACE"), -1);
    EXPECT_EQ(cut_product_name_from_defconfig(word, "A 0123456789012345678901234"), 0);
    // The word has 25 digits and the buffer 20 bytes, so 19 digits and the end mark are kept.
    EXPECT_EQ(strlen(word), 19u);
}

TEST(SystemState, InputEventsByNameAcrossGaps)
{
    BoxRoot box;
    box.write("/sys/class/input/event0/device/name", "gpio-keys\n");
    // There is no event1, so the search has to go on past a missing number to find this one.
    box.write("/sys/class/input/event2/device/name", "tq58_key\n");
    box.write("/sys/class/input/event3/device/name", "gpio_ir_recv\n");
    EXPECT_EQ(get_input_event("tq58_key"), 2);
    EXPECT_EQ(get_input_event("gpio_ir_recv"), 3);
    EXPECT_EQ(get_input_event("nothing"), -1);
}

TEST(SystemState, DropCachesWritesOneDigit)
{
    BoxRoot box;
    box.write("/proc/sys/vm/drop_caches", "");
    drop_caches(3);
    // The comparison is exact, so a line end after the digit would fail it.
    EXPECT_EQ(box.read("/proc/sys/vm/drop_caches"), "3");
}

TEST(SystemState, SysvQueuesAreRemovedOneByOne)
{
    BoxRoot box;
    // Two heading lines come before the queues, and the id is in the second column. The removal
    // has to skip the headings and take the id, not the key.
    box.write("/standin/ipcs",
              "echo '------ Message Queues --------'\n"
              "echo 'key        msqid      owner'\n"
              "echo '0x00001234 65536      root'\n"
              "echo '0x00005678 65537      root'\n");
    testing::internal::CaptureStdout();
    remove_sysv_msg_queues();
    std::string out = testing::internal::GetCapturedStdout();
    // The count goes to standard output, which is why it is captured; the words have to match what
    // the code prints, letter by letter.
    EXPECT_NE(out.find("msg queuq num=2"), std::string::npos);
    std::string log = box.command_log();
    EXPECT_NE(log.find("ipcrm -q 65536\n"), std::string::npos);
    EXPECT_NE(log.find("ipcrm -q 65537\n"), std::string::npos);
}

TEST(SystemState, ProcessesFromTheBusyboxListing)
{
    pid_t child = fork();
    if (child == 0) {
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit ends the child without running the exit handlers and
        // buffers it inherited from the test process.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Until exec has happened the child is listed under the test's own name, so it gets a moment
    // to become sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(check_process_running("sleep"), 1);
    int pid = -1;
    EXPECT_EQ(get_process_pid("sleep", &pid), 1);
    EXPECT_EQ(pid, child);
    EXPECT_EQ(check_process_running("tunecore"), 0);
    EXPECT_EQ(get_process_pid("tunecore", &pid), 0);
    // When nothing is found the pid is set to 0, and the value of the earlier search doesn't stay.
    EXPECT_EQ(pid, 0);
    // a name is one quoted word, never shell syntax
    EXPECT_EQ(check_process_running("x; touch /tmp/tq58-injected"), 0);
    EXPECT_NE(access("/tmp/tq58-injected", F_OK), 0);
    kill(child, SIGKILL);
    // Collects the killed child, so that no zombie of it is left for a later process listing.
    waitpid(child, nullptr, 0);
}

TEST(Box, PathsAndQuoting)
{
    {
        // The box lives only inside these braces; quoting below needs none.
        BoxRoot box;
        EXPECT_EQ(box_path("/usr/data"), box.root() + "/usr/data");
    }
    // A quote can't stand inside single quotes, so the quoting is closed, an escaped quote is
    // added and the quoting is opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // The empty text still has to become a word, or the argument would vanish from the command.
    EXPECT_EQ(shell_quote(""), "''");
}

TEST(Box, HostPathsMapBackUnderTheRootOnly)
{
    BoxRoot box;
    const std::string r = box.root();
    struct Case {
        std::string host;
        std::string box;
    } const cases[] = {
        {r + "/tmp/udisk0/Album/01.flac", "/tmp/udisk0/Album/01.flac"},
        {r, "/"},
        {r + "/", "/"},
        {r + "x/tmp", ""},           // a sibling of the root that shares its name's start
        {"/tmp/udisk0/a.flac", ""},  // outside the root
        {"tmp/udisk0", ""},          // relative
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(box_path_from_host(c.host), c.box) << c.host;
    EXPECT_EQ(box_path_from_host(box_path("/usr/data/zuvo/cover.jpg")), "/usr/data/zuvo/cover.jpg");

    // the root reached through a link maps back in its resolved form too
    const std::string link = r + "/../" + r.substr(r.rfind('/') + 1) + "-link";
    // The link lies beside the root: for a root R it is R/../name-link, where name is the last
    // part of R.
    ASSERT_EQ(symlink(r.c_str(), link.c_str()), 0);
    setenv("TQ58_ROOT", link.c_str(), 1);
    // The new value of TQ58_ROOT takes effect through this reload, so each change of it here is
    // followed by one.
    box_root_reload();
    // realpath follows the link, so this path starts with the real root and not with the value in
    // TQ58_ROOT. Both forms have to map back to /tmp.
    char *real = realpath(box_path("/tmp").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(box_path_from_host(real), "/tmp");
    EXPECT_EQ(box_path_from_host(link + "/tmp"), "/tmp");
    free(real);
    unlink(link.c_str());
    // The root is put back before the BoxRoot is destroyed and before later tests run in this
    // process.
    setenv("TQ58_ROOT", r.c_str(), 1);
    box_root_reload();
}

TEST(Box, OnTheBoxPathsStayAsTheyAre)
{
    const char *old = getenv("TQ58_ROOT");
    // A copy is kept because the pointer from getenv may no longer be valid once the variable is
    // changed.
    std::string saved = old ? old : "";
    unsetenv("TQ58_ROOT");
    box_root_reload();
    // Without TQ58_ROOT the box's paths are the host's paths, so both directions return their
    // input.
    EXPECT_EQ(box_path("/tmp/udisk0"), "/tmp/udisk0");
    EXPECT_EQ(box_path_from_host("/tmp/udisk0"), "/tmp/udisk0");
    // Set again only if it was set before; otherwise it stays unset, and the reload returns to the
    // state found at the start.
    if (old)
        setenv("TQ58_ROOT", saved.c_str(), 1);
    box_root_reload();
}

}  // namespace
