#pragma once
// The sample position and system time of the buffer half last handed to the
// host, published by the thread that calls the host and read by any host
// thread (getSamplePosition) without a lock.
#include <windows.h>

#include <atomic>
#include <cstdint>

class CHostClock {
public:
    struct Reading {
        uint64_t samplePosition;  // frames since start
        uint64_t systemTimeNs;    // when the half was handed over
    };

    CHostClock();

    // How the multimedia timer is read: timeGetTime, or in tests a timer
    // whose base is not the counter's, as on Windows. Set while no clock runs.
    using MultimediaTimer = DWORD(WINAPI*)();
    static void UseTimer(MultimediaTimer timer);

    // Before the streams of a run: nothing handed yet, the next half is at 0,
    // and the time base is set again (see NowNs). Only while no thread
    // publishes; it may wait up to one tick of the multimedia timer.
    void Reset();

    // The half handed now, bufferSize frames after the one before it: publishes
    // and answers it. Only on the one thread that calls the host; no lock, no
    // allocation.
    Reading Advance(long bufferSize);
    // The half handed now is the one completed at samplePosition, at
    // systemTimeNs (NowNs then): publishes and answers it. Same thread rule.
    Reading PublishAt(uint64_t samplePosition, uint64_t systemTimeNs);

    // The last published pair, whole; false when none was published since
    // Reset, or the writer kept it busy for every try.
    bool Read(Reading& reading) const;

    // Now, in nanoseconds on the multimedia timer's base (timeGetTime's
    // milliseconds): hosts compare the stamps with their own timeGetTime. The
    // performance counter gives the finer grain; it is set onto that base
    // at an edge of timeGetTime's tick at every Reset, so the two cannot
    // drift apart over more than one run.
    uint64_t NowNs() const;

    // A 64-bit count in the hi/lo halves of ASIOSamples and ASIOTimeStamp.
    template <class HiLo>
    static HiLo Split(uint64_t value)
    {
        return HiLo{static_cast<unsigned long>(value >> 32),
                    static_cast<unsigned long>(value & 0xFFFFFFFFu)};
    }

private:
    void Publish(bool valid, uint64_t samplePosition, uint64_t systemTimeNs);
    void SetTimeBase(bool atEdge);
    uint64_t TicksToNs(uint64_t ticks) const;

    // A host thread that finds the writer busy this often gives up.
    static constexpr int kReadTries = 100;

    uint64_t m_ticksPerSecond;
    // The counter's reading at a timeGetTime edge, and that edge in ns.
    uint64_t m_baseTicks = 0;
    uint64_t m_baseNs = 0;
    uint64_t m_nextPosition = 0;  // the publishing thread's own

    // The sequence is odd while a pair is being written; a reader keeps what
    // it read only when the sequence was even and unchanged around it. The
    // fields are atomics so that a read that races a write is no data race:
    // it is merely thrown away.
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<bool> m_valid{false};
    std::atomic<uint64_t> m_samplePosition{0};
    std::atomic<uint64_t> m_systemTimeNs{0};
};
