// Prints what the frame exchange costs per 512-frame buffer with four inputs
// and four outputs, moved in device packets of 44 or 45 frames (and one frame
// at a time), beside a bare interleave/deinterleave of the same bytes.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/guids.h"
#include "ks_backend/ks_streaming.h"
#include "test_backend.h"

namespace {

constexpr long kFrames = 512;
constexpr int kChannels = 4;
constexpr int kRounds = 31;
constexpr int kBuffersPerRound = 2000;

void NoHost(long, ASIOBool) {}

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

template <typename Body>
double MedianNsPerBuffer(Body body)
{
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const double start = Now();
        for (int b = 0; b < kBuffersPerRound; ++b)
            body();
        rounds.push_back((Now() - start) / kBuffersPerRound);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

volatile int16_t g_sink;

}  // namespace

int main()
{
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    driver->NonDelegatingAddRef();
    ASIOBufferInfo infos[2 * kChannels];
    for (int c = 0; c < kChannels; ++c) {
        infos[c] = ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}};
        infos[kChannels + c] = ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}};
    }
    ASIOCallbacks callbacks = {NoHost, nullptr, nullptr, nullptr};
    if (driver->createBuffers(infos, 2 * kChannels, kFrames, &callbacks) != ASE_OK) {
        std::printf("createBuffers failed\n");
        return 1;
    }

    std::vector<int16_t> device(kFrames * kChannels);
    std::vector<int16_t> captured(kFrames * kChannels);
    for (size_t i = 0; i < captured.size(); ++i)
        captured[i] = static_cast<int16_t>(i * 7);

    // As a device transfer comes: 1 ms packets of 44 or 45 frames (441 frames
    // in ten), each exchanged whole, over the same 512 frames per buffer.
    long packet = 0;
    const double exchange = MedianNsPerBuffer([&] {
        long left = kFrames;
        while (left > 0) {
            long count = (packet++ % 10) == 9 ? 45 : 44;
            count = count < left ? count : left;
            const long at = (kFrames - left) * kChannels;
            driver->ExchangeFrames(device.data() + at, count, captured.data() + at, count);
            left -= count;
        }
        g_sink = device[5];
    });
    const double frameByFrame = MedianNsPerBuffer([&] {
        int16_t* frame = device.data();
        const int16_t* capture = captured.data();
        for (long f = 0; f < kFrames; ++f, frame += kChannels, capture += kChannels)
            driver->ExchangeFrame(frame, capture);
        g_sink = device[5];
    });

    // The same bytes moved by the plainest loop: no tables, no host call.
    int16_t* outputs[kChannels];
    int16_t* inputs[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        inputs[c] = static_cast<int16_t*>(infos[c].buffers[0]);
        outputs[c] = static_cast<int16_t*>(infos[kChannels + c].buffers[0]);
    }
    long position = 0;
    const double bare = MedianNsPerBuffer([&] {
        int16_t* frame = device.data();
        const int16_t* capture = captured.data();
        for (long f = 0; f < kFrames; ++f, frame += kChannels, capture += kChannels) {
            for (int c = 0; c < kChannels; ++c) {
                frame[c] = outputs[c][position];
                inputs[c][position] = capture[c];
            }
            position = position + 1 == 2 * kFrames ? 0 : position + 1;
        }
        g_sink = device[5];
    });

    // The Kernel Streaming render packet fill, its captured frames coming
    // through the capture queue as the capture thread appends them.
    driver->CaptureQueue().Reserve(kKsCaptureQueueFrames);
    driver->CaptureQueue().BeginRun(0, kKsCaptureQueueFrames);
    int cadence = 0;
    const double ksFill = MedianNsPerBuffer([&] {
        long left = kFrames;
        while (left > 0) {
            const DWORD bytes = KsPacketBytes(cadence);
            cadence = (cadence + 1) % 10;
            const long at = (kFrames - left) * kChannels;
            AppendCapturePacket(driver, bytes, captured.data() + at % (kFrames * kChannels - 180));
            left -= FillRenderPacket(bytes, driver, device.data() + at % (kFrames * kChannels - 180));
        }
        g_sink = device[5];
    });

    driver->NonDelegatingRelease();
    std::printf("buffers per round %d, rounds %d (median shown)\n", kBuffersPerRound, kRounds);
    std::printf("one frame at a time: %.0f ns per 512-frame buffer, ratio %.2f\n", frameByFrame,
                frameByFrame / bare);
    std::printf("ks packet fill with capture queue: %.0f ns per 512-frame buffer, ratio %.2f\n",
                ksFill, ksFill / bare);
    std::printf("frame exchange: %.0f ns per 512-frame buffer, bare copy: %.0f ns, ratio %.2f\n",
                exchange, bare, exchange / bare);
    return 0;
}
