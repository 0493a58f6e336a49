/*
 * neighbour_standins.h - recording stand-ins for the services that the
 * playback engine calls in the control server, the network receivers, the
 * endpoint library and the Bluetooth sink, for the tests and benchmarks
 * that do not run those modules; no program that ships links them.
 *
 * Every call is recorded (its name and its arguments as text, in order) for
 * tests to read; every text meant for the phone link is recorded too, as a
 * call "phone_link" with the text, whether or not a phone is connected.
 * Where the real service has an effect others observe, the
 * stand-in has it too: the control server's reports really go on "/ui" and
 * to the phone link with their exact texts; start_airplay and start_yelto
 * block their caller until stop_airplay / stop_yelto, as the real ones run
 * until stopped.
 */
#ifndef TQ58_NEIGHBOUR_STANDINS_H
#define TQ58_NEIGHBOUR_STANDINS_H

#include <chrono>
#include <string>
#include <vector>

struct StandinCall {
    std::string name; /* "dlna_render_set_volume" */
    std::string args; /* "35", "a502000c0023, 0", "" */
    /* When the caller made the call (on its own thread): the spacing of a
     * product's timed calls, read without the test's own delays. */
    std::chrono::steady_clock::time_point at;

    /* "name(args)" */
    std::string text() const { return name + "(" + args + ")"; }
};

/* The calls recorded so far, oldest first. */
std::vector<StandinCall> standin_calls();
/* The same as "name(args)" texts. */
std::vector<std::string> standin_call_texts();
/* The "name(args)" texts of the calls of one name. */
std::vector<std::string> standin_calls_named(const std::string &name);
void standin_calls_clear();
/* standin_calls_clear, and a stop_airplay or stop_yelto that no start has
 * taken yet is forgotten: the next test's start blocks again. */
void standin_reset();

/* What the next comm_play_ctrl calls answer, in order; -1 (nothing
 * started) once they are used up. */
void standin_set_play_ctrl_results(const std::vector<int> &results);
/* What the endpoint's get_yelto_*_allowed answer (1 each after
 * standin_reset). */
void standin_set_yelto_allowed(int next, int previous, int seek);
/* Records one call (the stand-ins' own use). */
void standin_record(const char *name, const std::string &args);

#endif
