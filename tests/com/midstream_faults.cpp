// Faults mid-stream, on both back ends, through the driver as the class
// factory makes it, on the simulated device's real-time clock. Each run
// (seeded) picks a back end, a fault and a moment: before the first packet,
// during start, mid-stream or during stop. After it, stop must return within
// its bound with no thread left, the host must have been asked to reset
// exactly once where the stream was lost, the log must say what happened,
// nothing may come back into memory the driver let go, and a host's reset
// (a new object's init, createBuffers, start) must stream again once the
// device is back.
//
//   midstream_faults [runs] [seed] [first]   (first: the number of the first run, to
//   repeat one that failed)
// prints "faults mid-stream: N runs, B stops over the bound, T threads left,
// M reset requests missed" and a line per failed run; exits 1 on any failure.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/driver_object.h"
#include "driver_inspector.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/factory_driver.h"
#include "host/loopback_bench.h"
#include "host/process_counts.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

// What stop may take with every fault: two pins' state requests, each
// awaited and then cancelled (1.25 s apiece), and the threads' own drain of
// requests the device keeps (2 s, in parallel).
constexpr double kStopBoundMs = 5000;
constexpr DWORD kWatchdogMs = 10000;  // only a run that hangs reaches it
constexpr long kBufferSize = 256;
constexpr ULONG kDeviceDelay = 37;
const wchar_t kRenderEndpoint[] = L"holbrix-out";
const wchar_t kCaptureEndpoint[] = L"holbrix-in";

enum class Fault {
    Unplug,          // KS: the device leaves
    FailRequests,    // KS: every stream request fails at once
    KeepRequests,    // KS: stream requests are taken and never given back
    KeepStates,      // KS: state requests are taken and never given back
    Invalidate,      // WASAPI: both endpoints go (AUDCLNT_E_DEVICE_INVALIDATED)
    FailRender,      // WASAPI: the render GetBuffer fails
    FailCapture,     // WASAPI: the capture GetBuffer fails
};
const char* Name(Fault f)
{
    static const char* const names[] = {"unplug", "failing requests", "requests kept", "state requests kept",
                                        "endpoints invalidated", "render GetBuffer fails",
                                        "capture GetBuffer fails"};
    return names[static_cast<int>(f)];
}
// The stream is lost when the fault hits while it runs (a kept state
// request only holds the next state change).
bool LosesStream(Fault f) { return f != Fault::KeepStates; }

enum class Moment { BeforeFirstPacket, DuringStart, MidStream, DuringStop };
const char* Name(Moment m)
{
    static const char* const names[] = {"before the first packet", "during start", "mid-stream",
                                        "during stop"};
    return names[static_cast<int>(m)];
}

// The simulated devices of one run, and the fault applied and taken back.
class Devices {
public:
    explicit Devices(bool ks)
    {
        if (ks) {
            m_ks = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), devsim::Clock::RealTime);
            m_ks->SetLoopback(kDeviceDelay);
        } else {
            m_wasapi = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints(),
                                                                 devsim::Clock::RealTime);
            m_wasapi->SetLoopback(kDeviceDelay);
        }
    }
    void Apply(Fault f)
    {
        switch (f) {
        case Fault::Unplug: m_ks->Unplug(devsim::HolbrixPath()); break;
        case Fault::FailRequests: m_ks->FailStreamRequests(1 << 30, ERROR_GEN_FAILURE); break;
        case Fault::KeepRequests: m_ks->HoldStreamRequests(true); break;
        case Fault::KeepStates: m_ks->HoldStateChanges(true); break;
        case Fault::Invalidate:
            m_wasapi->RemoveEndpoint(kRenderEndpoint);
            m_wasapi->RemoveEndpoint(kCaptureEndpoint);
            break;
        case Fault::FailRender: m_wasapi->FailGetBuffer(eRender, 1 << 30, AUDCLNT_E_BUFFER_ERROR); break;
        case Fault::FailCapture: m_wasapi->FailGetBuffer(eCapture, 1 << 30, E_FAIL); break;
        }
    }
    void Mend(Fault f)
    {
        switch (f) {
        case Fault::Unplug: m_ks->Replug(devsim::HolbrixPath()); break;
        case Fault::FailRequests: m_ks->FailStreamRequests(0, 0); break;
        case Fault::KeepRequests: m_ks->HoldStreamRequests(false); break;
        case Fault::KeepStates: m_ks->HoldStateChanges(false); break;
        case Fault::Invalidate:
            m_wasapi->RestoreEndpoint(kRenderEndpoint);
            m_wasapi->RestoreEndpoint(kCaptureEndpoint);
            break;
        case Fault::FailRender: m_wasapi->FailGetBuffer(eRender, 0, S_OK); break;
        case Fault::FailCapture: m_wasapi->FailGetBuffer(eCapture, 0, S_OK); break;
        }
    }
    // State requests the device kept (a fault that came after the last of
    // them keeps none).
    size_t KeptStates() const { return m_ks != nullptr ? m_ks->HeldStateChanges() : 0; }
    int FreedCompletions() const { return m_ks != nullptr ? m_ks->CompletionsIntoFreedMemory() : 0; }
    int LiveObjects() const { return m_wasapi != nullptr ? m_wasapi->LiveObjects() : 0; }

private:
    std::unique_ptr<devsim::KsDeviceSim> m_ks;
    std::unique_ptr<devsim::WasapiDeviceSim> m_wasapi;
};

double NowMs()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Applies the fault on a thread of its own after a short spin, so that it
// lands inside the host call made meanwhile.
struct LateFault {
    Devices* devices;
    Fault fault;
    DWORD spinMicroseconds;
    static DWORD WINAPI Run(void* context)
    {
        auto* self = static_cast<LateFault*>(context);
        const double until = NowMs() + self->spinMicroseconds / 1000.0;
        while (NowMs() < until)
            YieldProcessor();
        self->devices->Apply(self->fault);
        return 0;
    }
};

struct RunFigures {
    bool failed = false;
    bool overBound = false;
    int threadsLeft = 0;
    bool resetMissed = false;
    double stopMs = 0;
    std::string why;
    void Fail(const std::string& text)
    {
        failed = true;
        why += (why.empty() ? "" : "; ") + text;
    }
};

class FaultRuns {
public:
    FaultRuns()
    {
        m_log.Open(m_folder.File(L"driver.log").c_str());
        m_savedLog = g_pLog;
        g_pLog = &m_log;
        m_savedSettings = g_pSetting->Path();
        g_pSetting->SetPath(m_folder.File(L"settings.ini"));
    }
    ~FaultRuns()
    {
        g_pSetting->SetPath(m_savedSettings);
        g_pLog = m_savedLog;
    }
    FaultRuns(const FaultRuns&) = delete;
    FaultRuns& operator=(const FaultRuns&) = delete;

    RunFigures Run(bool ks, Fault fault, Moment moment, std::mt19937& random)
    {
        RunFigures r;
        Write(L"APIMode", ks ? 0 : 1);
        Write(L"WASAPIMode", 1);
        const int threadsBefore = static_cast<int>(hostcount::Threads());
        const size_t logFrom = LogTexts().size();
        {
            Devices devices(ks);
            bool resetOwed = false;
            int resets = 0;
            {
                TestHost host(CreateThroughFactory());
                if (host.Driver() == nullptr) {
                    r.Fail("no driver object");
                    return r;
                }
                host.answers.resetSelector = true;
                if (host.Driver()->init(nullptr) != ASIOTrue ||
                    host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, kBufferSize) != ASE_OK) {
                    r.Fail("init or createBuffers failed before the fault");
                    for (size_t n = logFrom; n < LogTexts().size(); ++n)
                        std::printf("  log: %s\n", testenv::Narrow(LogTexts()[n]).c_str());
                    return r;
                }
                auto* object = static_cast<CGrenlowDriver*>(host.Driver());
                LateFault late = {&devices, fault,
                                  std::uniform_int_distribution<DWORD>(0, 3000)(random)};
                const size_t switches = std::uniform_int_distribution<size_t>(1, 60)(random);
                ASIOError started = ASE_OK;
                double stopMs = 0;
                switch (moment) {
                case Moment::BeforeFirstPacket:
                    devices.Apply(fault);
                    started = host.Driver()->start();
                    break;
                case Moment::DuringStart: {
                    HANDLE injector = CreateThread(nullptr, 0, LateFault::Run, &late, 0, nullptr);
                    started = host.Driver()->start();
                    WaitForSingleObject(injector, INFINITE);
                    CloseHandle(injector);
                    break;
                }
                case Moment::MidStream:
                case Moment::DuringStop:
                    started = host.Driver()->start();
                    if (started != ASE_OK) {
                        r.Fail("start failed before the fault");
                        break;
                    }
                    if (!testenv::WaitUntil([&] { return host.SwitchCount() >= switches; }, kWatchdogMs))
                        r.Fail("no stream before the fault");
                    if (moment == Moment::MidStream)
                        devices.Apply(fault);
                    break;
                }
                // The stream was lost while it ran: the host is owed one reset request.
                resetOwed = started == ASE_OK && moment != Moment::DuringStop && LosesStream(fault);
                if (resetOwed)
                    testenv::WaitUntil([&] { return host.MessageCount(kAsioResetRequest) > 0; }, kWatchdogMs);
                if (moment == Moment::DuringStop) {
                    HANDLE injector = CreateThread(nullptr, 0, LateFault::Run, &late, 0, nullptr);
                    const double before = NowMs();
                    host.Driver()->stop();
                    stopMs = NowMs() - before;
                    WaitForSingleObject(injector, INFINITE);
                    CloseHandle(injector);
                } else {
                    Sleep(50);  // a second request would come by now
                    const double before = NowMs();
                    host.Driver()->stop();
                    stopMs = NowMs() - before;
                }
                r.stopMs = stopMs;
                if (stopMs > kStopBoundMs) {
                    r.overBound = true;
                    r.Fail("stop took " + std::to_string(static_cast<long>(stopMs)) + " ms");
                }
                if (CDriverInspector::HasRenderThread(*object) || CDriverInspector::HasCaptureThread(*object))
                    r.Fail("a streaming thread outlived stop");
                const size_t atStop = host.SwitchCount();
                Sleep(20);
                if (host.SwitchCount() != atStop)
                    r.Fail("the host was called after stop");
                resets = host.MessageCount(kAsioResetRequest);
                host.Driver()->disposeBuffers();
            }
            if (resetOwed && resets == 0) {
                r.resetMissed = true;
                r.Fail("no reset request");
            }
            if (resets > 1)
                r.Fail(std::to_string(resets) + " reset requests");
            if (!LogSays(logFrom, fault, resetOwed, devices.KeptStates() != 0))
                r.Fail("the log does not say what happened");

            // The device is back; the host's reset: a new object streams again.
            devices.Mend(fault);
            if (!StreamsAgain())
                r.Fail("no stream after the device came back");
            if (devices.FreedCompletions() != 0)
                r.Fail("the device completed into memory the driver had let go");
            if (ks)
                ReleaseKsDevice();  // the process's pins: the next run finds its own device
            if (devices.LiveObjects() != 0)
                r.Fail(std::to_string(devices.LiveObjects()) + " endpoint objects left");
        }
        const int threadsAfter = static_cast<int>(hostcount::Threads());
        if (threadsBefore > 0 && threadsAfter > threadsBefore) {
            r.threadsLeft = threadsAfter - threadsBefore;
            r.Fail(std::to_string(r.threadsLeft) + " threads left");
        }
        return r;
    }

private:
    void Write(const wchar_t* key, int value)
    {
        WritePrivateProfileStringW(L"Config", key, std::to_wstring(value).c_str(), g_pSetting->Path().c_str());
    }
    std::vector<std::wstring> LogTexts() const
    {
        std::vector<std::wstring> texts;
        for (const std::wstring& line : testenv::SplitLines(testenv::ReadUtf16(m_folder.File(L"driver.log")))) {
            const size_t at = line.find(L"> ");
            if (at != std::wstring::npos)
                texts.push_back(line.substr(at + 2));
        }
        return texts;
    }
    // A lost stream is logged as lost; a kept state request as unanswered.
    bool LogSays(size_t from, Fault fault, bool resetOwed, bool keptStates) const
    {
        const std::vector<std::wstring> texts = LogTexts();
        bool lost = false, unanswered = false;
        for (size_t n = from; n < texts.size(); ++n) {
            lost = lost || texts[n].find(L"- stream lost: ") != std::wstring::npos;
            unanswered = unanswered || texts[n].find(L"KS - property request not answered") == 0;
        }
        if (fault == Fault::KeepStates)
            return unanswered == keptStates;
        return !resetOwed || lost;
    }
    bool StreamsAgain()
    {
        TestHost host(CreateThroughFactory());
        if (host.Driver() == nullptr)
            return false;
        LoopbackMeter meter(host, kBufferSize);
        if (host.Driver()->init(nullptr) != ASIOTrue ||
            host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, kBufferSize) != ASE_OK)
            return false;
        meter.Reset();
        if (host.Driver()->start() != ASE_OK)
            return false;
        const bool came = testenv::WaitUntil([&] { return meter.Figures().captured > 2048; }, kWatchdogMs);
        host.Driver()->stop();
        host.Driver()->disposeBuffers();
        const LoopbackFigures& f = meter.Figures();
        return came && f.stale == 0 && f.repeated == 0 && f.broken == 0;
    }

    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    std::wstring m_savedSettings;
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 28;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    const int first = argc > 3 ? std::atoi(argv[3]) : 0;
    CoInitialize(nullptr);
    int failedRuns = 0, overBound = 0, threadsLeft = 0, missed = 0;
    double longestStop = 0;
    {
        FaultRuns harness;
        const Fault ksFaults[] = {Fault::Unplug, Fault::FailRequests, Fault::KeepRequests, Fault::KeepStates};
        const Fault wasapiFaults[] = {Fault::Invalidate, Fault::FailRender, Fault::FailCapture};
        for (int n = first; n < first + runs; ++n) {
            std::mt19937 random(seed * 7919u + static_cast<unsigned>(n));
            // Every fault at every moment comes round in turn; the spin and
            // the switch count within a run are the seed's.
            const bool ks = n % 2 == 0;
            const int pick = n / 2;
            const Fault fault = ks ? ksFaults[pick % 4] : wasapiFaults[pick % 3];
            const Moment moment = static_cast<Moment>((pick / (ks ? 4 : 3)) % 4);
            const RunFigures r = harness.Run(ks, fault, moment, random);
            if (r.failed) {
                ++failedRuns;
                std::printf("run %d (seed %u): %s, %s %s: %s\n", n, seed, ks ? "Kernel Streaming" : "WASAPI",
                            Name(fault), Name(moment), r.why.c_str());
            }
            overBound += r.overBound ? 1 : 0;
            threadsLeft += r.threadsLeft;
            missed += r.resetMissed ? 1 : 0;
            longestStop = r.stopMs > longestStop ? r.stopMs : longestStop;
            std::fflush(stdout);
        }
    }
    CoUninitialize();
    std::printf("faults mid-stream: %d runs, %d stops over the bound, %d threads left, %d reset requests missed\n",
                runs, overBound, threadsLeft, missed);
    std::printf("(bound %.0f ms; longest stop %.0f ms; %d runs failed)\n", kStopBoundMs, longestStop,
                failedRuns);
    return failedRuns == 0 ? 0 : 1;
}
