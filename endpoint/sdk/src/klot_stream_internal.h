/*
 * klot_stream_internal.h - what the script host needs of a stream beyond
 * the public calls: a tap that takes the stream's writes and clears instead
 * of its ring (the audio then lives where the output reads it), the
 * format check the daemon applies to formats a host names, the memory
 * bound of the daemon's copy of a host's stream, and a script's stream
 * charged to the script's memory account.
 */
#ifndef KLOT_STREAM_INTERNAL_H
#define KLOT_STREAM_INTERNAL_H

#include <stdint.h>

#include "klot_stream.h"

namespace klot {

class MemoryAccount;

/* KLOT__stream_new with every block the stream holds (itself, its
 * packets, its pools, its marks) charged to the account (null: none),
 * which it holds until it goes. A block the account refuses is not made
 * (after the stream's pools have given theirs back): the call that
 * wanted it fails with status 2, as when memory runs out. */
int stream_new_charged(const KC__Allocator *allocator, MemoryAccount *account, KLOT__Log *log,
                       const KLOT__StreamFormat *format, int64_t capacity_samples,
                       KLOT__Stream **out_stream);

enum StreamTapOp { k_tap_write = 1, k_tap_clear = 2, k_tap_gone = 3 };

/* Called on the writer's thread, in the order of the writes; a write's
 * data is whole frames of the stream's format (a channel-mapped write
 * arrives widened to all channels). */
typedef void (*StreamTap)(void *user, int op, int64_t position, double a, double b,
                          const void *data, int32_t samples);

/* Hands the packets queued so far to the tap, in order, and every later
 * write, clear and the stream's end; the stream keeps no audio of its own
 * after this (its write counts go on). Set once. */
void stream_set_tap(KLOT__Stream *stream, StreamTap tap, void *user);

/* The read side of a tapped stream as the reader sees it (reads, samples
 * out, dropouts, overruns, fill): the stream's stats answer with these
 * and its own write counts and capacity. Ignored while not tapped. */
void stream_set_tapped_figures(KLOT__Stream *stream, const KLOT__StreamStats &figures);

/* A format a stream can carry. */
bool stream_format_valid(const KLOT__StreamFormat *format);

/* The most memory a stream of the format and capacity holds once
 * stream_bound_memory has bounded it: its queued packets counted at what
 * each costs (samples, record, index node), its pooled buffers and
 * records. */
int64_t stream_memory_bound(const KLOT__StreamFormat *format, int64_t capacity);

/* Bounds what the stream holds to stream_memory_bound: a write past it
 * drops the oldest packets as an overrun does, except a small packet
 * (under 4 packets' overhead in bytes), which is refused (status 2,
 * counted as an overrun) so that a flood of tiny writes cannot push out
 * what is queued. For the daemon's copies of hosted streams, whose
 * writer is not trusted. */
void stream_bound_memory(KLOT__Stream *stream);

/* What one queued packet costs beyond its samples' bytes. */
int64_t stream_packet_overhead();

} // namespace klot

#endif
