/*
 * scanner_fixture.cc - fixtures of the scanner, lister and CUE tests.
 */
#include "scanner_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "box.h"
#include "util.h"

namespace fs = std::filesystem;

// A CUE time is mm:ss:ff with 75 frames to the second, so 00:00:37 is 37 * 1000 / 75 = 493 ms and
// 00:01:20 is 1000 + 266 = 1266 ms. Integer division drops the fraction, as it does in
// cue_breakpoints_ms. These values must follow the INDEX 01 lines in sheet_text.
const int k_sheet_starts[3] = {0, 37 * 1000 / 75, 1000 + 20 * 1000 / 75};
// A track lasts until the next one starts, and the last until the file ends at 2000 ms: 493, 773
// and 734 ms.
const int k_sheet_durations[3] = {k_sheet_starts[1], k_sheet_starts[2] - k_sheet_starts[1],
                                  2000 - k_sheet_starts[2]};

std::string audio_fixture(const std::string &name)
{
    return binary_path("fixtures/audio/" + name);
}

void copy_fixture(const BoxRoot &box, const std::string &fixture, const std::string &abs)
{
    fs::path to = box.path(abs);
    fs::create_directories(to.parent_path());
    fs::copy_file(audio_fixture(fixture), to, fs::copy_options::overwrite_existing);
}

void make_symlink(const BoxRoot &box, const std::string &target, const std::string &abs)
{
    fs::path link = box.path(abs);
    fs::create_directories(link.parent_path());
    // The target does not go through box.path, so a relative one resolves from the link's own
    // folder. A name that is already taken makes this call throw.
    fs::create_symlink(target, link);
}

std::string sheet_text(const SheetText &s)
{
    std::string in1 = s.tabs ? "\t" : "  ";
    std::string in2 = s.tabs ? "\t\t" : "    ";
    std::string nl = s.crlf ? "\r\n" : "\n";
    std::string t;
    t += "REM GENRE \"" + s.genre + "\"" + nl;
    t += "REM DATE 2020" + nl;
    t += "PERFORMER \"" + s.performer + "\"" + nl;
    t += "TITLE \"" + s.album + "\"" + nl;
    t += "FILE \"album.flac\" WAVE" + nl;
    t += in1 + "TRACK 01 AUDIO" + nl;
    t += in2 + "TITLE \"" + s.titles[0] + "\"" + nl;
    t += in2 + "INDEX 01 00:00:00" + nl;
    t += in1 + "TRACK 02 AUDIO" + nl;
    t += in2 + "TITLE \"" + s.titles[1] + "\"" + nl;
    t += in2 + "PERFORMER \"" + s.second_performer + "\"" + nl;
    // INDEX 00 opens the gap before track 2, but the track itself starts at INDEX 01, so
    // k_sheet_starts counts frame 37 and not 30.
    t += in2 + "INDEX 00 00:00:30" + nl;
    t += in2 + "INDEX 01 00:00:37" + nl;
    t += in1 + "TRACK 03 AUDIO" + nl;
    t += in2 + "TITLE \"" + s.titles[2] + "\"" + nl;
    t += in2 + "INDEX 01 00:01:20" + nl;
    return t;
}

std::vector<SheetCase> sheet_cases()
{
    SheetText utf8{"Rock", "Björk", "REMIX 2020", {"Intro", "Ünïcödé", "终曲"}, "Guest", false, false};
    SheetText gbk{"流行", "歌手", "中文专辑", {"第一首", "第二首", "第三首"}, "另一个歌手", false, false};
    // The dash in the second title exists in CP1252 but not in ISO 8859-1, so a reader that mixes
    // up the two gets this title wrong.
    SheetText latin{"Chanson", "Café Olé", "Crème Brûlée", {"Déjà Vu", "Naïve – Façade", "Señor"},
                    "Zoë", false, true};
    // The clef is U+1D11E, beyond 16 bits, so it takes a surrogate pair in UTF-16. Both byte
    // orders share this text.
    SheetText wide{"Klassik", "Ensemble", "Über 𝄞 Album", {"Erste", "𝄞 Clef", "终曲"}, "Solist", false,
                   true};
    SheetText tabbed = utf8;
    tabbed.tabs = true;
    SheetText bom = utf8;
    bom.titles[2] = "終わり 🎵";
    // The plain UTF-8 case must stay first, because FixtureDisk picks it by index 0. Names must
    // differ, since each becomes a folder.
    return {
        {"utf8", "", "", utf8},
        {"gbk", "GBK", "", gbk},
        {"cp1252", "CP1252", "", latin},
        {"bom", "", "\xEF\xBB\xBF", bom},
        {"utf16le", "UTF-16LE", "\xFF\xFE", wide},
        {"utf16be", "UTF-16BE", "\xFE\xFF", wide},
        {"tab", "", "", tabbed},
    };
}

void write_encoded(const BoxRoot &box, const std::string &abs, const std::string &utf8,
                   const std::string &charset, const std::string &mark)
{
    std::string host = box.path(abs);
    fs::create_directories(fs::path(host).parent_path());
    std::string plain = host + ".utf8";
    {
        // The inner block closes the stream, so the text is on disk before the shell command reads
        // it.
        std::ofstream out(plain, std::ios::binary);
        out << utf8;
    }
    {
        // The mark goes in first and truncates an older sheet; the command below then appends with
        // >>. An iconv target that names its byte order, such as UTF-16LE, adds no mark itself.
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << mark;
    }
    std::string cmd = charset.empty()
                          ? "cat " + shell_quote(plain)
                          : "iconv -f UTF-8 -t " + shell_quote(charset) + " " + shell_quote(plain);
    // ASSERT_EQ returns from this function on failure, which is why it must be void. The caller
    // still goes on.
    ASSERT_EQ(run_system_cmd((cmd + " >> " + shell_quote(host)).c_str()), 0) << cmd;
    fs::remove(plain);
}

std::vector<int> cue_breakpoints_ms(const std::string &host_path)
{
    std::vector<int> out;
    std::string cmd = "cuebreakpoints " + shell_quote(host_path);
    popen_read_lines(
        cmd.c_str(), 64,
        [](const char *line, void *arg) -> int {
            int m = 0, s = 0, f = 0;
            // Frames become milliseconds as in k_sheet_starts, so 0:01.20 gives 1266. Lines of
            // another shape are skipped.
            if (sscanf(line, "%d:%d.%d", &m, &s, &f) == 3)
                static_cast<std::vector<int> *>(arg)->push_back((m * 60 + s) * 1000 + f * 1000 / 75);
            return 0;
        },
        &out);
    return out;
}

FixtureDisk::FixtureDisk(const BoxRoot &box)
{
    const std::string alpha = "/tmp/udisk0/Music/Alpha/";
    copy_fixture(box, "flac-44100-16-stereo.flac", alpha + "a1.flac");
    copy_fixture(box, "mp3-44100-stereo.mp3", alpha + "b2.mp3");
    copy_fixture(box, "m4a-alac-44100-16-stereo.m4a", alpha + "c3.m4a");
    // The "._" prefix keeps this file out of expected_songs although its content is real FLAC. The
    // next one is left out too: FLAC data under an .ogg name.
    copy_fixture(box, "flac-44100-16-stereo.flac", alpha + "._d4.flac");
    copy_fixture(box, "flac-44100-16-stereo.flac", alpha + "e5.ogg");
    copy_fixture(box, "wav-44100-16-stereo.wav", alpha + "deep/er/f6.wav");
    copy_fixture(box, "cover.jpg", alpha + "cover.jpg");
    box.write(alpha + "notes.txt", "not music\n");
    box.write(alpha + "disc.iso", std::string(4096, '\0'));
    // This link leads back to Music, the parent of Alpha, so a walk that follows it blindly goes
    // round in circles.
    make_symlink(box, "..", alpha + "loop");
    make_symlink(box, "a1.flac", alpha + "same.flac");
    // Unlike the file ._d4.flac, a song inside a "._" folder is expected.
    copy_fixture(box, "aiff-44100-16-stereo.aiff", "/tmp/udisk0/Music/._hidden/g7.aiff");

    for (const SheetCase &c : sheet_cases()) {
        std::string dir = "/tmp/udisk0/Cue/" + c.name + "/";
        copy_fixture(box, "flac-44100-16-stereo.flac", dir + "album.flac");
        write_encoded(box, dir + "album.cue", sheet_text(c.text), c.charset, c.mark);
    }
    /* A sheet that would read a file outside its folder. */
    SheetText evil{"Rock", "X", "Evil", {"a", "b", "c"}, "Y", false, false};
    std::string evil_text = sheet_text(evil);
    // The 10 is the length of "album.flac", whose first match is the FILE line.
    evil_text.replace(evil_text.find("album.flac"), 10, "../../etc/passwd");
    copy_fixture(box, "flac-44100-16-stereo.flac", "/tmp/udisk0/Cue/evil/album.flac");
    // Seen from Cue/evil, ../../etc/passwd is this path. Real audio here means that a reader
    // refusing the sheet does so for its path, not for a missing or unreadable file.
    copy_fixture(box, "flac-44100-16-stereo.flac", "/tmp/udisk0/etc/passwd");
    write_encoded(box, "/tmp/udisk0/Cue/evil/album.cue", evil_text, "", "");
    /* A sheet that spells its file's extension in capitals. */
    std::string upper_text = sheet_text(sheet_cases()[0].text);
    // Only the extension differs in case from the file on disk, Album.flac.
    upper_text.replace(upper_text.find("album.flac"), 10, "Album.FLAC");
    copy_fixture(box, "flac-44100-16-stereo.flac", "/tmp/udisk0/Cue/case/Album.flac");
    write_encoded(box, "/tmp/udisk0/Cue/case/album.cue", upper_text, "", "");

    copy_fixture(box, "dsd64-stereo.dsf", "/tmp/sdcard/h8.dsf");
    copy_fixture(box, "flac-48000-24-stereo.flac", "/tmp/sdcard/i9.flac");
    copy_fixture(box, "flac-44100-16-stereo.flac", "/tmp/other/j10.flac");
    box.mkdir("/tmp/share0");

    std::string r = box.root();
    // Mount points carry the box root because the table holds host paths. The sda1 row appears
    // twice, yet expected_songs lists its songs once. The tmpfs row has no /dev device, and
    // j10.flac below it is not expected.
    box.write("/proc/mounts", "rootfs / rootfs rw 0 0\n"
                              "/dev/sda1 " + r + "/tmp/udisk0 vfat rw,relatime 0 0\n"
                              "proc /proc proc rw 0 0\n"
                              "/dev/mmcblk0p1 " + r + "/tmp/sdcard vfat rw 0 0\n"
                              "/dev/sda1 " + r + "/tmp/udisk0 vfat rw,relatime 0 0\n"
                              "tmpfs " + r + "/tmp/other tmpfs rw 0 0\n");
}

// Eight fixed paths and one album.flac for each of the seven sheet cases make 15; one of either()
// brings a full scan to 16.
std::vector<std::string> FixtureDisk::expected_songs() const
{
    std::vector<std::string> songs;
    for (const char *p : {"/tmp/udisk0/Music/Alpha/b2.mp3", "/tmp/udisk0/Music/Alpha/c3.m4a",
                          "/tmp/udisk0/Music/Alpha/deep/er/f6.wav",
                          "/tmp/udisk0/Music/._hidden/g7.aiff", "/tmp/udisk0/Cue/evil/album.flac",
                          "/tmp/udisk0/Cue/case/Album.flac", "/tmp/sdcard/h8.dsf",
                          "/tmp/sdcard/i9.flac"})
        songs.push_back(p);
    for (const SheetCase &c : sheet_cases())
        songs.push_back("/tmp/udisk0/Cue/" + c.name + "/album.flac");
    return songs;
}

std::vector<std::string> FixtureDisk::either() const
{
    return {"/tmp/udisk0/Music/Alpha/a1.flac", "/tmp/udisk0/Music/Alpha/same.flac"};
}
