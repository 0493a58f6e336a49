/*
 * run_command.h - programs that tests run for themselves (not the box's
 * commands): their standard output as text, FFmpeg's own
 * decode of a file as the reference for what the box played, and tagged
 * tone files made by FFmpeg.
 */
#ifndef TQ58_TEST_RUN_COMMAND_H
#define TQ58_TEST_RUN_COMMAND_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "box.h"

/* Runs argv (looked up on PATH, standard error inherited) and returns its
 * standard output; *status gets the wait status, -1 when it could not
 * start. */
std::string run_output(const std::vector<std::string> &argv, int *status = nullptr);

/* Starts a shell command line in a process group of its own, its standard
 * output in out_file (created or truncated) when one is named: its pid, or
 * -1. The child does only what posix_spawn does between its fork and its
 * exec, so a lock another thread of the test held at that moment (the
 * standard output's, say) cannot stop it before its exec. */
pid_t spawn_shell(const std::string &cmd, const std::string &out_file = "");

/* Runs a shell command line started as spawn_shell starts it (again when
 * it stuck before its exec under the emulator) and waits for it, for the
 * commands a threaded test runs where system() would fork: its exit
 * status, -1 when it did not exit normally or could not start. */
int run_shell(const std::string &cmd);

/* Runs a shell command line and returns its standard output; *status gets
 * the exit status, -1 when it did not exit normally or could not start. */
std::string shell_output(const std::string &cmd, int *status = nullptr);

/* shell_quote (box.h) makes a text one word of such a command line. */

/* The sqlite3 shell's answer to one query on a database file: one row a
 * line, columns joined by "|"; it waits up to 2 s for a writer's lock. */
std::string sqlite_rows(const std::string &db_file, const std::string &query);

/* NAME=VALUE for the environment of a program of the build that a test
 * starts. Under the emulator (tests/run-emulated, which sets
 * QEMU_LD_PREFIX) a loader variable such as LD_PRELOAD or
 * LD_TRACE_LOADED_OBJECTS would reach the emulator's own loader first: it
 * goes to the emulated program alone, through QEMU_SET_ENV (no commas in
 * the value). */
std::string program_env(const std::string &name_value);
/* Where the machine holds a file that a program of the build names by its
 * own path: inside the emulator's library root when it is there. */
std::string program_file(const std::string &path);

/* FFmpeg's decode of the file's first audio stream as interleaved signed
 * 32-bit samples (resampled to `rate` when given); "" when FFmpeg fails. */
std::string ffmpeg_s32le(const std::string &file, int rate = 0);

/* A stereo 44.1 kHz FLAC of sine tones played one after another, with
 * tags where given. */
struct ToneFile {
    std::string path;
    std::vector<std::pair<int, double>> parts; /* frequency in Hz, seconds */
    std::string title, artist, album, genre;   /* no tag when empty */
    int track = 0;                             /* no tag when 0 */
};

/* Makes the files (folders as needed), all FFmpeg runs at once; true when
 * every one was made. */
bool make_tone_files(const std::vector<ToneFile> &files);

#endif
