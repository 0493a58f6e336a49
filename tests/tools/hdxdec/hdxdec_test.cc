/*
 * hdxdec as a program: its command line as a table run on the built tool,
 * the generated tones and damaged streams against libopenaptx's own API
 * (90 silent frames, then the reference, each sample >> 8), inputs of every
 * length, inputs that cannot be read, standard input given twice and a
 * standard output that is full. And the conversion of samples to 16 bits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "aptxhd.h"
#include "aptxhd_test_util.h"
#include "hdxdec_pcm.h"
#include "run_command.h"

extern char **environ;

using namespace aptxtest;

namespace {

const std::string kTool = HDXDEC_PATH;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    off_t stdin_offset = -1;  // where the tool left standard input
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HdxdecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hdxdec-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string file(const std::string &name, const std::vector<uint8_t> &content)
    {
        return file(name, std::string(content.begin(), content.end()));
    }

    /* Runs the tool with the arguments (argument 0 as given), standard input
     * from a file (none: /dev/null) and standard output into a file (or into
     * the device named). */
    Outcome run(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null",
                const std::string &stdout_device = "", const std::vector<std::string> &env = {})
    {
        Outcome r;
        const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        int in_fd = open(stdin_path.c_str(), O_RDONLY);
        EXPECT_GE(in_fd, 0) << stdin_path;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
        posix_spawn_file_actions_addopen(&fa, 1, stdout_device.empty() ? out.c_str() : stdout_device.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The environment with the extra entries put in front (getenv takes
        // the first of a name).
        std::vector<char *> envp;
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        for (char **e = environ; *e; e++)
            envp.push_back(*e);
        envp.push_back(nullptr);
        pid_t pid;
        int rc = posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        if (rc == 0) {
            int st = 0;
            waitpid(pid, &st, 0);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        r.stdin_offset = lseek(in_fd, 0, SEEK_CUR);
        close(in_fd);
        r.out = stdout_device.empty() ? slurp(out) : "";
        r.err = slurp(err);
        return r;
    }

    std::string dir_;
};

const std::string kUsage =
    "Usage:\n  hdxdec [OPTION]... <FILE>...\n\nOptions:\n"
    "  -h, --help\t\tprint this help and exit\n"
    "  -v, --version\t\tprint library version and exit\n"
    "\n"
    "Each FILE (\"-\" for standard input) is raw aptX HD: 6-byte blocks of two\n"
    "big-endian 24-bit codewords, with no header or container. The output on\n"
    "standard output is headerless PCM: signed 16-bit samples, little-endian,\n"
    "2 channels interleaved (left, then right), at the rate the stream was\n"
    "encoded at, which the stream does not carry. For example:\n"
    "  hdxdec song.aptxhd | sox -t raw -e signed -b 16 -c 2 -r 48000 - song.wav\n";

std::string report()
{
    return std::string("Linked apt-X library:\n  build number:\t\t") + aptxhdbtdec_build() +
           "\n  version number:\t0.2.0\n";
}

/* Standard error without the sanitizer runtime's own lines ("==pid==..."). */
std::string without_sanitizer_lines(const std::string &err)
{
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 2, "==") != 0)
            kept += err.substr(at, end - at);
        at = end;
    }
    return kept;
}

/* What the tool must write for a stream: libopenaptx's decode of the whole
 * stream, 90 frames late, in 16 bits. */
std::string expected_for(const std::vector<uint8_t> &stream)
{
    return pcm16(delayed(decode_whole(stream), stream.size() / kBlock));
}

}  // namespace

TEST(HdxdecSamples, ConvertTo16BitsByArithmeticShift)
{
    const struct {
        int32_t in;
        int16_t out;
    } cases[] = {
        {8388607, 32767}, {-1, -1},       {255, 0},     {-8388608, -32768}, {0, 0},
        {256, 1},         {-256, -1},     {-257, -2},   {0x7fff00, 32767},  {-255, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hdxdec::sample16(c.in), c.out) << c.in;

    const int32_t left[4] = {8388607, -1, 255, -8388608};
    const int32_t right[4] = {256, -256, 0, 4096};
    int16_t pcm[8];
    hdxdec::interleave16(left, right, pcm);
    const int16_t want[8] = {32767, 1, -1, -1, 0, 0, -32768, 16};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(pcm[i], want[i]) << i;
}

TEST(HdxdecSamples, CodewordsAreBigEndianTripletsWithZeroUpperBits)
{
    const unsigned char block[6] = {0xff, 0x01, 0x80, 0x12, 0x34, 0x56};
    uint32_t words[2];
    hdxdec::block_codewords(block, words);
    EXPECT_EQ(words[0], 0xff0180u);
    EXPECT_EQ(words[1], 0x123456u);
}

TEST_F(HdxdecTest, CommandLine)
{
    const std::vector<uint8_t> tone = read_file(fixture("ffmpeg-48000.aptxhd"));
    const std::string in = file("in.aptxhd", tone);
    const std::string report_text = report();
    const std::string try_help = "Try 'hdxdec --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"hdxdec"}, 0, kUsage, ""},
        {{"hdxdec", "-h"}, 0, kUsage, ""},
        {{"hdxdec", "--help"}, 0, kUsage, ""},
        {{"hdxdec", "-h", in}, 0, kUsage, ""},
        {{"hdxdec", "--help", in, "-v"}, 0, kUsage, ""},
        {{"hdxdec", "-v"}, 0, "", report_text},
        {{"hdxdec", "-v", in}, 0, "", report_text},
        {{"hdxdec", "--version", in, in}, 0, "", report_text},
        {{"hdxdec", in, "-v"}, 0, "", report_text},  // options are found anywhere
        {{"hdxdec", "-vh", in}, 0, "", report_text}, // the first one decides
        {{"hdxdec", "-x", in}, 1, "", "hdxdec: invalid option -- 'x'\n" + try_help},
        {{"hdxdec", "--bogus"}, 1, "", "hdxdec: unrecognized option '--bogus'\n" + try_help},
        {{"hdxdec", "--help=1"}, 1, "",
         "hdxdec: option '--help' doesn't allow an argument\n" + try_help},
        {{"hdxdec", "-xv", in}, 1, "", "hdxdec: invalid option -- 'x'\n" + try_help},
        {{"hdxdec", "--", "-v"}, 0, "", "Error: Couldn't open input stream: No such file or directory\n"},
        {{"/some/where/hdxdec", "-q"}, 1, "",
         "/some/where/hdxdec: invalid option -- 'q'\nTry '/some/where/hdxdec --help' for more information.\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Both streams at both rates: 90 silent frames, then libopenaptx's own
// decode of the whole stream, each sample >> 8; 16 bytes out per 6 in.
TEST_F(HdxdecTest, TonesMatchLibopenaptx)
{
    for (const std::string &name : tone_streams()) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> stream = read_file(fixture(name));
        Outcome r = run({"hdxdec", fixture(name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.size(), stream.size() / 6 * 16);
        EXPECT_TRUE(r.out == expected_for(stream)) << "output differs from the reference";
        EXPECT_EQ(r.out.substr(0, kDelay * 4), std::string(kDelay * 4, '\0'));
    }
}

// Blocks that fail their parity check: the block-by-block reference, 90
// frames late; decoding goes on after each failure.
TEST_F(HdxdecTest, DamagedStreamDecodesOnPastFailures)
{
    std::vector<uint8_t> stream = damaged(read_file(fixture("flushed-48000.aptxhd")), 5);
    std::vector<size_t> failed;
    std::vector<Frame> reference = decode_blocks(stream, &failed);
    ASSERT_GE(failed.size(), 5u);
    Outcome r = run({"hdxdec", "-"}, file("damaged.aptxhd", stream));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == pcm16(delayed(reference, stream.size() / kBlock)))
        << "output differs from the block-by-block reference";
    // Sound after the last failure, to the end.
    size_t after = (failed.back() + 2) * kPerBlock + kDelay;
    ASSERT_LT(after * 4, r.out.size());
    EXPECT_NE(r.out.substr(after * 4), std::string(r.out.size() - after * 4, '\0'));
}

TEST_F(HdxdecTest, RandomBytesGiveSixteenBytesPerSix)
{
    std::mt19937 rng(2701);
    for (size_t size : {6u, 7u, 600u, 6001u, 60000u}) {
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        Outcome r = run({"hdxdec", file("random", bytes)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), size / 6 * 16) << size;
    }
}

// 6n + r bytes give 16n bytes: the first n blocks, the rest dropped quietly.
TEST_F(HdxdecTest, TrailingPartBlocksAreDropped)
{
    const std::vector<uint8_t> tone = read_file(fixture("ffmpeg-44100.aptxhd"));
    const size_t n = 500;
    const std::string whole = expected_for(std::vector<uint8_t>(tone.begin(), tone.begin() + n * 6));
    for (size_t r = 0; r < 6; r++) {
        SCOPED_TRACE(r);
        std::string path = file("part", std::vector<uint8_t>(tone.begin(), tone.begin() + n * 6 + r));
        Outcome from_file = run({"hdxdec", path});
        EXPECT_EQ(from_file.status, 0);
        EXPECT_EQ(from_file.err, "");
        EXPECT_TRUE(from_file.out == whole);
        Outcome from_stdin = run({"hdxdec", "-"}, path);
        EXPECT_TRUE(from_stdin.out == whole);
        EXPECT_EQ(from_stdin.err, "");
    }
    for (size_t size : {0u, 1u, 5u}) {
        Outcome r = run({"hdxdec", file("short", std::string(size, 'x'))});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// An input that cannot be opened is reported and skipped; one that cannot be
// read (a folder) ends as if empty; the others decode in order, each from a
// fresh state.
TEST_F(HdxdecTest, BadInputsBetweenGoodOnes)
{
    const std::vector<uint8_t> a = read_file(fixture("ffmpeg-48000.aptxhd"));
    const std::vector<uint8_t> b = read_file(fixture("flushed-44100.aptxhd"));
    const std::string pa = file("a.aptxhd", a), pb = file("b.aptxhd", b);
    Outcome r = run({"hdxdec", pa, dir_ + "/missing.aptxhd", pb});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Error: Couldn't open input stream: No such file or directory\n");
    EXPECT_TRUE(r.out == expected_for(a) + expected_for(b));

    std::filesystem::create_directory(dir_ + "/folder");
    r = run({"hdxdec", pb, dir_ + "/folder", "", pa, pa});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Error: Couldn't open input stream: No such file or directory\n");
    EXPECT_TRUE(r.out == expected_for(b) + expected_for(a) + expected_for(a));
}

// Standard input given twice: the second finds it at its end.
TEST_F(HdxdecTest, StandardInputTwice)
{
    const std::vector<uint8_t> a = read_file(fixture("ffmpeg-44100.aptxhd"));
    const std::vector<uint8_t> b = read_file(fixture("flushed-48000.aptxhd"));
    const std::string pa = file("a.aptxhd", a), pb = file("b.aptxhd", b);
    Outcome r = run({"hdxdec", "-", "-"}, pa);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected_for(a));
    r = run({"hdxdec", "-", pb, "-"}, pa);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected_for(a) + expected_for(b));
}

// Standard output on a full device: every block that could not be written
// is reported, and decoding goes on to the end of every input.
TEST_F(HdxdecTest, FullStandardOutput)
{
    const std::vector<uint8_t> tone = read_file(fixture("ffmpeg-48000.aptxhd"));
    const std::string path = file("tone.aptxhd", tone);
    Outcome r = run({"hdxdec", "-", path}, path, "/dev/full");
    EXPECT_EQ(r.status, 0);
    const std::string warning = "Warning: Couldn't write all samples\n";
    size_t warnings = 0;
    for (size_t at = 0; at < r.err.size(); at += warning.size()) {
        ASSERT_EQ(r.err.compare(at, warning.size(), warning), 0) << r.err.substr(at, 80);
        warnings++;
    }
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 2 * tone.size() / 6);
    // Standard input was read to its end.
    EXPECT_EQ(r.stdin_offset, static_cast<off_t>(tone.size()));
}

// A state that cannot be allocated or initialised for one input: the error
// line, and the inputs before and after it decode as usual.
TEST_F(HdxdecTest, DecoderFailureEndsOnlyItsInput)
{
    const std::vector<uint8_t> a = read_file(fixture("ffmpeg-48000.aptxhd"));
    const std::vector<uint8_t> b = read_file(fixture("flushed-44100.aptxhd"));
    const std::string pa = file("a.aptxhd", a), pb = file("b.aptxhd", b);
    // Sanitizer builds: the preloaded library comes before the runtime, and
    // an allocation too large is a failure to report, not a fault.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:allocator_may_return_null=1";
    if (const char *old = std::getenv("ASAN_OPTIONS"))
        asan += std::string(":") + old;
    const struct {
        std::string mode;
        std::string err;
    } cases[] = {
        {"alloc", "Error: Couldn't allocate apt-X decoder: Cannot allocate memory\n"},
        {"init", "Error: Couldn't initialize apt-X decoder\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Outcome r = run({"hdxdec", pa, "-", pb}, pb, "",
                        {program_env("LD_PRELOAD=" FAILING_DECODER_PATH), "HDXDEC_TEST_FAIL=" + c.mode, asan});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_sanitizer_lines(r.err), c.err);
        EXPECT_TRUE(r.out == expected_for(a) + expected_for(b)) << r.out.size();
        // The failed input was standard input: it stays open and unread.
        EXPECT_EQ(r.stdin_offset, 0);
    }
}
