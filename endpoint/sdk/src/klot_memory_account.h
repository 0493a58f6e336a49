/*
 * klot_memory_account.h - one script's memory against its cap. The
 * interpreter's allocation function and the rings of the script's streams
 * charge the same account, so that the two together stay within the cap
 * the session was given (in a script host, the cap its address space is
 * sized for).
 *
 * A charge that would take the account past its cap is refused and
 * counted; nothing is charged then. Charges and releases may come from
 * any thread (a stream's reader gives its packets back on its own). The
 * account goes with its last holder: the session, and each stream charged
 * to it (a stream may outlive its interpreter in an output's hands).
 */
#ifndef KLOT_MEMORY_ACCOUNT_H
#define KLOT_MEMORY_ACCOUNT_H

#include <stddef.h>

#include <atomic>
#include <new>

namespace klot {

/* Where a session's interpreter keeps its account (a light pointer in the
 * registry; absent in an interpreter of no session, whose streams are
 * charged nowhere). */
constexpr char k_memory_account_key[] = "klot_memory_account";

class MemoryAccount {
public:
    /* A new account with one holder, or null when there is no memory. */
    static MemoryAccount *make(size_t cap) { return new (std::nothrow) MemoryAccount(cap); }

    void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
    void drop()
    {
        if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    /* True when the bytes fit under the cap (they are charged then). */
    bool charge(size_t bytes)
    {
        size_t used = used_.load(std::memory_order_relaxed);
        for (;;) {
            const size_t cap = cap_.load(std::memory_order_relaxed);
            if (bytes > cap || used > cap - bytes) {
                refusals_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed))
                return true;
        }
    }
    void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t cap() const { return cap_.load(std::memory_order_relaxed); }
    /* (the clean-up of an interpreter whose set-up failed is not the
     * script's: it gets what it needs) */
    void set_cap(size_t cap) { cap_.store(cap, std::memory_order_relaxed); }
    /* The charges refused so far: a caller that sees it change across a
     * call knows the cap, not the system, refused that call its memory. */
    unsigned long refusals() const { return refusals_.load(std::memory_order_relaxed); }

private:
    explicit MemoryAccount(size_t cap) : cap_(cap) {}
    ~MemoryAccount() = default;

    std::atomic<size_t> used_{0};
    std::atomic<size_t> cap_;
    std::atomic<unsigned long> refusals_{0};
    std::atomic<int> holders_{1};
};

} // namespace klot

#endif
