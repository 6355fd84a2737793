#pragma once
// A host's view of a loopback (outputs cabled to inputs), for the benches:
// every output frame carries its own number (counting_frames.h), so every
// input frame says which output frame it is and how far behind it came. The
// round trip is counted as hosts count it: from the buffer a frame was
// written to, to the buffer position where it comes back.
#include <climits>
#include <cstdint>
#include <map>

#include "counting_frames.h"
#include "host/test_host.h"

struct LoopbackFigures {
    long long first = -1;          // round trip the run began with, frames
    long long last = -1;           // round trip of the last frame that came back
    long long lowest = LLONG_MAX;  // round trip, frames
    long long highest = LLONG_MIN;
    uint64_t checked = 0;   // input frames after the first captured one
    uint64_t captured = 0;  // whole numbered frames
    uint64_t stale = 0;     // older than one already seen
    uint64_t repeated = 0;  // the same as the one before
    uint64_t silent = 0;    // silence after the first captured frame
    uint64_t broken = 0;    // neither silence nor a numbered frame
    std::map<long long, uint64_t> trips;  // round trip -> frames that came back after it
    bool Came() const { return captured > 0; }
    // The round trip of the middle frame that came back.
    long long MedianTrip() const
    {
        uint64_t seen = 0;
        for (const auto& trip : trips)
            if ((seen += trip.second) * 2 >= captured)
                return trip.first;
        return first;
    }
};

// Drives a TestHost with four inputs and four outputs (infos 0..3 inputs,
// 4..7 outputs, as CreateBuffers({0,1,2,3}, {0,1,2,3}, size) makes them).
class LoopbackMeter {
public:
    LoopbackMeter(TestHost& host, long size) : m_host(host), m_size(size)
    {
        host.onSwitch = [this](long index, size_t number) { OnSwitch(index, number); };
    }
    // A new run (before start): the figures, and the host's count of calls
    // that numbers the frames, start again.
    void Reset()
    {
        m_host.ClearSwitches();
        m_figures = LoopbackFigures();
        m_last = -1;
    }
    const LoopbackFigures& Figures() const { return m_figures; }

private:
    void OnSwitch(long index, size_t call)
    {
        auto& infos = m_host.Infos();
        // The call's place in the stream, as hosts take it: from the sample
        // position (a call the driver could not make leaves a gap there),
        // counted from the run's first call.
        size_t number = call;
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        if (m_host.Driver()->getSamplePosition(&position, &stamp) == ASE_OK) {
            const unsigned long long frames =
                (static_cast<unsigned long long>(position.hi) << 32) | position.lo;
            if (frames % static_cast<unsigned long long>(m_size) == 0)
                number = static_cast<size_t>(frames / static_cast<unsigned long long>(m_size));
        }
        if (number >= 2) {
            // The inputs of this call are stream frames from (number - 2) x size.
            const long long first = static_cast<long long>(number - 2) * m_size;
            for (long k = 0; k < m_size; ++k) {
                int16_t frame[4];
                for (int c = 0; c < 4; ++c)
                    frame[c] = static_cast<const int16_t*>(infos[c].buffers[index])[k];
                const bool silence = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0;
                if (m_last < 0 && silence)
                    continue;
                ++m_figures.checked;
                if (silence) {
                    ++m_figures.silent;
                    continue;
                }
                const long long m = CaptureNumberOf(frame);
                if (m < 0) {
                    ++m_figures.broken;
                    continue;
                }
                ++m_figures.captured;
                if (m == m_last)
                    ++m_figures.repeated;
                else if (m < m_last)
                    ++m_figures.stale;
                if (m > m_last)
                    m_last = m;
                // Written at position m mod size of call m / size; read at
                // position k of call number: two halves after the stream frame.
                const long long trip = first + k + 2 * m_size - m;
                if (m_figures.first < 0)
                    m_figures.first = trip;
                m_figures.last = trip;
                ++m_figures.trips[trip];
                m_figures.lowest = trip < m_figures.lowest ? trip : m_figures.lowest;
                m_figures.highest = trip > m_figures.highest ? trip : m_figures.highest;
            }
        }
        for (long k = 0; k < m_size; ++k) {
            int16_t frame[4];
            CountingCapture(static_cast<uint64_t>(number) * static_cast<uint64_t>(m_size) +
                                static_cast<uint64_t>(k),
                            frame);
            for (int c = 0; c < 4; ++c)
                static_cast<int16_t*>(infos[4 + c].buffers[index])[k] = frame[c];
        }
    }

    TestHost& m_host;
    long m_size;
    LoopbackFigures m_figures;
    long long m_last = -1;
};

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// Starts and stops the host's driver `starts` times, each run until enough
// has come back; answers the round trip of each run (-1: nothing came back).
// Within one run the round trip is one figure unless the inputs slipped.
inline std::vector<long long> RoundTripOverStarts(TestHost& host, LoopbackMeter& meter, int starts,
                                                  uint64_t* slips = nullptr)
{
    std::vector<long long> trips;
    for (int run = 0; run < starts; ++run) {
        meter.Reset();
        if (host.Driver()->start() != ASE_OK) {
            trips.push_back(-1);
            continue;
        }
        const ULONGLONG end = GetTickCount64() + 3000;
        while (meter.Figures().captured < 8192 && GetTickCount64() < end)
            Sleep(10);
        host.Driver()->stop();
        const LoopbackFigures& f = meter.Figures();
        trips.push_back(f.Came() ? f.lowest : -1);

        if (slips != nullptr && f.Came() && f.highest != f.lowest)
            ++*slips;
    }
    return trips;
}

// "<what> round trip at S: measured M frames (min..max over N starts), reported R (input I + output O)"
inline void PrintRoundTrip(const char* what, long size, std::vector<long long> trips, long deviceDelay,
                           long input, long output, uint64_t slips)
{
    trips.erase(std::remove(trips.begin(), trips.end(), -1LL), trips.end());
    if (trips.empty()) {
        std::printf("%s round trip at %ld: nothing came back\n", what, size);
        return;
    }
    for (long long& t : trips)
        t -= deviceDelay;
    std::sort(trips.begin(), trips.end());
    std::printf("%s round trip at %ld: measured %lld frames (%lld..%lld over %zu starts), reported %ld "
                "(input %ld + output %ld); the device's own loopback delay of %ld frames subtracted%s\n",
                what, size, trips[trips.size() / 2], trips.front(), trips.back(), trips.size(),
                input + output, input, output, deviceDelay,
                slips != 0 ? " (some runs slipped)" : "");
}

// "capture integrity: F frames checked, 0 stale, 0 repeated, U silence-filled, D dropped":
// stale and repeated from what the host saw, silence-filled and dropped from
// the driver's own counts; silence the host heard besides (the output side
// ran dry, so the loopback carried silence) is shown apart.
inline void PrintIntegrity(const char* what, const LoopbackFigures& f, uint64_t silenceFilled,
                           uint64_t dropped)
{
    const uint64_t heard = f.silent > silenceFilled ? f.silent - silenceFilled : 0;
    std::printf("%s capture integrity: %llu frames checked, %llu stale, %llu repeated, %llu "
                "silence-filled, %llu dropped (%llu broken; %llu more silent frames came through "
                "the loopback)\n",
                what, static_cast<unsigned long long>(f.checked),
                static_cast<unsigned long long>(f.stale), static_cast<unsigned long long>(f.repeated),
                static_cast<unsigned long long>(silenceFilled),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(f.broken),
                static_cast<unsigned long long>(heard));
}
