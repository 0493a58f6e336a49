// The layouts that the box fixes: the board's driver records, the input
// event record, the engine's media records, the work-mode callback records that the sources and the
// endpoint library are given, and the endpoint's own records. On the box
// (32-bit MIPS) every slot of a work-mode record is one word; the same
// records on the host have 8-byte pointers. Each assertion is written with
// the pointer size P so that it holds on both and fails on either when a
// field moves, grows or gains padding. 64-bit fields are 8-byte aligned on
// both (the MIPS o32 ABI aligns them too), so records of fixed-width
// fields have one layout everywhere.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "board_io.h"
#include "cmd_text.h"
#include "decoder_info.h"
#include "input_event.h"
#include "kc_alloc.h"
#include "kc_dict.h"
#include "kc_guid.h"
#include "kc_list.h"
#include "kc_log.h"
#include "klot_listeners.h"
#include "klot_script.h"
#include "klot_session.h"
#include "klot_stream.h"
#include "player_output.h"
#include "work_mode_ops.h"
#include "yelto_glue.h"
#include "zuvo_decoder.h"

namespace {

constexpr std::size_t P = sizeof(void *);
constexpr std::size_t W = 4;  // one int word
// The next multiple of a (a power of two).
constexpr std::size_t up(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }
// Doubles are 8-byte aligned on both (the MIPS o32 ABI aligns them too).
constexpr std::size_t D = alignof(double);

static_assert(sizeof(int) == 4 && sizeof(double) == 8 && D == 8);
static_assert(P == 4 || P == 8);

// ---- input event: 16 bytes, the same everywhere ----
static_assert(sizeof(input_event32_t) == 16);
static_assert(offsetof(input_event32_t, sec) == 0 && offsetof(input_event32_t, usec) == 4 &&
              offsetof(input_event32_t, type) == 8 && offsetof(input_event32_t, code) == 10 &&
              offsetof(input_event32_t, value) == 12);

// ---- board driver records ----
static_assert(sizeof(mdio_reg_t) == 12 && offsetof(mdio_reg_t, value) == 8);
static_assert(sizeof(rgb_led_t) == 12 && offsetof(rgb_led_t, r) == 8 && offsetof(rgb_led_t, pad) == 11);
static_assert(sizeof(gpio_func_set_head_t) == 8);
static_assert(offsetof(gpio_func_get_t, out) == P && offsetof(gpio_func_get_t, len) == 2 * P &&
              sizeof(gpio_func_get_t) == 3 * P);
static_assert(offsetof(gpio_func_get2_t, outs) == P && offsetof(gpio_func_get2_t, count) == 2 * P &&
              offsetof(gpio_func_get2_t, len) == 2 * P + W && sizeof(gpio_func_get2_t) == up(2 * P + 2 * W, P));

// ---- the command record of the queues ----
static_assert(offsetof(mq_cmd_t, cmd) == 4 && offsetof(mq_cmd_t, data_len) == 12 &&
              offsetof(mq_cmd_t, arg2) == 20 && offsetof(mq_cmd_t, other) == up(24, P) &&
              sizeof(mq_cmd_t) == up(24, P) + P);

// ---- work-mode records: word n of the box is at slot(pointers, ints) ----
constexpr std::size_t slot(std::size_t pointers, std::size_t ints) { return pointers * P + ints * W; }

// LOCALPLAYER and UAC: nine pointer words, then three ints.
static_assert(offsetof(local_player_ops, create) == slot(2, 0) &&
              offsetof(local_player_ops, pause) == slot(6, 0) &&
              offsetof(local_player_ops, mute) == slot(8, 0) &&
              offsetof(local_player_ops, max_volume) == slot(9, 0) &&
              offsetof(local_player_ops, volume) == slot(9, 1) &&
              offsetof(local_player_ops, mute_state) == slot(9, 2) &&
              sizeof(local_player_ops) == up(slot(9, 3), P));
static_assert(sizeof(uac_player_ops) == sizeof(local_player_ops) &&
              offsetof(uac_player_ops, max_volume) == offsetof(local_player_ops, max_volume) &&
              offsetof(uac_player_ops, mute_state) == offsetof(local_player_ops, mute_state));

// BTSINK: eight pointer words.
static_assert(offsetof(btsink_player_ops, pause) == slot(5, 0) &&
              offsetof(btsink_player_ops, status_change) == slot(6, 0) &&
              sizeof(btsink_player_ops) == slot(8, 0));

// DLNA: ten pointer words, two ints, the mute byte, two more pointers.
static_assert(offsetof(dlna_render_ops, play) == slot(1, 0) &&
              offsetof(dlna_render_ops, get_status) == slot(9, 0) &&
              offsetof(dlna_render_ops, max_volume) == slot(10, 0) &&
              offsetof(dlna_render_ops, volume) == slot(10, 1) &&
              offsetof(dlna_render_ops, mute_state) == slot(10, 2) &&
              offsetof(dlna_render_ops, friendly_name) == up(slot(10, 2) + 1, P) &&
              offsetof(dlna_render_ops, next_uri) == up(slot(10, 2) + 1, P) + P &&
              sizeof(dlna_render_ops) == up(slot(10, 2) + 1, P) + 2 * P);
static_assert(offsetof(dlna_player_ops, render) == slot(2, 0) &&
              sizeof(dlna_player_ops) == slot(2, 0) + sizeof(dlna_render_ops));

// AIRPLAY: eleven pointer words, max_volume, the volume as a double, the mute
// byte's word, word 15, the start fill, words 17-19, the directory, 21-23.
constexpr std::size_t airplay_volume = up(slot(11, 1), D);
static_assert(offsetof(airplay_output_ops, write) == slot(1, 0) &&
              offsetof(airplay_output_ops, cover_art) == slot(10, 0) &&
              offsetof(airplay_output_ops, max_volume) == slot(11, 0) &&
              offsetof(airplay_output_ops, volume) == airplay_volume &&
              offsetof(airplay_output_ops, mute_state) == airplay_volume + 8 &&
              offsetof(airplay_output_ops, reserved15) == airplay_volume + 8 + W &&
              offsetof(airplay_output_ops, buffer_start_fill) == airplay_volume + 8 + 2 * W &&
              offsetof(airplay_output_ops, reserved17) == airplay_volume + 8 + 3 * W &&
              offsetof(airplay_output_ops, directory) == up(airplay_volume + 8 + 6 * W, P) &&
              offsetof(airplay_output_ops, reserved21) == up(airplay_volume + 8 + 6 * W, P) + P &&
              sizeof(airplay_output_ops) == up(up(airplay_volume + 8 + 6 * W, P) + P + 3 * W, D));
static_assert(offsetof(airplay_player_ops, output) == slot(2, 0) &&
              sizeof(airplay_player_ops) == up(slot(2, 0) + sizeof(airplay_output_ops), D));

// YELTO: fifteen pointer words, then four ints.
static_assert(offsetof(yelto_host_ops, reserved4) == slot(4, 0) &&
              offsetof(yelto_host_ops, update_artwork) == slot(14, 0) &&
              offsetof(yelto_host_ops, max_volume) == slot(15, 0) &&
              offsetof(yelto_host_ops, current_volume) == slot(15, 1) &&
              offsetof(yelto_host_ops, mute_state) == slot(15, 2) &&
              offsetof(yelto_host_ops, firmware_version) == slot(15, 3) &&
              sizeof(yelto_host_ops) == up(slot(15, 4), P));

// The engine's registry of the work-mode records: two ints, six pointers.
static_assert(sizeof(std::atomic<int>) == W);
static_assert(offsetof(zuvo_music_t, playing_mode) == W && offsetof(zuvo_music_t, local) == up(2 * W, P) &&
              offsetof(zuvo_music_t, btsink) == up(2 * W, P) + 5 * P &&
              sizeof(zuvo_music_t) == up(2 * W, P) + 6 * P);

// ---- the media records: eight texts then thirteen ints; six ints then
// eight texts ----
static_assert(offsetof(decoder_info_t, tag6) == 7 * P && offsetof(decoder_info_t, is_dsd) == 8 * P &&
              offsetof(decoder_info_t, sample_rate) == 8 * P + 4 * W &&
              offsetof(decoder_info_t, track) == 8 * P + 12 * W &&
              sizeof(decoder_info_t) == up(8 * P + 13 * W, P));
static_assert(offsetof(media_info_block, duration_ms) == 5 * W &&
              offsetof(media_info_block, title) == up(6 * W, P) &&
              offsetof(media_info_block, track) == up(6 * W, P) + 7 * P &&
              sizeof(media_info_block) == up(6 * W, P) + 8 * P);

// ---- the endpoint's records ----
static_assert(sizeof(KLOT__VolumeState) == 64 && offsetof(KLOT__VolumeState, min) == 8 &&
              offsetof(KLOT__VolumeState, value) == 24 && offsetof(KLOT__VolumeState, mute) == 32 &&
              offsetof(KLOT__VolumeState, step) == 40 && offsetof(KLOT__VolumeState, db_max) == 56);
// A script's buffer: four words on the box.
static_assert(offsetof(KLOT__ScriptBuffer, length) == 0 && offsetof(KLOT__ScriptBuffer, position) == W &&
              offsetof(KLOT__ScriptBuffer, capacity) == 2 * W &&
              offsetof(KLOT__ScriptBuffer, data) == up(3 * W, P) &&
              sizeof(KLOT__ScriptBuffer) == up(3 * W, P) + P);
static_assert(sizeof(KLOT__StreamFormat) == 6 * W &&
              offsetof(KLOT__StreamFormat, mqa_original_sample_rate) == 5 * W);
static_assert(sizeof(KC__Guid) == 16 && offsetof(KC__Guid, data4) == 8);
static_assert(sizeof(KC__LogRecord) == 24 && offsetof(KC__LogRecord, time_us) == 8 &&
              offsetof(KC__LogRecord, text) == 16);
static_assert(sizeof(KC__Allocator) == 2 * P);
static_assert(offsetof(KC__String, capacity) == 2 * P && offsetof(KC__String, length) == 2 * P + W &&
              sizeof(KC__String) == 2 * P + 2 * W);
static_assert(sizeof(KC__ListNode) == 3 * P && offsetof(KC__ListNode, data) == 2 * P);
static_assert(offsetof(KC__List, count) == 2 * P && offsetof(KC__List, allocator) == up(2 * P + W, P) &&
              sizeof(KC__List) == up(2 * P + W, P) + P);
static_assert(sizeof(KC__DictSlot) == 2 * P);
static_assert(offsetof(KC__Dict, slots) == 2 * P && offsetof(KC__Dict, size) == 3 * P &&
              sizeof(KC__Dict) == up(3 * P + W, P));

// The stream format: six signed words.
static_assert(sizeof(KLOT__StreamFormat) == 24 && offsetof(KLOT__StreamFormat, sample_rate) == 4 &&
              offsetof(KLOT__StreamFormat, channels) == 12 &&
              offsetof(KLOT__StreamFormat, mqa_original_sample_rate) == 20);
// A read's packet mark: the 32-bit offset, then two doubles.
static_assert(sizeof(KLOT__StreamMark) == 24 && offsetof(KLOT__StreamMark, a) == 8 &&
              offsetof(KLOT__StreamMark, b) == 16);
// The stream statistics: 32- and 64-bit counters, each 64-bit one aligned.
static_assert(offsetof(KLOT__StreamStats, read_count) == 4 && offsetof(KLOT__StreamStats, samples_in) == 8 &&
              offsetof(KLOT__StreamStats, samples_out) == 16 && offsetof(KLOT__StreamStats, dropout_count) == 24 &&
              offsetof(KLOT__StreamStats, samples_dropped) == 32 &&
              offsetof(KLOT__StreamStats, overrun_count) == 40 &&
              offsetof(KLOT__StreamStats, samples_overrun) == 48 &&
              offsetof(KLOT__StreamStats, capacity_samples) == 56 &&
              offsetof(KLOT__StreamStats, fill_samples) == 64 && sizeof(KLOT__StreamStats) == 72);
// The two records that travel into a session: allocator, signed type,
// length, data; allocator, three texts, length.
static_assert(offsetof(KLOT__SessionMessage, type) == P && offsetof(KLOT__SessionMessage, length) == P + W &&
              offsetof(KLOT__SessionMessage, data) == up(P + 2 * W, P) &&
              sizeof(KLOT__SessionMessage) == up(P + 2 * W, P) + P);
static_assert(offsetof(KLOT__Script, source) == 3 * P && offsetof(KLOT__Script, length) == 4 * P &&
              sizeof(KLOT__Script) == up(4 * P + W, P));

// The DSD converter's decimator: a byte, a half word, two pointers, a word.
static_assert(offsetof(fir_decimate_instance, numTaps) == 2 && offsetof(fir_decimate_instance, pCoeffs) == P &&
              offsetof(fir_decimate_instance, pState) == 2 * P &&
              offsetof(fir_decimate_instance, blockSize) == 3 * P &&
              sizeof(fir_decimate_instance) == up(3 * P + W, P));
// The converter state: two 16-byte rings, three ints, five pointers, two
// decimators.
constexpr std::size_t dsd_work = up(32 + 3 * W, P);
static_assert(offsetof(dsd_pcm_state, pos) == 32 && offsetof(dsd_pcm_state, ready) == 40 &&
              offsetof(dsd_pcm_state, work) == dsd_work && offsetof(dsd_pcm_state, pcm) == dsd_work + 4 * P &&
              offsetof(dsd_pcm_state, decimator) == dsd_work + 5 * P &&
              sizeof(dsd_pcm_state) == dsd_work + 5 * P + 2 * sizeof(fir_decimate_instance));
// The exported glue record: six ints, the mute byte, the device, thirteen
// host slots and the probe, the converter state, two ints, the two texts.
constexpr std::size_t glue_device = up(6 * W + 1, P);
constexpr std::size_t glue_dsd = glue_device + 15 * P;
static_assert(offsetof(zuvo_yelto_glue, route) == 3 * W && offsetof(zuvo_yelto_glue, current_volume) == 5 * W &&
              offsetof(zuvo_yelto_glue, mute) == 6 * W && offsetof(zuvo_yelto_glue, device) == glue_device &&
              offsetof(zuvo_yelto_glue, set_volume) == glue_device + P &&
              offsetof(zuvo_yelto_glue, audio_write) == glue_device + 8 * P &&
              offsetof(zuvo_yelto_glue, get_output_device) == glue_device + 13 * P &&
              offsetof(zuvo_yelto_glue, net_type_probe) == glue_device + 14 * P &&
              offsetof(zuvo_yelto_glue, dsd) == glue_dsd &&
              offsetof(zuvo_yelto_glue, conversion_mode) == glue_dsd + sizeof(dsd_pcm_state) &&
              offsetof(zuvo_yelto_glue, unique_id) == glue_dsd + sizeof(dsd_pcm_state) + 2 * W &&
              offsetof(zuvo_yelto_glue, version) == glue_dsd + sizeof(dsd_pcm_state) + 2 * W + 25 &&
              sizeof(zuvo_yelto_glue) == up(glue_dsd + sizeof(dsd_pcm_state) + 2 * W + 36, P));

struct Row {
    const char *record;
    std::size_t size;
    std::size_t box_size;  // the same record on the box
};

#define ROW(T, box) Row{#T, sizeof(T), box}

TEST(RecordLayout, SizesPrintedAndOnTheBoxAsWords) {
    // The box's sizes, written out in bytes: what a script on the box sees.
    const Row rows[] = {
        ROW(input_event32_t, 16),    ROW(mdio_reg_t, 12),          ROW(rgb_led_t, 12),
        ROW(gpio_func_get_t, 12),    ROW(gpio_func_get2_t, 16),    ROW(mq_cmd_t, 28),
        ROW(local_player_ops, 48),   ROW(uac_player_ops, 48),      ROW(btsink_player_ops, 32),
        ROW(dlna_render_ops, 60),    ROW(dlna_player_ops, 68),     ROW(airplay_output_ops, 96),
        ROW(airplay_player_ops, 104), ROW(yelto_host_ops, 76),     ROW(KLOT__VolumeState, 64),
        ROW(KC__Guid, 16),           ROW(KC__LogRecord, 24),       ROW(KC__String, 16),
        ROW(KC__List, 16),           ROW(KC__Dict, 16),            ROW(zuvo_music_t, 32),
        ROW(decoder_info_t, 84),     ROW(media_info_block, 56),    ROW(KLOT__ScriptBuffer, 16),
        ROW(KLOT__StreamFormat, 24), ROW(KLOT__StreamMark, 24),   ROW(KLOT__StreamStats, 72),
        ROW(KLOT__SessionMessage, 16), ROW(KLOT__Script, 20),     ROW(fir_decimate_instance, 16),
        ROW(dsd_pcm_state, 96),      ROW(zuvo_yelto_glue, 228),
    };
    std::printf("pointer %zu bytes, long %zu bytes\n", sizeof(void *), sizeof(long));
    for (const Row &r : rows) {
        std::printf("%-22s %4zu bytes here, %4zu on the box\n", r.record, r.size, r.box_size);
        if (P == 4) {
            EXPECT_EQ(r.size, r.box_size) << r.record;
        }
    }
}

}  // namespace
