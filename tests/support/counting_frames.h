#pragma once
// Captured frames that carry their own number: each of the four channels
// holds a different view of it, so that a frame that was torn, mixed from two
// or moved to other channels names no number at all.
#include <cstdint>

// Frame number m as four samples.
inline void CountingCapture(uint64_t m, int16_t samples[4])
{
    const uint16_t low = static_cast<uint16_t>(m);
    const uint16_t high = static_cast<uint16_t>(m >> 16);
    samples[0] = static_cast<int16_t>(low);
    samples[1] = static_cast<int16_t>((high & 0x3FFF) | 0x4000);
    samples[2] = static_cast<int16_t>(~low);
    samples[3] = static_cast<int16_t>(low ^ 0x2C5A);
}

// The number a frame names, or -1 when it is silence, torn or mixed.
inline long long CaptureNumberOf(const int16_t frame[4])
{
    const uint16_t low = static_cast<uint16_t>(frame[0]);
    const uint16_t high = static_cast<uint16_t>(frame[1]);
    if ((high & 0xC000) != 0x4000 || static_cast<uint16_t>(frame[2]) != static_cast<uint16_t>(~low) ||
        static_cast<uint16_t>(frame[3]) != (low ^ 0x2C5A))
        return -1;
    return (static_cast<long long>(high & 0x3FFF) << 16) | low;
}
