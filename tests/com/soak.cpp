// A long run of audio on the simulated device's fast clock, through the
// driver as the class factory makes it, for each back end: the outputs cabled
// to the inputs, every output frame numbered (counting_frames.h), every input
// frame checked against the number it must carry, the process's handles and
// private bytes sampled every hour of audio.
//
//   soak [hours] [ks|wasapi|both] [minutes]
// hours of audio per back end (24 by default), and the wall-time cap per
// back end (15 minutes): a run the cap ends says how far it came. Prints
// "soak: H hours of audio, F frames checked, L lost, R repeated, handles A
// -> B, memory A -> B KB" per back end; exits 1 when a frame was lost or
// repeated, the host was asked to reset, handles grew or memory grew by more
// than kMemorySlackKB.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/driver_object.h"
#include "counting_frames.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/factory_driver.h"
#include "host/process_figures.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

// The largest buffers either back end takes: the fewest host calls per hour.
constexpr long kBufferSize = 1024;
constexpr ULONG kDeviceDelay = 37;
constexpr uint64_t kFramesPerHour = 44100ull * 3600;
// The numbers a frame carries: 30 bits, so they wrap every 6.8 hours of audio.
constexpr uint64_t kNumberMask = (1ull << 30) - 1;
// What private memory may move by between two samples without a leak: the
// platform's own threads come and go (each commits a 1 MB stack under Wine),
// while a leak of one block per packet or per switch is megabytes an hour.
constexpr SIZE_T kMemorySlackKB = 2048;
// On the fast clock the device's time is not wall time, while the driver
// lines its two streams up at start by the time between their first
// requests: the first seconds of audio may settle by a few frames (silence,
// then as many dropped), and the capture queue takes up to six windows after
// the lead-in to agree on its usual backlog and make up a shortfall (seen:
// corrections up to 49,762 frames in, on two loaded CPUs). Shown, not judged
// here: the start's alignment is checked on the real-time clock (the loopback
// test). Everything after it must be exact.
constexpr uint64_t kSettleFrames = 2 * 44100;

// What the host's callbacks see. One soak at a time: the callbacks are plain
// functions, as a host's are.
struct Soak {
    ASIOBufferInfo infos[8] = {};
    std::atomic<uint64_t> switches{0};
    // The input side's check, on the driver's thread.
    bool started = false;    // the first numbered frame has come
    uint64_t expected = 0;   // the number the next input frame must carry
    uint64_t checked = 0;    // input frames from the first numbered one on
    uint64_t lost = 0;       // numbers that never came (silence in their place, or skipped)
    uint64_t repeated = 0;   // numbers that came again, or out of turn
    uint64_t broken = 0;     // neither silence nor a whole numbered frame
    uint64_t firstFault = UINT64_MAX, lastFault = 0;  // where (frames checked) the first and last went wrong
    uint64_t settled = 0;    // lost or repeated within the first kSettleFrames checked
    std::atomic<uint64_t> checkedSoFar{0};
    std::atomic<int> resets{0};
};
Soak* g_soak = nullptr;

void OnBufferSwitch(long index, ASIOBool)
{
    Soak& s = *g_soak;
    const uint64_t n = s.switches.load(std::memory_order_relaxed);
    if (index != 0 && index != 1)
        return;
    // Faults of the settling second are moved to their own count at its end.
    if (s.checked < kSettleFrames && s.checked + static_cast<uint64_t>(kBufferSize) >= kSettleFrames) {
        s.settled = s.lost + s.repeated;
        s.lost = s.repeated = 0;
        s.firstFault = UINT64_MAX;
        s.lastFault = 0;
    }
    for (long k = 0; k < kBufferSize; ++k) {
        int16_t frame[4];
        for (int c = 0; c < 4; ++c)
            frame[c] = static_cast<const int16_t*>(s.infos[c].buffers[index])[k];
        const bool silence = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0;
        if (!s.started && silence)
            continue;  // the lead-in
        if (silence) {
            ++s.checked;
            ++s.lost;
            s.firstFault = s.firstFault == UINT64_MAX ? s.checked : s.firstFault;
            s.lastFault = s.checked;
            s.expected = (s.expected + 1) & kNumberMask;
            continue;
        }
        const long long m = CaptureNumberOf(frame);
        ++s.checked;
        if (m < 0) {
            ++s.broken;
            continue;
        }
        const uint64_t number = static_cast<uint64_t>(m);
        if (!s.started) {
            s.started = true;
        } else if (number != s.expected) {
            // How far ahead of the expected number it is, modulo the numbers.
            const uint64_t ahead = (number - s.expected) & kNumberMask;
            if (ahead < (kNumberMask + 1) / 2)
                s.lost += ahead;
            else
                ++s.repeated;
            s.firstFault = s.firstFault == UINT64_MAX ? s.checked : s.firstFault;
            s.lastFault = s.checked;
        }
        s.expected = (number + 1) & kNumberMask;
    }
    for (long k = 0; k < kBufferSize; ++k) {
        int16_t frame[4];
        CountingCapture(n * static_cast<uint64_t>(kBufferSize) + static_cast<uint64_t>(k), frame);
        for (int c = 0; c < 4; ++c)
            static_cast<int16_t*>(s.infos[4 + c].buffers[index])[k] = frame[c];
    }
    s.checkedSoFar.store(s.checked, std::memory_order_relaxed);
    s.switches.store(n + 1, std::memory_order_release);
}

long OnAsioMessage(long selector, long value, void*, double*)
{
    if (selector == kAsioSelectorSupported)
        return value == kAsioResetRequest ? 1 : 0;
    if (selector == kAsioResetRequest)
        g_soak->resets.fetch_add(1);
    return 0;
}

void OnRateChange(ASIOSampleRate) {}

struct Figures {
    double hours = 0;
    uint64_t checked = 0, lost = 0, repeated = 0, broken = 0;
    uint64_t firstFault = UINT64_MAX, lastFault = 0;
    uint64_t settled = 0;
    DWORD handles0 = 0, handles1 = 0;
    SIZE_T memory0 = 0, memory1 = 0;
    int resets = 0;
    double wallSeconds = 0;
    bool capped = false;
    bool started = false;
    CCaptureQueue::Counts queue;
    // The device's side: moves its fast clock made without a stream that had
    // not answered for a second, render frames it starved, capture frames it
    // lost after the streams' first requests.
    uint64_t unansweredMoves = 0, starved = 0, deviceLost = 0;
};

Figures RunSoak(bool ks, double hours, double capMinutes)
{
    Figures f;
    std::unique_ptr<devsim::KsDeviceSim> ksSim;
    std::unique_ptr<devsim::WasapiDeviceSim> wasapiSim;
    if (ks) {
        ksSim = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), devsim::Clock::Fast);
        ksSim->SetRecording(false);
        ksSim->SetLoopback(kDeviceDelay);
    } else {
        wasapiSim = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints(), devsim::Clock::Fast);
        wasapiSim->SetRecording(false);
        wasapiSim->SetLoopback(kDeviceDelay);
    }
    Soak soak;
    g_soak = &soak;
    IASIO* driver = CreateThroughFactory();
    if (driver == nullptr)
        return f;
    for (int c = 0; c < 4; ++c) {
        soak.infos[c] = ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}};
        soak.infos[4 + c] = ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}};
    }
    ASIOCallbacks callbacks = {OnBufferSwitch, OnRateChange, OnAsioMessage, nullptr};
    const uint64_t target = static_cast<uint64_t>(hours * static_cast<double>(kFramesPerHour));
    if (driver->init(nullptr) == ASIOTrue &&
        driver->createBuffers(soak.infos, 8, kBufferSize, &callbacks) == ASE_OK &&
        driver->start() == ASE_OK) {
        f.started = true;
        const ULONGLONG began = GetTickCount64();
        const ULONGLONG cap = began + static_cast<ULONGLONG>(capMinutes * 60000.0);
        uint64_t nextSample = 0;  // in frames: every hour of audio, from the first switch on
        for (;;) {
            const uint64_t frames = soak.switches.load(std::memory_order_acquire) * kBufferSize;
            if (frames >= nextSample && frames > 0) {
                const DWORD handles = OpenHandles();
                const SIZE_T memory = PrivateBytesNow();
                if (nextSample == 0) {
                    f.handles0 = handles;
                    f.memory0 = memory;
                }
                f.handles1 = handles;
                f.memory1 = memory;
                nextSample += kFramesPerHour;
            }
            if (frames >= target)
                break;
            if (GetTickCount64() >= cap) {
                f.capped = true;
                break;
            }
            Sleep(20);
        }
        driver->stop();
        f.queue = static_cast<CGrenlowDriver*>(driver)->CaptureQueue().Stats();
        if (ksSim != nullptr) {
            f.unansweredMoves = ksSim->UnansweredMoves();
            f.starved = ksSim->Stats(devsim::HolbrixPath(), devsim::kHolbrixRenderPin).starvedFrames;
            f.deviceLost = ksSim->Stats(devsim::HolbrixPath(), devsim::kHolbrixCapturePin).lostMidStream;
        } else {
            f.unansweredMoves = wasapiSim->UnansweredMoves();
            const auto render = wasapiSim->Stats(eRender);
            f.starved = render.starvedFrames + render.lateFrames;
            f.deviceLost = wasapiSim->Stats(eCapture).lostFrames;
        }
        f.wallSeconds = static_cast<double>(GetTickCount64() - began) / 1000.0;
        // The last sample, with the stream ended (as at every hour, running).
        f.handles1 = OpenHandles();
        f.memory1 = PrivateBytesNow();
        driver->disposeBuffers();
    }
    driver->Release();
    if (ks)
        ReleaseKsDevice();
    f.hours = static_cast<double>(soak.switches.load() * kBufferSize) / static_cast<double>(kFramesPerHour);
    f.checked = soak.checked;
    f.lost = soak.lost;
    f.repeated = soak.repeated;
    f.broken = soak.broken;
    f.firstFault = soak.firstFault;
    f.lastFault = soak.lastFault;
    f.settled = soak.settled;
    f.resets = soak.resets.load();
    g_soak = nullptr;
    return f;
}

void Write(const wchar_t* key, int value)
{
    WritePrivateProfileStringW(L"Config", key, std::to_wstring(value).c_str(), g_pSetting->Path().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const double hours = argc > 1 ? std::atof(argv[1]) : 24.0;
    const char* which = argc > 2 ? argv[2] : "both";
    const double capMinutes = argc > 3 ? std::atof(argv[3]) : 15.0;
    testenv::TempFolder folder;
    CLog log;
    log.Open(folder.File(L"driver.log").c_str());
    g_pLog = &log;
    g_pSetting->SetPath(folder.File(L"settings.ini"));
    CoInitialize(nullptr);
    bool failed = false;
    for (bool ks : {true, false}) {
        if (std::strcmp(which, "both") != 0 && std::strcmp(which, ks ? "ks" : "wasapi") != 0)
            continue;
        Write(L"APIMode", ks ? 0 : 1);
        Write(L"WASAPIMode", 1);
        const Figures f = RunSoak(ks, hours, capMinutes);
        const char* name = ks ? "Kernel Streaming" : "WASAPI exclusive";
        std::printf("soak: %.2f hours of audio, %llu frames checked, %llu lost, %llu repeated, handles %lu -> %lu, "
                    "memory %zu -> %zu KB (%s, %ld-frame buffers, %.0f s of wall time%s)\n",
                    f.hours, static_cast<unsigned long long>(f.checked), static_cast<unsigned long long>(f.lost),
                    static_cast<unsigned long long>(f.repeated), static_cast<unsigned long>(f.handles0),
                    static_cast<unsigned long>(f.handles1), static_cast<size_t>(f.memory0 / 1024),
                    static_cast<size_t>(f.memory1 / 1024), name, kBufferSize, f.wallSeconds,
                    f.capped ? "; the wall-time cap ended it short of the hours asked for" : "");
        std::printf("(%s: %llu broken frames, %d reset requests, %llu frames lost or repeated while the "
                    "start settled; the capture queue: %llu silence-filled, "
                    "%llu dropped, %llu corrections; %.0f frames a second)\n",
                    name, static_cast<unsigned long long>(f.broken), f.resets,
                    static_cast<unsigned long long>(f.settled),
                    static_cast<unsigned long long>(f.queue.silenceFilled),
                    static_cast<unsigned long long>(f.queue.dropped),
                    static_cast<unsigned long long>(f.queue.corrections),
                    f.wallSeconds > 0 ? f.hours * static_cast<double>(kFramesPerHour) / f.wallSeconds : 0.0);
        std::printf("(%s: the device moved on %llu times without a stream that had not answered for a "
                    "second; %llu render frames starved or late, %llu capture frames lost)\n",
                    name, static_cast<unsigned long long>(f.unansweredMoves),
                    static_cast<unsigned long long>(f.starved), static_cast<unsigned long long>(f.deviceLost));
        if (f.firstFault != UINT64_MAX)
            std::printf("(%s: frames went wrong from input frame %llu to %llu)\n", name,
                        static_cast<unsigned long long>(f.firstFault),
                        static_cast<unsigned long long>(f.lastFault));
        const bool flat = f.handles1 <= f.handles0 && f.memory1 <= f.memory0 + kMemorySlackKB * 1024;
        if (!f.started || f.checked == 0 || f.lost != 0 || f.repeated != 0 || f.broken != 0 || f.resets != 0 ||
            !flat) {
            std::printf("(%s: FAILED%s)\n", name, f.started ? "" : ": the stream did not start");
            failed = true;
        }
        std::fflush(stdout);
    }
    CoUninitialize();
    g_pLog = nullptr;
    return failed ? 1 : 0;
}
