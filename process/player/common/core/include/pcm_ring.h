/*
 * pcm_ring.h - the one PCM ring buffer of the player: decoded audio of the
 * local, UPnP, USB and Bluetooth-sink sources waits here for the play
 * thread. Exactly one writer (the track's write slot) and one reader (the
 * play thread); no operation takes a lock. The writer keeps what is
 * buffered within the array (it paces itself); reset runs only while
 * neither side is inside the ring. A writer that waits for the reader to
 * make room sleeps until the reader's take brings the fill below its mark,
 * something it looks at changes (pcm_ring_wake_writer), or its time is up;
 * not in fixed rounds.
 */
#ifndef TQ58_PCM_RING_H
#define TQ58_PCM_RING_H

#define PCM_RING_SIZE 6144000

/* Both totals and offsets 0, the whole array cleared. */
void pcm_ring_reset(void);
/* Appends n bytes (wrapping at the end of the array): n; 0 for a null
 * buffer or a count outside 1..PCM_RING_SIZE. */
int pcm_ring_write(const void *buf, int n);
/* Where the next n bytes would be appended, for a writer that produces
 * them in place: a pointer into the array when they lie in one piece before
 * its end and fit beside what is buffered, else null. Nothing is appended
 * until pcm_ring_write is given that pointer and n (or fewer) bytes; it
 * then only counts them. The reader never sees bytes before they are
 * counted. */
void *pcm_ring_write_space(int n);
/* Takes n bytes only while more than n are buffered: n, else 0. */
int pcm_ring_read(void *dst, int n);
/* Takes what is buffered, up to n bytes, also the very last ones: the
 * count taken. */
int pcm_ring_read_rest(void *dst, int n);
/* The next n bytes where they lie, for a reader that works on them in
 * place: a pointer into the array when more than n bytes are buffered (as
 * pcm_ring_read asks) and they lie in one piece before the array's end,
 * else null. The reader may change them there; they stay buffered, and the
 * writer keeps off them, until pcm_ring_consume. */
void *pcm_ring_claim(int n);
/* Takes n claimed bytes out of the ring. */
void pcm_ring_consume(int n);
/* Bytes buffered. */
int pcm_ring_avail(void);
/* The writer's wait for room: returns 1 as soon as fewer than `mark` bytes
 * are buffered (at once when they are already), 0 after timeout_ms. The
 * reader's takes wake it when they bring the fill below the mark. */
int pcm_ring_wait_below(int mark, int timeout_ms);
/* The same wait, also ended (with 0) by a pcm_ring_wake_writer after the
 * writer read `since` from pcm_ring_wake_count. A writer reads the count
 * before it looks at the flags that decide whether it waits, so that a flag
 * set after that look ends the wait at once. */
unsigned pcm_ring_wake_count(void);
int pcm_ring_wait_room(int mark, int timeout_ms, unsigned since);
/* Ends the writer's wait for room at once: for whoever changes what the
 * writer looks at before it waits (the end of play, a seek, the decoder's
 * state), after the change. */
void pcm_ring_wake_writer(void);
/* Copies n bytes of the array from offset on (wrapping) without taking
 * them. */
void pcm_ring_peek(void *dst, int n, int offset);

#endif
