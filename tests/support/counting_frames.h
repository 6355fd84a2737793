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

// What the inputs held, frame by frame, against a capture of numbered frames:
// after the silence of the lead-in, every frame must carry the number of the
// frame that many render frames earlier (one offset for the whole run), or
// be silence where capture came late.
struct CaptureInStep {
    size_t leadIn = 0;     // silent frames before the first captured one
    size_t captured = 0;   // frames at the run's offset
    size_t silent = 0;     // silence after the first captured frame
    size_t outOfStep = 0;  // a number at another offset: stale, repeated or moved
    size_t broken = 0;     // neither silence nor a whole numbered frame
    long long offset = 0;  // render frame minus capture number
    long long lowest = -1; // the lowest number seen
};

template <class Frames>
CaptureInStep CheckCaptureInStep(const Frames& frames)
{
    CaptureInStep check;
    bool started = false;
    for (size_t n = 0; n < frames.size(); ++n) {
        const int16_t* frame = &frames[n][0];
        const bool silence = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0;
        if (silence) {
            ++(started ? check.silent : check.leadIn);
            continue;
        }
        const long long m = CaptureNumberOf(frame);
        if (m < 0) {
            ++check.broken;
            continue;
        }
        if (check.lowest < 0 || m < check.lowest)
            check.lowest = m;
        if (!started) {
            started = true;
            check.offset = static_cast<long long>(n) - m;
        }
        ++(static_cast<long long>(n) - m == check.offset ? check.captured : check.outOfStep);
    }
    return check;
}
