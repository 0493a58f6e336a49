/*
 * recording_engine.h - the engine as the renderer sees it, for tests: a
 * dlna_render_ops record whose slots record each call ("play",
 * "set_uri(http://a/1.mp3)", "seek(65000)", "set_volume(50)"), with the
 * position (which a seek moves), duration and player status scripted, and
 * the engine's get_player_status and mute_callback ("mute(1)"). No engine
 * runs.
 */
#ifndef TQ58_TEST_RECORDING_ENGINE_H
#define TQ58_TEST_RECORDING_ENGINE_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "work_mode_ops.h"

namespace rec {

/* The one record (the renderer keeps the pointer for its whole run). */
dlna_render_ops *record();
/* A record with the same slots, minus play and pause. */
dlna_render_ops *record_without_play();

std::vector<std::string> calls();
/* The calls of one name ("set_uri"), as recorded. */
std::vector<std::string> calls_named(const std::string &name);
void clear();
/* Waits until a call equal to `text` was recorded: false after `timeout`. */
bool wait_for_call(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

/* How many times the renderer has read the duration (one per poll). */
long position_queries();
void set_position_s(int s);
void set_duration_ms(int ms);
void set_status(int status);
void set_volume_word(int step);
/* Runs inside the stop slot, before it returns (the engine joining its
 * play thread); empty clears it. */
void set_on_stop(std::function<void()> fn);
/* Runs inside the set_uri slot, before the URL is taken (whatever the
 * engine reports while a new URL reaches it); empty clears it. */
void set_on_set_uri(std::function<void()> fn);
/* The same, told the URI. */
void set_on_set_uri_of(std::function<void(const std::string &uri)> fn);
/* Runs inside the seek slot once the call is recorded, before it returns
 * (an engine asking the stream's server first); empty clears it. */
void set_on_seek(std::function<void()> fn);

}

#endif
