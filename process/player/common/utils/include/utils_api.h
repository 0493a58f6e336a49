/*
 * utils_api.h - the player daemon's small services for the control server:
 * the free-memory reading and the page-cache drop that a local track start
 * may make when memory runs short while nothing plays.
 */
#ifndef TQ58_UTILS_API_H
#define TQ58_UTILS_API_H

/* Below this much free memory (MB) a start drops the page caches. */
#define MEM_FREE_LOW_MB 8.0
/* The mode of check_memory_drop_cache that never drops. */
#define MEM_CHECK_NO_DROP 6

/* MemFree of /proc/meminfo in kB; -1 when no line gives it or the file
 * cannot be read. */
long get_mem_free_kb(void);
/* Drops the page caches when free memory is below MEM_FREE_LOW_MB, mode is
 * not MEM_CHECK_NO_DROP and the player is stopped; an unknown reading
 * drops nothing. Play control passes 0. */
void check_memory_drop_cache(int mode);

#endif
