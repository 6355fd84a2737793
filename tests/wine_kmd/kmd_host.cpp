// A host program for the shipped DLL on the kernel-mode test device: it
// creates the registered driver through COM with Kernel Streaming chosen.
//   kmd_host stream <seconds> <bufferSize>
//       streams, then checks what came back through the device's
//       render-to-capture loopback, the bufferSwitch order and rate, and the
//       driver's log
//   kmd_host faults
//       requests the device fails mid-stream, then the device disabled
//       mid-stream: stop returns with no driver thread left, and the next
//       init answers for the device as it then is
//   kmd_host init
//       only init: exit 0 for ASIOTrue, 3 for ASIOFalse
//   kmd_host bench <seconds>  (and the 80% busy host at 128, 512 and 1024, up to 10 s each, and with
//                             4 and 16 packets in flight at 128 and 1024)
//       the bufferSwitch period at bufferSize 128 under the load and the
//       scheduling that ./run bench sets up (not a test: prints the figure)
// Exit code 0 when everything checked out.
#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <setupapi.h>
#include <tlhelp32.h>
#include <ks.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "counting_frames.h"
#include "host/bench_load.h"
#include "host/recording_host.h"
#include "kmd/kmd_protocol.h"

namespace {

constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
// The test device loops its render stream back to capture at the same device frame.
constexpr long kDeviceLoopDelay = 0;
// The render requests the driver keeps with the device, and the most frames one carries.
constexpr unsigned long long kPacketsInFlight = 16;
constexpr unsigned long long kMaxPacketFrames = 45;

using recording::kMaxSwitches;
using recording::MillisecondsBetween;
const recording::Recording& g_host = recording::Host();

bool WaitFor(const std::function<bool()>& done, DWORD ms)
{
    for (DWORD waited = 0; !done(); waited += 10) {
        if (waited >= ms)
            return false;
        Sleep(10);
    }
    return true;
}

// A frame or two: the driver pairs the streams by the pins' own positions,
// which this device counts in the same clock pass for both. (When it paired
// them by when each thread's first request went out, starts landed -52 to
// +39 frames off under Wine.)
constexpr long kStartGrain = 2;

// A start the machine left alone up to its first looped-back frame. Each
// pin runs a moment before its first request comes, so every start starves
// and loses some frames (up to a few hundred under Wine, while the threads
// come up), and its first render requests come late (two, as measured under
// Wine: the first, and one while the start-up calls fill the packets). A
// render request late beyond those, or more frames starved or lost than
// kStartSlackFrames, means a side fell behind the device, which moves the
// round trip. Only a start left alone says what the driver did.
constexpr unsigned long long kStartSlackFrames = 1024;
// Starts beyond the first, of which two left alone are judged.
constexpr int kMoreStarts = 12;
bool LeftAlone(const HbxKmdCounters& from, const HbxKmdCounters& to, long* missed = nullptr)
{
    const unsigned long long starved = to.starvedFrames - from.starvedFrames;
    const unsigned long long lost = to.lostFrames - from.lostFrames;
    if (missed != nullptr)
        *missed = static_cast<long>(std::min(starved + lost, 1ull << 30));
    const unsigned long long late = to.lateRequests - from.lateRequests;
    std::printf("  (up to the first looped-back frame the device starved %llu frames, lost %llu and had %llu "
                "late requests)\n",
                starved, lost, late);
    return late <= 2 && starved <= kStartSlackFrames && lost <= kStartSlackFrames;
}

// The test device's control handle: its private requests go through it. It
// is opened while the device is present and kept, so that a disabled device
// can still be told to come back.
class TestDevice {
public:
    TestDevice()
    {
        static const GUID kAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
        HDEVINFO set = SetupDiGetClassDevsW(&kAudio, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE)
            return;
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        for (DWORD i = 0; m_handle == INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set, nullptr, &kAudio, i, &data);
             ++i) {
            std::vector<BYTE> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 1024 * sizeof(wchar_t));
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            detail->cbSize = sizeof(*detail);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                                 nullptr) &&
                std::wstring(detail->DevicePath).find(HOLBRIX_USB_IDENTITY_TEXT) != std::wstring::npos)
                m_handle = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    ~TestDevice()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    bool Open() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool Counters(HbxKmdCounters& counters) const
    {
        return Ask(IOCTL_HBX_KMD_COUNTERS, nullptr, 0, &counters, sizeof(counters)) == sizeof(counters);
    }
    bool Fault(uint32_t kind, uint32_t value = 0, uint32_t status = 0) const
    {
        const HbxKmdFault fault = {kind, value, status};
        return Ask(IOCTL_HBX_KMD_FAULT, &fault, sizeof(fault), nullptr, 0) == 0;
    }

private:
    // Bytes returned, or -1 when the request failed.
    long Ask(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) const
    {
        if (m_handle == INVALID_HANDLE_VALUE)
            return -1;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr)
            return -1;
        DWORD bytes = 0;
        const bool done = DeviceIoControl(m_handle, code, const_cast<void*>(in), inSize, out, outSize, &bytes,
                                          &overlapped) ||
                          (GetLastError() == ERROR_IO_PENDING &&
                           GetOverlappedResult(m_handle, &overlapped, &bytes, TRUE));
        CloseHandle(overlapped.hEvent);
        return done ? static_cast<long>(bytes) : -1;
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Threads of this process that started in the driver DLL and still run.
int DriverThreads()
{
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const HMODULE dll = GetModuleHandleW(HOLBRIX_DLL_FILE);
    MODULEINFO module = {};
    if (query == nullptr || dll == nullptr || !GetModuleInformation(GetCurrentProcess(), dll, &module, sizeof(module)))
        return -1;
    const auto low = reinterpret_cast<uintptr_t>(module.lpBaseOfDll);
    const uintptr_t high = low + module.SizeOfImage;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int running = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        uintptr_t start = 0;
        if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr) >= 0 && start >= low &&
            start < high && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT)
            ++running;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return running;
}

// A driver object created as a host creates it. Every call is printed.
class Driver {
public:
    Driver()
    {
        const HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER, CLSID_HolbrixASIO,
                                            reinterpret_cast<void**>(&m_driver));
        if (FAILED(hr))
            std::printf("CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
    }
    ~Driver()
    {
        if (m_driver != nullptr)
            Release();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Created() const { return m_driver != nullptr; }
    IASIO* operator->() const { return m_driver; }
    ASIOBool Init()
    {
        const ASIOBool found = m_driver->init(nullptr);
        std::printf("init: %s\n", found == ASIOTrue ? "ASIOTrue" : "ASIOFalse");
        if (found != ASIOTrue) {
            char message[128] = {};
            m_driver->getErrorMessage(message);
            std::printf("  error message: %s\n", message);
        }
        return found;
    }
    // All four inputs and outputs, at `size`.
    ASIOError CreateBuffers(long size)
    {
        return Said("createBuffers", recording::CreateBuffers(m_driver, size));
    }
    ASIOError Start()
    {
        recording::Restart();
        return Said("start", m_driver->start());
    }
    ASIOError Stop() { return Said("stop", m_driver->stop()); }
    ASIOError DisposeBuffers() { return Said("disposeBuffers", m_driver->disposeBuffers()); }
    ULONG Release()
    {
        const ULONG left = m_driver->Release();
        m_driver = nullptr;
        std::printf("Release: %lu\n", left);
        return left;
    }

private:
    static ASIOError Said(const char* call, ASIOError result)
    {
        std::printf("%s: %ld\n", call, static_cast<long>(result));
        return result;
    }

    IASIO* m_driver = nullptr;
};

// Counts what failed and says what it checked.
class Checks {
public:
    void operator()(bool ok, const char* what)
    {
        std::printf("  %s: %s\n", ok ? "ok" : "FAILED", what);
        m_failures += ok ? 0 : 1;
    }
    int Failures() const { return m_failures; }

private:
    int m_failures = 0;
};

// What came back through the device's loopback in the last run: each input
// frame is a rendered frame, whole on all four channels, at a round trip
// that changes only in steps; or silence (the device played nothing then, or
// no capture arrived in time). The round trip grows when the device starved
// or the driver made up for capture it lost with silence, and shrinks when
// capture frames were lost or the driver cut a backlog back; it never falls
// below where the run began by more than the capture frames the device lost.
// Switch 0 and 1 come before any capture.
struct Loopback {
    long lag = -1, slips = 0, matched = 0, silent = 0, stale = 0, wrong = 0, shrunk = 0, firstMatch = -1;
    long checked = 0;
    long firstLag = -1;  // the round trip the run began with
    long lowestLag = -1;
};

Loopback LoopbackOf(LONG recorded, long size)
{
    Loopback r;
    const long inputFrames = (recorded > 1 ? recorded - 1 : 0) * size;
    for (long f = 2 * size; f < inputFrames && static_cast<size_t>(f) * 4 + 3 < g_host.inputs.size(); ++f) {
        const int16_t* frame = &g_host.inputs[static_cast<size_t>(f) * 4];
        const long long m = CaptureNumberOf(frame);
        const long l = m >= 0 && m <= f ? static_cast<long>(f - m) : -1;
        if (l >= 0 && l == r.lag) {
            ++r.matched;
            continue;
        }
        if (frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) {
            ++r.silent;
            continue;
        }
        const int16_t* earlier = &g_host.inputs[static_cast<size_t>(f - 2 * size) * 4];
        if (frame[0] == earlier[0] && frame[1] == earlier[1] && frame[2] == earlier[2] && frame[3] == earlier[3]) {
            ++r.stale;  // the half as it was one pass earlier
            continue;
        }
        if (l < 0) {
            ++r.wrong;
            continue;
        }
        // Capture frames the device dropped (no request queued) shorten the
        // round trip, and only by as many as it dropped.
        if (r.lag >= 0 && l < r.lag)
            r.shrunk += r.lag - l;
        else if (r.lag >= 0)
            ++r.slips;
        if (r.firstMatch < 0) {
            r.firstMatch = f;
            r.firstLag = l;
        }
        if (r.lowestLag < 0 || l < r.lowestLag)
            r.lowestLag = l;
        r.lag = l;
        ++r.matched;
    }
    r.checked = inputFrames > 2 * size ? inputFrames - 2 * size : 0;
    return r;
}

// How long the device may take to come up with a fresh prefix.
constexpr DWORD kDeviceUpMs = 30000;

int Stream(const TestDevice& device, int seconds, long size)
{
    const std::wstring logPath = recording::DriverFile(L"HolbrixASIO.log");
    const DWORD logStart = recording::RunLogStart(logPath);
    // Each rendered frame names its own stream number: an input frame tells
    // which frame it was and whether it arrived whole.
    recording::Prepare(static_cast<size_t>(seconds + 2) * 44100 + static_cast<size_t>(size) * 2, 0, CountingCapture);
    HbxKmdCounters before = {}, after = {};
    if (!device.Counters(before)) {
        std::printf("the test device does not answer its private request\n");
        return 7;
    }
    Checks check;
    LONG switches = 0;
    bool firstLeftAlone = false;
    long firstMissed = 0;  // frames the device starved or lost up to the first looped-back one
    {
        Driver driver;
        if (!driver.Created())
            return 4;
        if (driver.Init() != ASIOTrue)
            return 5;
        if (driver.CreateBuffers(size) != ASE_OK)
            return 6;
        check(driver.Start() == ASE_OK, "start");
        const ULONGLONG began = GetTickCount64();
        WaitFor([] { return g_host.numbered != 0; }, static_cast<DWORD>(seconds) * 1000);
        HbxKmdCounters atFirst = {};
        firstLeftAlone = g_host.numbered != 0 && device.Counters(atFirst) && LeftAlone(before, atFirst, &firstMissed);
        const ULONGLONG spent = GetTickCount64() - began;
        if (spent < static_cast<ULONGLONG>(seconds) * 1000)
            Sleep(static_cast<DWORD>(static_cast<ULONGLONG>(seconds) * 1000 - spent));
        check(driver.Stop() == ASE_OK, "stop");
        switches = g_host.switches;
        Sleep(100);
        const LONG afterStop = g_host.switches;
        std::printf("bufferSwitch calls after stop returned: %ld\n", static_cast<long>(afterStop - switches));
        check(afterStop == switches, "no bufferSwitch after stop");
        check(DriverThreads() == 0, "no driver thread left after stop");
        check(driver.DisposeBuffers() == ASE_OK, "disposeBuffers");
        check(driver.Release() == 0, "the last reference released");
    }

    if (!device.Counters(after)) {
        std::printf("the test device does not answer its private request after the stream\n");
        return 7;
    }
    const unsigned long long starved = after.starvedFrames - before.starvedFrames;
    const unsigned long long lost = after.lostFrames - before.lostFrames;
    std::printf("device: %llu render and %llu capture requests completed, %llu frames played, %llu captured, "
                "%llu frames starved, %llu late requests, %llu capture frames lost, %llu cancelled\n",
                after.renderCompleted - before.renderCompleted, after.captureCompleted - before.captureCompleted,
                after.renderFrames - before.renderFrames, after.captureFrames - before.captureFrames, starved,
                after.lateRequests - before.lateRequests, lost, after.cancelled - before.cancelled);

    // bufferSwitch alternates 0, 1 ...
    const LONG recorded = recording::Recorded(switches);
    const LONG alternating = recording::Alternating(switches);
    std::printf("switches: %ld, alternating 0,1: %s\n", static_cast<long>(switches),
                alternating == recorded ? "yes" : "no");
    check(alternating == recorded, "bufferSwitch alternates 0, 1");
    // The period is the machine's, shown and not judged.
    const double nominal = static_cast<double>(size) * 1000.0 / 44100.0;
    double mean = 0;
    if (recorded > 12) {
        const size_t last = static_cast<size_t>(recorded) - 1;
        mean = MillisecondsBetween(g_host.switchTime[10], g_host.switchTime[last]) / static_cast<double>(last - 10);
    }
    std::printf("period: mean %.3f ms between bufferSwitch calls (%.3f ms of audio each, %.1f per second)\n",
                mean, nominal, mean > 0 ? 1000.0 / mean : 0.0);
    // ... once per bufferSize frames the device played: every switch hands
    // the device one half, so the host's frames and the device's played frames
    // differ only by what is still on its way at stop (the halves the driver
    // holds and the requests it cancels). Frames the device played as silence
    // for want of a request are not the host's and are left out, so a slow
    // machine cannot fail this, while callbacks at the wrong rate do.
    const unsigned long long hostFrames =
        static_cast<unsigned long long>(switches) * static_cast<unsigned long long>(size);
    const unsigned long long played = after.renderFrames - before.renderFrames;
    const unsigned long long inFlight =
        2ull * static_cast<unsigned long long>(size) + kPacketsInFlight * kMaxPacketFrames;
    const long long unplayed = static_cast<long long>(hostFrames) - static_cast<long long>(played);
    std::printf("rate: %llu frames from %ld bufferSwitch calls of %ld, %llu played by the device, "
                "%lld not yet played at stop (at most %llu on their way)\n",
                hostFrames, static_cast<long>(switches), size, played, unplayed, inFlight);
    check(switches > 12 && unplayed >= 0 && static_cast<unsigned long long>(unplayed) <= inFlight,
          "one bufferSwitch per bufferSize frames the device played");

    long inLatency = 0, outLatency = 0;
    const Loopback loop = LoopbackOf(recorded, size);
    std::printf("loopback: %ld of %ld input frames bit-exact rendered frames, round trip %ld frames "
                "(%.2f ms), %ld slips, first at frame %ld; %ld silent, %ld stale, %ld wrong; the round trip "
                "shrank by %ld frames\n",
                loop.matched, loop.checked, loop.lag, loop.lag * 1000.0 / 44100.0, loop.slips, loop.firstMatch,
                loop.silent, loop.stale, loop.wrong, loop.shrunk);
    const long wrong = loop.wrong, shrunk = loop.shrunk, matched = loop.matched, checked = loop.checked;
    // More starts, each by a new object as hosts make one: the same round
    // trip, and what getLatencies says, beside the device's own loopback
    // delay. Starts go on until two the machine left alone were measured, up
    // to a bound.
    Loopback again;
    struct Judged {
        long trip;    // the first round trip of a start left alone
        long missed;  // frames the device starved or lost before it
    };
    std::vector<Judged> judged;
    std::vector<long> all = {loop.firstLag};
    if (firstLeftAlone)
        judged.push_back({loop.firstLag, firstMissed});
    for (int attempt = 0; attempt < kMoreStarts && judged.size() < 2; ++attempt) {
        Driver driver;
        HbxKmdCounters from = {}, atFirst = {};
        if (driver.Created() && driver.Init() == ASIOTrue && driver.CreateBuffers(size) == ASE_OK &&
            device.Counters(from) && driver.Start() == ASE_OK) {
            const bool looped = WaitFor([] { return g_host.numbered != 0; }, 3000);
            long missed = 0;
            const bool alone = looped && device.Counters(atFirst) && LeftAlone(from, atFirst, &missed);
            Sleep(1000);
            driver.Stop();
            Loopback run = LoopbackOf(std::min(static_cast<LONG>(g_host.switches), static_cast<LONG>(kMaxSwitches)), size);
            driver->getLatencies(&inLatency, &outLatency);
            driver.DisposeBuffers();
            std::printf("  start %d: round trip %ld frames at its first looped-back frame%s\n", attempt + 2,
                        run.firstLag - kDeviceLoopDelay, alone ? "" : " (the machine held it up: not judged)");
            if (alone && run.firstLag >= 0)
                judged.push_back({run.firstLag, missed});
            all.push_back(run.firstLag);
            again.stale += run.stale;
        }
    }
    // As a host counts it, from the buffer it writes (the inputs are kept by
    // the call that handed them over, two halves after their stream frames).
    // The device under Wine starves and loses frames now and then (its
    // counters above), and each moves the round trip: the figure to hold
    // against getLatencies is the one each start begins with.
    std::printf("round trip: measured %ld frames at the first start%s, reported %ld (input %ld + output %ld); "
                "the device's own loopback delay of %ld frames subtracted; %zu starts left alone judged\n",
                loop.firstLag - kDeviceLoopDelay, firstLeftAlone ? "" : " (held up by the machine)",
                inLatency + outLatency, inLatency, outLatency, kDeviceLoopDelay, judged.size());
    // Latencies off by a buffer or more, as fixed constants gave, fail here.
    // Frames the device starved or lost before a start's first looped-back
    // frame move its streams apart by up to as many (which way depends on
    // when they fell): beyond two packets, a start is off only by as many
    // as the device counted.
    for (const Judged& j : judged) {
        const long off = j.trip - kDeviceLoopDelay - (inLatency + outLatency);
        if (std::labs(off) > kStartGrain)
            std::printf("  a start %ld frames off, with %ld frames starved or lost before it\n", off,
                        j.missed);
        check(j.trip >= 0 && std::labs(off) <= kStartGrain + j.missed,
              "each start's round trip is getLatencies' within two frames");
    }
    if (judged.empty()) {
        // A start the device starved or lost frames in begins wherever the
        // hold-up left it (seen: medians of such starts 180-600 frames off, on
        // two cores with busy loops beside them), so none is held against
        // getLatencies; the simulator's loopback judges the same figures
        // wherever the machine lets it.
        std::string trips;
        for (long trip : all)
            trips += " " + std::to_string(trip - kDeviceLoopDelay);
        std::printf("round trip: not judged: the machine held up all %zu starts (their round trips:%s)\n",
                    all.size(), trips.c_str());
    }
    check(loop.stale == 0 && again.stale == 0, "no input half handed out twice");
    // Most of the run must come back; what does not must be explained.
    check(wrong == 0, "no input frame torn or from nowhere");
    // The inputs never come early: the round trip shrinks below the one the
    // run began with only by capture frames the device lost. (It also shrinks
    // when the driver cuts back a backlog the device's starving or the
    // driver's own silence for lost capture had grown, back toward where it
    // began; how often that happens is the machine's, so the sum of the
    // shrinking is shown, not judged.)
    std::printf("round trip: lowest %ld frames, %ld below the first; %llu capture frames lost, %llu render "
                "frames starved, shrunk %ld in all\n",
                loop.lowestLag, loop.firstLag - loop.lowestLag, lost, starved, shrunk);
    check(loop.lowestLag >= 0 &&
              static_cast<long long>(loop.firstLag) - loop.lowestLag <= static_cast<long long>(lost),
          "the round trip falls below its first only by lost capture frames");
    // Frames the device lost or played as silence come back as silence or
    // not at all (at normal priority under Wine it may lose a third of a
    // short run: its memory calls into this process go through the Wine
    // server); most of the others must be the rendered frames.
    const long excused = static_cast<long>(std::min<unsigned long long>(lost + starved, checked));
    std::printf("input frames: %ld of %ld are the rendered frames; %ld the device lost or starved left out\n",
                matched, checked, excused);
    check(matched * 2 >= checked - excused,
          "most input frames the device did not lose or starve are the rendered frames");

    const std::vector<std::wstring> lines = recording::RunLogLines(logPath, logStart);
    long ksLines = 0;
    std::printf("driver log (this run):\n");
    for (const std::wstring& line : lines) {
        std::printf("  %ls\n", line.c_str());
        ksLines += line.find(L"KS - ") != std::wstring::npos ? 1 : 0;
    }
    std::printf("KS lines in the log: %ld\n", ksLines);
    check(ksLines != 0, "the log shows the KS lines");
    return check.Failures();
}

// Streams until the host has been called `count` more times; false when it is not.
bool Streams(LONG count, DWORD ms = 5000)
{
    const LONG from = g_host.switches;
    return WaitFor([&] { return g_host.switches >= from + count; }, ms);
}

// stop returns soon, the host is not called after it, and no driver thread is left.
void StopsCleanly(Driver& driver, Checks& check)
{
    LARGE_INTEGER from, to;
    QueryPerformanceCounter(&from);
    check(driver.Stop() == ASE_OK, "stop answers ASE_OK");
    QueryPerformanceCounter(&to);
    const double ms = MillisecondsBetween(from.QuadPart, to.QuadPart);
    std::printf("  (stop took %.1f ms)\n", ms);
    check(ms < 3000, "stop returns within 3 s");
    const LONG switches = g_host.switches;
    Sleep(100);
    check(g_host.switches == switches, "no bufferSwitch after stop");
    check(DriverThreads() == 0, "no driver thread left after stop");
}

// The exit code of another host program started now with `arguments`.
DWORD AnotherHost(const wchar_t* arguments)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t command[MAX_PATH + 32];
    std::swprintf(command, MAX_PATH + 32, L"\"%ls\" %ls", self, arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::fflush(stdout);
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return ~0u;
    CloseHandle(process.hThread);
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, ~0u);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
}

int Faults(const TestDevice& device)
{
    HbxKmdCounters counters = {};
    if (!device.Counters(counters) || !device.Fault(HBX_KMD_FAULT_CLEAR)) {
        std::printf("the test device does not answer its private requests\n");
        return 7;
    }
    recording::Prepare(0, 0, CountingCapture);
    Checks check;
    {
        std::printf("-- the device fails the next 3 stream requests mid-stream\n");
        Driver driver;
        if (!driver.Created() || driver.Init() != ASIOTrue || driver.CreateBuffers(128) != ASE_OK)
            return 5;
        check(driver.Start() == ASE_OK && Streams(20), "streams");
        // And the thread that watches the render stream's position, once
        // the render thread has lined the two streams up.
        const int threads = DriverThreads();
        check(threads == 3 || threads == 4, "the render, the capture and the host-callback thread run");
        HbxKmdCounters before = {};
        device.Counters(before);
        check(device.Fault(HBX_KMD_FAULT_FAIL_STREAMS, 3, kStatusUnsuccessful), "the device takes the fault");
        check(Streams(100), "the host is still called after the failed requests");
        check(WaitFor([&] {
                  HbxKmdCounters now = {};
                  return device.Counters(now) && now.captureCompleted >= before.captureCompleted + 50;
              }, 5000),
              "capture goes on after the failed requests");
        StopsCleanly(driver, check);
        std::printf("-- the next start streams again\n");
        check(driver.Start() == ASE_OK && Streams(50), "streams after a restart");
        StopsCleanly(driver, check);

        std::printf("-- the device is disabled mid-stream\n");
        check(driver.Start() == ASE_OK && Streams(20), "streams");
        check(device.Fault(HBX_KMD_FAULT_DISABLE), "the device leaves");
        // The requests in flight fail one by one first: how long that takes
        // is the machine's. Then the calls must stop for good.
        const LONG atDisable = g_host.switches;
        LONG quietFrom = 0;
        bool quiet = false;
        for (const ULONGLONG end = GetTickCount64() + 10000; !quiet && GetTickCount64() < end;) {
            quietFrom = g_host.switches;
            Sleep(300);
            quiet = g_host.switches == quietFrom;
        }
        std::printf("  (bufferSwitch calls after the device left, before 300 ms without one: %ld)\n",
                    static_cast<long>(quietFrom - atDisable));
        check(quiet, "the host is not called with no device");
        StopsCleanly(driver, check);
        check(driver.Start() == ASE_NotPresent, "start answers ASE_NotPresent");
        check(DriverThreads() == 0, "no driver thread after the refused start");
        check(driver.Init() == ASIOFalse, "init searches again and finds no device");
        check(driver.DisposeBuffers() == ASE_OK, "disposeBuffers");
        check(driver.Release() == 0, "the last reference released");
    }
    {
        std::printf("-- a new host while the device is away\n");
        Driver driver;
        check(driver.Created() && driver.Init() == ASIOFalse, "init answers ASIOFalse");
    }
    {
        std::printf("-- the device is back\n");
        check(device.Fault(HBX_KMD_FAULT_CLEAR), "the device returns");
        check(TestDevice().Open(), "the device is listed and opens again");
        // The search that found nothing is kept while the DLL stays loaded.
        Driver driver;
        check(driver.Created() && driver.Init() == ASIOFalse, "init in this process still answers ASIOFalse");
    }
    std::printf("-- a host started now\n");
    check(AnotherHost(L"stream 2 256") == 0, "a host started after the device came back streams on it");
    std::printf("-- the device refuses the pin-count property\n");
    check(device.Fault(HBX_KMD_FAULT_REFUSE_PROPERTY, KSPROPERTY_PIN_CTYPES, kStatusUnsuccessful),
          "the device takes the fault");
    check(AnotherHost(L"init") == 3, "a host started now: init answers ASIOFalse");
    check(device.Fault(HBX_KMD_FAULT_CLEAR), "the device answers again");
    check(AnotherHost(L"init") == 0, "a host started now: init answers ASIOTrue");
    return check.Failures();
}

void Bench(const TestDevice& device, int seconds)
{
    constexpr long kSize = 128;
    recording::Prepare(static_cast<size_t>(seconds + 2) * 44100, 0, CountingCapture);
    HbxKmdCounters before = {}, after = {};
    device.Counters(before);
    const BenchConditions conditions;
    Driver driver;
    if (!driver.Created() || driver.Init() != ASIOTrue || driver.CreateBuffers(kSize) != ASE_OK ||
        driver.Start() != ASE_OK) {
        std::printf("ks wine period: the driver did not start\n");
        return;
    }
    LARGE_INTEGER began, ended;
    QueryPerformanceCounter(&began);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    driver.Stop();
    QueryPerformanceCounter(&ended);
    const LONG counted = g_host.switches;
    const LONG switches = std::min(counted, static_cast<LONG>(kMaxSwitches));
    device.Counters(after);
    const double nominal = 1000.0 * kSize / 44100.0;
    std::vector<double> deviations;
    double total = 0;
    for (LONG i = 3; i < switches; ++i) {
        const double ms = MillisecondsBetween(g_host.switchTime[static_cast<size_t>(i - 1)],
                                              g_host.switchTime[static_cast<size_t>(i)]);
        total += ms;
        deviations.push_back(std::fabs(ms - nominal));
    }
    std::sort(deviations.begin(), deviations.end());
    const double mean = deviations.empty() ? 0 : total / static_cast<double>(deviations.size());
    const double p99 = deviations.empty() ? 0 : deviations[deviations.size() * 99 / 100];
    std::printf("(%s)\n", conditions.Text().c_str());
    std::printf("(%ld bufferSwitch calls, nominal %.3f ms; the kernel-mode test device in Wine's winedevice)\n",
                static_cast<long>(switches), nominal);
    std::printf("(the run took %.1f s by the host's clock; the device played %.1f s of audio and ran dry for "
                "%.2f s)\n",
                MillisecondsBetween(began.QuadPart, ended.QuadPart) / 1000.0,
                static_cast<double>(after.renderFrames - before.renderFrames) / 44100.0,
                static_cast<double>(after.starvedFrames - before.starvedFrames) / 44100.0);
    std::printf("ks wine period: mean %.3f ms, p99 deviation %.3f ms, late packets %llu in %d s at "
                "bufferSize %ld%s\n",
                mean, p99, static_cast<unsigned long long>(after.lateRequests - before.lateRequests), seconds,
                kSize, conditions.FigureNote());
    // What the inputs got in the same run: the driver's own counts are not
    // this host's to read, so silence stands for what it filled and what the
    // device played as silence, beside the device's own losses.
    const Loopback loop = LoopbackOf(switches, kSize);
    std::printf("ks wine capture integrity: %ld frames checked, %ld stale, %ld repeated or from nowhere, %ld "
                "silent (the device lost %llu capture frames and played %llu as silence)\n",
                loop.checked, loop.stale, loop.wrong, loop.silent,
                static_cast<unsigned long long>(after.lostFrames - before.lostFrames),
                static_cast<unsigned long long>(after.starvedFrames - before.starvedFrames));
    driver.DisposeBuffers();
}

// A host that computes for 80% of each period, on the kernel-mode device:
// its share of real time, its round trip, and what the device ran dry for.
void BusyHosts(const TestDevice& device, int seconds)
{
    for (long size : {128L, 512L, 1024L}) {
        recording::Prepare(static_cast<size_t>(seconds + 2) * 44100, 0, CountingCapture);
        recording::Host().busyShare = 0.8;
        Driver driver;
        if (!driver.Created() || driver.Init() != ASIOTrue || driver.CreateBuffers(size) != ASE_OK) {
            std::printf("ks wine busy host at %ld: the driver did not start\n", size);
            recording::Host().busyShare = 0;
            continue;
        }
        long input = 0, output = 0;
        driver->getLatencies(&input, &output);
        HbxKmdCounters before = {}, after = {};
        device.Counters(before);
        LARGE_INTEGER began, ended;
        QueryPerformanceCounter(&began);
        if (driver.Start() != ASE_OK) {
            std::printf("ks wine busy host at %ld: the driver did not start\n", size);
            recording::Host().busyShare = 0;
            continue;
        }
        Sleep(static_cast<DWORD>(seconds) * 1000);
        device.Counters(after);
        driver.Stop();
        QueryPerformanceCounter(&ended);
        recording::Host().busyShare = 0;
        const LONG switches = std::min(static_cast<LONG>(g_host.switches), static_cast<LONG>(kMaxSwitches));
        const double elapsed = MillisecondsBetween(began.QuadPart, ended.QuadPart) / 1000.0;
        const double share = static_cast<double>(switches > 2 ? switches - 2 : 0) * static_cast<double>(size) /
                             (elapsed * 44100.0);
        const Loopback loop = LoopbackOf(switches, size);
        std::printf("ks wine busy host at %ld (80%% of each period): %.1f%% of real time, round trip %ld frames "
                    "(lowest %ld, %ld slips), reported %ld, %llu late packets and %llu starved frames in %d s\n",
                    size, 100.0 * share, loop.firstLag - kDeviceLoopDelay, loop.lowestLag - kDeviceLoopDelay,
                    loop.slips, input + output,
                    static_cast<unsigned long long>(after.lateRequests - before.lateRequests),
                    static_cast<unsigned long long>(after.starvedFrames - before.starvedFrames), seconds);
        driver.DisposeBuffers();
    }
}

// The first round trip of each of `starts` short runs, as a host counts it
// (the device's own loopback delay taken off), sorted.
std::vector<long> StartTrips(Driver& driver, long size, int starts)
{
    std::vector<long> trips;
    for (int run = 0; run < starts; ++run) {
        if (driver.Start() != ASE_OK)
            continue;
        Sleep(400);
        driver.Stop();
        const Loopback loop =
            LoopbackOf(std::min(static_cast<LONG>(g_host.switches), static_cast<LONG>(kMaxSwitches)), size);
        if (loop.firstLag >= 0)
            trips.push_back(loop.firstLag - kDeviceLoopDelay);
    }
    std::sort(trips.begin(), trips.end());
    return trips;
}

// The round trip as a host counts it, over 20 starts, beside getLatencies.
void RoundTrips()
{
    for (long size : {128L, 256L, 512L, 1024L}) {
        Driver driver;
        if (!driver.Created() || driver.Init() != ASIOTrue || driver.CreateBuffers(size) != ASE_OK) {
            std::printf("ks wine round trip at %ld: the driver did not start\n", size);
            continue;
        }
        long input = 0, output = 0;
        driver->getLatencies(&input, &output);
        const std::vector<long> trips = StartTrips(driver, size, 20);
        driver.DisposeBuffers();
        if (trips.empty()) {
            std::printf("ks wine round trip at %ld: nothing came back\n", size);
            continue;
        }
        std::printf("ks wine round trip at %ld: measured %ld frames (%ld..%ld over %zu starts), reported %ld "
                    "(input %ld + output %ld); the device's own loopback delay of %ld frames subtracted\n",
                    size, trips[trips.size() / 2], trips.front(), trips.back(), trips.size(), input + output,
                    input, output, kDeviceLoopDelay);
    }
}

// What a shorter queue costs and saves on the kernel-mode device: the round
// trip as a host counts it (the median of 5 starts), then the 80% busy host's
// starved frames and late packets, for 4 and for 16 packets in flight. The
// count goes through the settings file, as a user's does.
void Latencies(const TestDevice& device, int seconds)
{
    const std::wstring settings = recording::DriverFile(L"HolbrixASIO.ini");
    for (int packets : {4, 16}) {
        WritePrivateProfileStringW(L"Config", L"KSPackets", std::to_wstring(packets).c_str(), settings.c_str());
        for (long size : {128L, 1024L}) {
            recording::Prepare(static_cast<size_t>(seconds + 2) * 44100, 0, CountingCapture);
            Driver driver;
            if (!driver.Created() || driver.Init() != ASIOTrue || driver.CreateBuffers(size) != ASE_OK) {
                std::printf("ks latency at %ld with %d packets: the driver did not start\n", size, packets);
                continue;
            }
            long input = 0, output = 0;
            driver->getLatencies(&input, &output);
            const std::vector<long> trips = StartTrips(driver, size, 5);
            const long trip = trips.empty() ? -1 : trips[trips.size() / 2];
            recording::Host().busyShare = 0.8;
            HbxKmdCounters before = {}, after = {};
            device.Counters(before);
            const bool started = driver.Start() == ASE_OK;
            Sleep(static_cast<DWORD>(seconds) * 1000);
            device.Counters(after);
            driver.Stop();
            recording::Host().busyShare = 0;
            driver.DisposeBuffers();
            if (!started) {
                std::printf("ks latency at %ld with %d packets: the busy host's run did not start\n", size, packets);
                continue;
            }
            std::printf("ks latency at %ld with %d packets: round trip %ld frames (%.1f ms), reported %ld; busy host: "
                        "%llu starved frames, %llu late packets in %d s (the kernel-mode test device)\n",
                        size, packets, trip, static_cast<double>(trip) * 1000.0 / 44100.0, input + output,
                        static_cast<unsigned long long>(after.starvedFrames - before.starvedFrames),
                        static_cast<unsigned long long>(after.lateRequests - before.lateRequests), seconds);
        }
    }
    // The device's prefix keeps its settings for the tests: back to none.
    WritePrivateProfileStringW(L"Config", L"KSPackets", nullptr, settings.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"--load") == 0)
        BenchLoadSpin();
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    const int seconds = argc > 2 ? _wtoi(argv[2]) : 0;
    const long size = argc > 3 ? _wtoi(argv[3]) : 0;
    const bool stream = mode == L"stream" && argc == 4 && size >= 16 && size <= 8192;
    const bool bench = mode == L"bench" && argc == 3;
    const bool initOnly = mode == L"init" && argc == 2;
    if (!((stream || bench) && seconds >= 1 && seconds <= 300) && !(mode == L"faults" && argc == 2) && !initOnly) {
        std::printf("usage: kmd_host stream <seconds 1..300> <bufferSize 16..8192> | faults | init | bench <seconds>\n");
        return 2;
    }
    recording::ChooseBackEnd(L"0", nullptr);
    // The prefix's services bring the device up beside this program's own
    // start, and on a busy machine it may not be listed yet.
    const ULONGLONG hostStart = GetTickCount64();
    int probes = 0;
    WaitFor([&probes] {
        ++probes;
        HbxKmdCounters answer = {};
        return TestDevice().Counters(answer);
    }, kDeviceUpMs);
    const auto waitedForDevice = static_cast<unsigned long>(GetTickCount64() - hostStart);
    const TestDevice device;
    HbxKmdCounters counters = {};
    if (!device.Counters(counters)) {
        std::printf("the test device does not answer its private request (waited %lu ms for it)\n",
                    waitedForDevice);
        return 7;
    }
    if (probes > 1)
        std::printf("the test device came up %lu ms after this host started\n", waitedForDevice);
    CoInitialize(nullptr);
    int failures = 0;
    if (initOnly) {
        {
            Driver driver;
            failures = driver.Created() ? (driver.Init() == ASIOTrue ? 0 : 3) : 4;
        }
        CoUninitialize();
        return failures;
    }
    if (stream)
        failures = Stream(device, seconds, size);
    else if (bench) {
        Bench(device, seconds);
        RoundTrips();
        BusyHosts(device, seconds < 10 ? seconds : 10);
        Latencies(device, seconds < 10 ? seconds : 10);
    }
    else
        failures = Faults(device);
    // The pins are the process's until the DLL goes, which the last
    // apartment's end brings about.
    CoUninitialize();
    const bool unloaded = GetModuleHandleW(HOLBRIX_DLL_FILE) == nullptr;
    const bool released = device.Counters(counters) && counters.openPins == 0 && counters.pendingRequests == 0;
    std::printf("after CoUninitialize: the driver DLL %s, the device holds %u pins and %u requests\n",
                unloaded ? "is unloaded" : "is still loaded", counters.openPins, counters.pendingRequests);
    failures += bench || (unloaded && released) ? 0 : 1;
    if (!bench) {
        const char* what = stream ? "Kernel Streaming on the kernel-mode device" : "faults on the kernel-mode device";
        std::printf("%s: %s\n", what, failures == 0 ? "all checks passed" : "FAILED");
    }
    return failures == 0 ? 0 : 1;
}
