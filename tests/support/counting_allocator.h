/*
 * counting_allocator.h - an endpoint allocator object for tests that counts
 * what passes through it and can be told to fail: after a number of
 * successful allocations, or for every block of at least a given size.
 */
#ifndef TQ58_TESTS_COUNTING_ALLOCATOR_H
#define TQ58_TESTS_COUNTING_ALLOCATOR_H

#include <stdlib.h>

#include <atomic>
#include <cstddef>

#include "kc_alloc.h"

namespace counting_allocator {

inline std::atomic<long> allocs{0};
inline std::atomic<long> frees{0};
/* Successful allocations still allowed; negative: no limit. */
inline std::atomic<long> budget{-1};
/* Blocks of this size or more are refused; 0: none. */
inline std::atomic<size_t> refuse_from{0};

inline void *alloc(size_t size)
{
    size_t limit = refuse_from.load();
    if (limit && size >= limit)
        return nullptr;
    long left = budget.load();
    while (left >= 0) {
        if (left == 0)
            return nullptr;
        if (budget.compare_exchange_weak(left, left - 1))
            break;
    }
    void *block = malloc(size);
    if (block)
        allocs++;
    return block;
}

inline void release(void *block)
{
    if (block) {
        frees++;
        free(block);
    }
}

inline const KC__Allocator object = {alloc, release};

inline void reset()
{
    allocs = 0;
    frees = 0;
    budget = -1;
    refuse_from = 0;
}

inline long live()
{
    return allocs.load() - frees.load();
}

} // namespace counting_allocator

#endif
