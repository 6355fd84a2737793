#pragma once
// Whole-sample access to a capture ring that one thread writes while another
// reads it without comparing positions (the WASAPI back end): a frame read
// while it is overwritten may mix older and newer samples, but no sample is
// ever torn. Relaxed: the positions carry no order between the two threads.
#include <atomic>
#include <cstdint>

static_assert(sizeof(std::atomic<int16_t>) == sizeof(int16_t) &&
                  alignof(std::atomic<int16_t>) == alignof(int16_t),
              "a ring sample and its atomic view must share one layout");
static_assert(std::atomic<int16_t>::is_always_lock_free, "16-bit atomics must be plain moves");

inline int16_t LoadRingSample(const int16_t* sample)
{
    return reinterpret_cast<const std::atomic<int16_t>*>(sample)->load(std::memory_order_relaxed);
}

inline void StoreRingSample(int16_t* sample, int16_t value)
{
    reinterpret_cast<std::atomic<int16_t>*>(sample)->store(value, std::memory_order_relaxed);
}
