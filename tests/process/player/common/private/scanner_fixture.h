/*
 * scanner_fixture.h - fixtures of the scanner, lister and CUE tests: CUE
 * sheets in every encoding the parser reads (made with the iconv command),
 * what Debian's cuetools make of them, and a fixture disk under a box root
 * built from the shared audio fixtures, with its mount table.
 */
#ifndef TQ58_TEST_SCANNER_FIXTURE_H
#define TQ58_TEST_SCANNER_FIXTURE_H

#include <string>
#include <vector>

#include "box_root.h"

/* Host path of a generated audio fixture ("flac-44100-16-stereo.flac"). */
std::string audio_fixture(const std::string &name);
/* Copies a fixture to a box path (folders made as needed). */
void copy_fixture(const BoxRoot &box, const std::string &fixture, const std::string &abs);
/* A symbolic link at a box path to target (used as given). */
void make_symlink(const BoxRoot &box, const std::string &target, const std::string &abs);

/* The texts of a three-track sheet naming "album.flac". */
struct SheetText {
    std::string genre, performer, album;
    std::string titles[3];
    std::string second_performer; /* TRACK 02's own PERFORMER */
    bool tabs = false;            /* indent with tabs rather than spaces */
    bool crlf = false;
};
std::string sheet_text(const SheetText &s);

/* One encoded sheet: how to make it and what it holds. */
struct SheetCase {
    std::string name;    /* also the folder it lives in */
    std::string charset; /* iconv target; "" keeps UTF-8 */
    std::string mark;    /* bytes written before the text */
    SheetText text;
};
/* GBK, cp1252, UTF-8 (plain, with a mark, tab-indented), UTF-16LE/BE. */
std::vector<SheetCase> sheet_cases();

/* Writes a UTF-8 text to a box path, re-encoded with the iconv command
 * when a charset is given, after the mark bytes. */
void write_encoded(const BoxRoot &box, const std::string &abs, const std::string &utf8,
                   const std::string &charset, const std::string &mark);

/* The track starts after the first as cuebreakpoints prints them, in ms. */
std::vector<int> cue_breakpoints_ms(const std::string &host_path);

/* Where the three tracks of a standard sheet start and how long they last
 * in a two-second file. */
extern const int k_sheet_starts[3];
extern const int k_sheet_durations[3];

/* The fixture disk: two partitions and one folder that no partition
 * names, with the mount table that lists them. */
class FixtureDisk {
public:
    explicit FixtureDisk(const BoxRoot &box);

    /* Box paths of the songs a scan must store; exactly one of `either`
     * (a file and a link to it) is stored as well. */
    std::vector<std::string> expected_songs() const;
    std::vector<std::string> either() const;
};

#endif
