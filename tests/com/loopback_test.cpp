// A host's loopback (outputs cabled to inputs) through the driver as the
// class factory makes it, on the simulated device's real-time clock, for
// each back end and mode: every input frame is an output frame or silence,
// never one handed out before, and the round trip a host counts is what
// getLatencies says, beside the device's own loopback delay, at every start.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/guids.h"
#include "core/driver_object.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/busy_host.h"
#include "host/factory_driver.h"
#include "host/loopback_bench.h"
#include "host/private_driver_files.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

constexpr ULONG kDeviceDelay = 37;  // the cable's own frames
// A host that spins for 80% of its period takes a core of its own; on two,
// Wine's own threads and the device's starve beside it (measured: every run
// held up at the device).
constexpr int kBusyHostCores = 3;


class Loopback : public ::testing::Test {
protected:
    void Write(const wchar_t* key, int value) { m_files.Write(key, value); }
    // An exclusive fill the machine holds up past its period boundary.
    void ExclusiveLateFill(bool wokenLate);
    PrivateDriverFiles m_files;
};

// What the machine did to the device so far, each of which moves the round
// trip at the device: output that came after the device had run dry, or too
// late for the loopback to hear it, and captured frames it had nowhere to put.
struct DeviceGlitches {
    uint64_t late = 0;
    uint64_t lost = 0;
};
DeviceGlitches Glitches(const devsim::KsDeviceSim* ks, const devsim::WasapiDeviceSim* wasapi)
{
    // Capture frames the pin loses before its first request are the start's
    // own (the pin runs a moment before it): only later losses move the trip.
    if (ks != nullptr)
        return {ks->Stats(devsim::HolbrixPath(), devsim::kHolbrixRenderPin).lateRequests,
                ks->Stats(devsim::HolbrixPath(), devsim::kHolbrixCapturePin).lostMidStream};
    if (wasapi != nullptr)
        return {wasapi->Stats(eRender).starvedFrames + wasapi->Stats(eRender).lateFrames,
                wasapi->Stats(eCapture).lostFrames};
    return {};
}

// The simulated device of a case (API mode 0: Kernel Streaming, 1: WASAPI)
// on its real-time clock, its outputs cabled to its inputs.
struct LoopbackDevice {
    explicit LoopbackDevice(int apiMode)
    {
        if (apiMode == 0) {
            ks = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), devsim::Clock::RealTime);
            ks->SetLoopback(kDeviceDelay);
        } else {
            wasapi = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints(), devsim::Clock::RealTime);
            wasapi->SetLoopback(kDeviceDelay);
        }
    }
    std::unique_ptr<devsim::KsDeviceSim> ks;
    std::unique_ptr<devsim::WasapiDeviceSim> wasapi;
};

// No input frame handed out twice, out of order, or made up.
void ExpectEveryFrameOnce(const LoopbackFigures& f)
{
    EXPECT_EQ(0u, f.stale);
    EXPECT_EQ(0u, f.repeated);
    EXPECT_EQ(0u, f.broken);
}

// One line per run the machine held up, for the message of a case that had none left alone.
void NoteHeldUp(std::string& out, int run, uint64_t late, uint64_t lost, const CCaptureQueue::Counts& queue,
                bool heardSilence, const CGrenlowDriver::HostLateness& hostLate)
{
    out += "\n  run " + std::to_string(run) + ": " + std::to_string(late) + " late requests, " +
           std::to_string(lost) + " frames lost at the device, " + std::to_string(queue.corrections) +
           " corrections, " + std::to_string(queue.silenceFilled) + " silence-filled, " +
           std::to_string(hostLate.silencedFrames) + " frames silenced for a late host" +
           (heardSilence ? ", silence through the loopback" : "");
}

}  // namespace

TEST_F(Loopback, RoundTripIsWhatGetLatenciesSaysAtEveryStartAndNoFrameComesTwice)
{
    const struct {
        const char* what;
        int apiMode;
        int wasapiMode;
        long size;
        uint64_t silentFirst, silentCount;  // capture packets flagged silent (WASAPI)
        int ksPackets;  // "KSPackets" (0 is out of range: sixteen)
        double busyShare;  // of each period the host computes in bufferSwitch
        uint64_t captureStartsLater = 0;  // device frames between the streams' beginnings (WASAPI)
        uint64_t lostFirst = 0, lostCount = 0;  // capture packets the endpoint loses (WASAPI)
        DWORD captureHeldUs = 0;  // the capture thread held up after its first request (KS)
        bool noPositions = false;  // the pins do not tell their stream positions (KS)
    } cases[] = {
        {"Kernel Streaming 128", 0, 0, 128, 0, 0, 0, 0},
        {"Kernel Streaming 512", 0, 0, 512, 0, 0, 0, 0},
        {"Kernel Streaming 128, 4 packets", 0, 0, 128, 0, 0, 4, 0},
        {"Kernel Streaming 512, 8 packets", 0, 0, 512, 0, 0, 8, 0},
        // A heavy session: the device is serviced while the host computes.
        {"Kernel Streaming 1024, busy host", 0, 0, 1024, 0, 0, 0, 0.8},
        {"Kernel Streaming 128, busy host", 0, 0, 128, 0, 0, 0, 0.8},
        // The capture thread is preempted right after its first request: when
        // it goes on says nothing of when its stream began.
        {"Kernel Streaming 128, capture thread held up after its first request", 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 700},
        {"Kernel Streaming 512, pins without stream positions", 0, 0, 512, 0, 0, 0, 0, 0, 0, 0, 0, true},
        {"WASAPI exclusive 192, silent packets", 1, 1, 192, 40, 3, 0, 0},
        {"WASAPI exclusive 512", 1, 1, 512, 0, 0, 0, 0},
        {"WASAPI exclusive 512, busy host", 1, 1, 512, 0, 0, 0, 0.8},
        {"WASAPI shared 512, silent packets", 1, 0, 512, 30, 2, 0, 0},
        {"WASAPI shared 1024, busy host", 1, 0, 1024, 0, 0, 0, 0.8},
        // The endpoints' streams begin apart: their clocks say by how much.
        {"WASAPI shared 512, capture begins 300 frames later", 1, 0, 512, 0, 0, 0, 0, 300},
        {"WASAPI exclusive 192, capture begins 100 frames later", 1, 1, 192, 0, 0, 0, 0, 100},
        {"WASAPI exclusive 192, capture begins 25 frames later", 1, 1, 192, 0, 0, 0, 0, 25},
        // Packets the endpoint lost: silence in their place, then the inputs as before.
        {"WASAPI shared 512, capture packets lost", 1, 0, 512, 0, 0, 0, 0, 0, 20, 2},
        // Longer than the capture packet and the cushion: the silence the
        // inputs got while waiting is more than the queue passes over unasked.
        {"WASAPI shared 512, five capture packets lost", 1, 0, 512, 0, 0, 0, 0, 0, 20, 5},
        {"WASAPI exclusive 192, capture packets lost", 1, 1, 192, 0, 0, 0, 0, 0, 100, 3},
    };
    const int cores = testenv::RunCores();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.busyShare > 0 && cores != 0 && cores < kBusyHostCores) {
            std::printf("%s: skipped, the host's spin takes one of the %d cores this run has (it needs %d)\n",
                        c.what, cores, kBusyHostCores);
            continue;
        }
        Write(L"APIMode", c.apiMode);
        Write(L"WASAPIMode", c.wasapiMode);
        Write(L"KSPackets", c.ksPackets);
        LoopbackDevice device(c.apiMode);
        std::unique_ptr<devsim::KsDeviceSim>& ks = device.ks;
        std::unique_ptr<devsim::WasapiDeviceSim>& wasapi = device.wasapi;
        if (ks) {
            ks->HoldAfterFirstCaptureRequest(c.captureHeldUs);
            ks->RefuseStreamPositions(c.noPositions);
        }
        if (wasapi) {
            wasapi->SetSilentCapturePackets(c.silentFirst, c.silentCount);
            wasapi->SetCaptureStartDelay(c.captureStartsLater);
            wasapi->LoseCapturePackets(c.lostFirst, c.lostCount);
        }
        {
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            LoopbackMeter meter(host, c.size);
            std::unique_ptr<BusyHost> busy;
            if (c.busyShare > 0)
                busy = std::make_unique<BusyHost>(host, c.size, c.busyShare);
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, c.size));
            long reported = -1;
            // Starts and whole runs the machine left alone, whose round trip
            // is checked. A busy machine (CI has two cores) can hold up
            // several in a row, so runs go on until three starts and one
            // whole run were left alone, up to a bound.
            int cleanStarts = 0, cleanRuns = 0;
            std::vector<long long> firstTrips;  // of the starts left alone
            std::string heldUp;
            // A busy host must leave the device alone in most runs, not one.
            const int runsWanted = busy ? 3 : 1;
            for (int run = 0; run < 16 && (cleanStarts < 3 || cleanRuns < runsWanted); ++run) {
                SCOPED_TRACE(run);
                meter.Reset();
                // A run the machine held up at the device (output that came
                // after it had run dry, or too late for the loopback; captured
                // frames with nowhere to go) moves the round trip at the
                // device itself: its frames are checked, its round trip not.
                // Each start's own first request comes late, the pin running
                // before it gets one.
                CGrenlowDriver* driver = static_cast<CGrenlowDriver*>(host.Driver());
                const DeviceGlitches before = Glitches(ks.get(), wasapi.get());
                const uint64_t droppedBefore = wasapi ? wasapi->Stats(eCapture).droppedFrames : 0;
                ASSERT_EQ(ASE_OK, host.Driver()->start());
                EXPECT_TRUE(testenv::WaitUntil([&] { return meter.Figures().captured > 0; }, 10000));
                // Where things stood when the first looped-back frame had come
                // (or a little later): a start held up before it moves the
                // first round trip.
                const DeviceGlitches atFirst = Glitches(ks.get(), wasapi.get());
                const CCaptureQueue::Counts queueAtFirst = driver->CaptureQueue().Stats();
                EXPECT_TRUE(testenv::WaitUntil([&] { return meter.Figures().captured > 16384; }, 10000));
                // Taken before stop: the streaming threads end before the
                // streams do, and the device starves in between.
                const DeviceGlitches after = Glitches(ks.get(), wasapi.get());
                EXPECT_EQ(ASE_OK, host.Driver()->stop());
                long input = 0, output = 0;
                ASSERT_EQ(ASE_OK, host.Driver()->getLatencies(&input, &output));
                // WASAPI's report follows where the streams began, which
                // moves from start to start (the two streams' Start calls
                // come a moment apart, more on a busy machine): each start's
                // report is held to its own round trip below instead.
                if (run > 0 && ks != nullptr) {
                    EXPECT_EQ(reported, input + output) << "the same latencies after a start";
                }
                reported = input + output;
                const LoopbackFigures& f = meter.Figures();
                const CCaptureQueue::Counts queue = driver->CaptureQueue().Stats();
                // A host that computes for most of its period is never late:
                // it has the whole period, whatever the device's queue.
                const CGrenlowDriver::HostLateness hostLate = driver->HostLate();
                ExpectEveryFrameOnce(f);
                ASSERT_TRUE(f.Came());
                // Silent packets are silence in their place, not a slip.
                if (c.silentCount != 0) {
                    EXPECT_GT(f.silent, 0u);
                }
                const uint64_t startLate = ks != nullptr ? 1 : 0;
                // The round trip a start begins with is what getLatencies
                // says, to the grain of what the driver knows of where the
                // device's two streams stand: read from the pins' positions,
                // a frame or two.
                // The simulated KS pin counts apart what it loses before its
                // first request; a WASAPI capture endpoint may overflow
                // before the capture thread's first read, and that is the
                // start's own.
                const uint64_t lostFrom = ks != nullptr ? before.lost : atFirst.lost;
                // On Kernel Streaming every start the device's counters show
                // left alone is judged. A WASAPI start held up between its two
                // stream starts (the render thread descheduled there) shows in
                // no counter, nor does a KS thread held up between its first
                // request and its time stamp (pins without positions): those
                // cases judge the median of their starts, to a device packet.
                const bool byPositions = ks != nullptr && !c.noPositions;
                if (atFirst.late <= before.late + startLate && atFirst.lost == lostFrom &&
                    queueAtFirst.corrections == 0 && queueAtFirst.silenceFilled == 0) {
                    ++cleanStarts;
                    firstTrips.push_back(f.first - reported);
                    if (byPositions) {
                        EXPECT_NEAR(static_cast<double>(reported + static_cast<long>(kDeviceDelay)),
                                    static_cast<double>(f.first), 2);
                    }
                }
                // Silence the driver did not make, beyond the packets flagged
                // silent, came through the device's loopback: the device's doing.
                const uint64_t flaggedSilent = c.silentCount * static_cast<uint64_t>(c.size);
                const uint64_t dropped = wasapi ? wasapi->Stats(eCapture).droppedFrames - droppedBefore : 0;
                if (c.lostCount != 0) {
                    EXPECT_GT(dropped, 0u) << "the endpoint lost the packets";
                }
                const bool heardSilence = f.silent > queue.silenceFilled + flaggedSilent + dropped;
                // What the endpoint lost was needed before its next packet said
                // so: the queue filled that in, and passed as much of the lost
                // frames' silence over when it came.
                const uint64_t ownFill = queue.silenceFilled - std::min(queue.silenceFilled, dropped);
                // A capture thread the machine held up past the cushion got
                // silence for what came late (counted by the driver). On
                // Kernel Streaming with stream positions the driver accounts
                // for what the device lost or played as silence: those runs
                // keep their round trip too, and are judged.
                const bool deviceHeldUp = after.late > before.late + startLate || after.lost > lostFrom ||
                                          ownFill != 0 || heardSilence;
                if ((deviceHeldUp && !byPositions) || queue.corrections != 0 || hostLate.silencedFrames != 0) {
                    NoteHeldUp(heldUp, run, after.late - before.late, after.lost - lostFrom, queue,
                               heardSilence, hostLate);
                    continue;
                }
                if (deviceHeldUp) {
                    // Accounted for at the device: the frames between a dry
                    // render stream and the pass-over for it come back a
                    // little late, and after it the round trip is the one
                    // the run began with.
                    EXPECT_EQ(f.first, f.last)
                        << "the inputs slipped at a loss at the device (queue: " << queue.silenceFilled
                        << " silence-filled, " << queue.dropped << " dropped; " << f.silent
                        << " silent frames heard; round trips " << f.lowest << ".." << f.highest << ")";
                    NoteHeldUp(heldUp, run, after.late - before.late, after.lost - lostFrom, queue, heardSilence,
                               hostLate);
                    continue;
                }
                ++cleanRuns;
                // One round trip for the whole run.
                EXPECT_EQ(f.lowest, f.highest)
                    << "the inputs slipped (queue: " << queue.silenceFilled << " silence-filled, "
                    << queue.dropped << " dropped; " << f.silent << " silent frames heard, first trip "
                    << f.first << ")";
            }
            EXPECT_GE(cleanStarts, 1) << "every start was held up by the machine:" << heldUp;
            if ((ks == nullptr || c.noPositions) && !firstTrips.empty()) {
                std::sort(firstTrips.begin(), firstTrips.end());
                std::string trips;
                for (long long trip : firstTrips)
                    trips += " " + std::to_string(trip);
                EXPECT_NEAR(static_cast<double>(kDeviceDelay), static_cast<double>(firstTrips[firstTrips.size() / 2]),
                            45)
                    << "the median of the starts' first round trips beyond what each start reported:" << trips;
            }
            EXPECT_GE(cleanRuns, runsWanted) << "the runs were held up:" << heldUp
                                    << (wasapi != nullptr ? "\n  the simulated endpoints' clock stood " +
                                                                std::to_string(wasapi->ClockStalls()) +
                                                                " times for the machine"
                                                          : std::string());
        }
        ReleaseKsDevice();
    }
}

// A host that overruns its period once, by several periods: the halves it
// was late with play as silence and the calls it could not have are
// skipped, both counted; every output it did write plays in its place, so
// the round trip after the overrun is the one before it.
TEST_F(Loopback, AHostThatOverrunsGetsSilenceInItsPlaceAndTheRoundTripStays)
{
    const struct {
        const char* what;
        int apiMode, wasapiMode;
        long size;
        const wchar_t* logPrefix;
    } cases[] = {
        {"Kernel Streaming 128", 0, 0, 128, L"KS"},
        // The device plays the buffer it took while the next is filled: the
        // padding, which counts only that next one, says nothing of it.
        {"WASAPI exclusive 192", 1, 1, 192, L"WASAPI"},
    };
    // Longer than the sixteen requests queued at the device, and than an
    // exclusive endpoint's buffer: a shorter one is waited for, the device
    // playing what it holds.
    constexpr double kOverrunPeriods = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(L"APIMode", c.apiMode);
        Write(L"WASAPIMode", c.wasapiMode);
        Write(L"KSPackets", 0);
        LoopbackDevice device(c.apiMode);
        std::unique_ptr<devsim::KsDeviceSim>& ks = device.ks;
        std::unique_ptr<devsim::WasapiDeviceSim>& wasapi = device.wasapi;
        {
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            LoopbackMeter meter(host, c.size);
            LARGE_INTEGER frequency;
            QueryPerformanceFrequency(&frequency);
            const LONGLONG overrunTicks = static_cast<LONGLONG>(kOverrunPeriods * static_cast<double>(c.size) /
                                                                44100.0 * static_cast<double>(frequency.QuadPart));
            std::atomic<size_t> overrunAt{0};
            std::function<void(long, size_t)> inner = host.onSwitch;
            host.onSwitch = [&](long index, size_t number) {
                inner(index, number);
                if (number != overrunAt.load())
                    return;
                LARGE_INTEGER came, now;
                QueryPerformanceCounter(&came);
                do
                    QueryPerformanceCounter(&now);
                while (now.QuadPart - came.QuadPart < overrunTicks);
            };
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, c.size));
            CGrenlowDriver* driver = static_cast<CGrenlowDriver*>(host.Driver());
            // Runs the machine held up at the device are not judged; each one
            // that was not must show the overrun and nothing else. A KS
            // start's own first request comes late.
            const uint64_t startLate = ks ? 1 : 0;
            int judged = 0;
            std::string heldUp;
            for (int run = 0; run < 8 && judged < 2; ++run) {
                SCOPED_TRACE(run);
                meter.Reset();
                overrunAt = static_cast<size_t>(51200 / c.size);
                m_files.StartLogAfresh();
                const DeviceGlitches before = Glitches(ks.get(), wasapi.get());
                ASSERT_EQ(ASE_OK, host.Driver()->start());
                EXPECT_TRUE(testenv::WaitUntil([&] { return host.SwitchCount() > 2 * overrunAt.load(); }, 10000));
                const DeviceGlitches after = Glitches(ks.get(), wasapi.get());
                ASSERT_EQ(ASE_OK, host.Driver()->stop());
                const LoopbackFigures& f = meter.Figures();
                const CCaptureQueue::Counts queue = driver->CaptureQueue().Stats();
                const CGrenlowDriver::HostLateness late = driver->HostLate();
                ExpectEveryFrameOnce(f);
                // The overrun is the host's, whatever the machine did.
                EXPECT_GT(late.silencedFrames, 0u);
                EXPECT_GT(late.missedSwitches, 0u);
                const std::wstring log = testenv::ReadUtf16(m_files.LogPath());
                EXPECT_NE(std::wstring::npos,
                          log.find(std::wstring(c.logPrefix) + L" - the host was late: frames played as silence = " +
                                   std::to_wstring(late.silencedFrames) + L", buffer switches missed = " +
                                   std::to_wstring(late.missedSwitches)))
                    << testenv::Narrow(log);
                if (after.late > before.late + startLate || after.lost > before.lost || queue.corrections != 0 ||
                    queue.silenceFilled != 0) {
                    NoteHeldUp(heldUp, run, after.late - before.late, after.lost - before.lost, queue, false, late);
                    continue;
                }
                ++judged;
                ASSERT_TRUE(f.Came());
                EXPECT_EQ(f.lowest, f.highest) << "the outputs moved at the overrun";
                EXPECT_NEAR(static_cast<double>(f.first), static_cast<double>(f.lowest), 0);
                // What was silenced came back as silence, and nothing else did.
                EXPECT_GT(f.silent, 0u);
            }
            EXPECT_GE(judged, 2) << "the runs were held up:" << heldUp;
        }
        ReleaseKsDevice();
    }
}

// A fill the machine holds up past the period boundary it was meant for: the
// exclusive endpoint starves that period and plays the fill a period late.
// The driver drops the next period's outputs (counted), so that every fill
// after it plays in its own period again: the run keeps the round trip it
// began with, all but the late fill's frames.
TEST_F(Loopback, AnExclusiveFillThatCameLateLeavesTheRoundTripWhereItWas)
{
    // Held inside a fill, past one boundary; or woken late, past one boundary
    // (the fill before it played, then the endpoint had nothing).
    for (bool wokenLate : {false, true}) {
        SCOPED_TRACE(wokenLate ? "woken late" : "held inside the fill");
        ExclusiveLateFill(wokenLate);
    }
}

void Loopback::ExclusiveLateFill(bool wokenLate)
{
    Write(L"APIMode", 1);
    Write(L"WASAPIMode", 1);
    Write(L"KSPackets", 0);
    LoopbackDevice device(1);
    devsim::WasapiDeviceSim& wasapi = *device.wasapi;
    constexpr long kSize = 192;
    constexpr uint64_t kPeriod = 133;  // the endpoints' shortest period, 3 ms
    // About 1.2 s into each run; held 4 ms, past one boundary and short of two.
    constexpr uint64_t kHeldCall = 400;
    if (wokenLate)
        wasapi.HoldRenderPadding(kHeldCall, 4);
    else
        wasapi.HoldRenderRelease(kHeldCall, 4);
    {
        TestHost host(CreateThroughFactory());
        ASSERT_NE(nullptr, host.Driver());
        LoopbackMeter meter(host, kSize);
        ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, kSize));
        CGrenlowDriver* driver = static_cast<CGrenlowDriver*>(host.Driver());
        int judged = 0;
        std::string heldUp;
        for (int run = 0; run < 8 && judged < 2; ++run) {
            SCOPED_TRACE(run);
            meter.Reset();
            m_files.StartLogAfresh();
            const DeviceGlitches before = Glitches(nullptr, &wasapi);
            ASSERT_EQ(ASE_OK, host.Driver()->start());
            // Well past the held fill: 2.5 s of frames back.
            EXPECT_TRUE(testenv::WaitUntil([&] { return meter.Figures().captured > 110000; }, 15000));
            const DeviceGlitches after = Glitches(nullptr, &wasapi);
            ASSERT_EQ(ASE_OK, host.Driver()->stop());
            const LoopbackFigures& f = meter.Figures();
            const CCaptureQueue::Counts queue = driver->CaptureQueue().Stats();
            const CGrenlowDriver::HostLateness late = driver->HostLate();
            ExpectEveryFrameOnce(f);
            ASSERT_TRUE(f.Came());
            // Only a run whose one starved period is the held fill's is judged:
            // the machine may hold up a fill too.
            if (after.late - before.late != kPeriod || after.lost != before.lost || queue.corrections != 0 ||
                late.silencedFrames != 0) {
                NoteHeldUp(heldUp, run, after.late - before.late, after.lost - before.lost, queue, false, late);
                continue;
            }
            ++judged;
            const std::wstring log = testenv::ReadUtf16(m_files.LogPath());
            EXPECT_NE(std::wstring::npos,
                      log.find(L"WASAPI - render frames dropped after a fill that came late = " +
                               std::to_wstring(kPeriod)))
                << testenv::Narrow(log);
            // The late fill's own frames came back a period late; every other
            // frame at the round trip the run began with.
            const auto first = f.trips.find(f.first);
            ASSERT_NE(f.trips.end(), first);
            EXPECT_LE(f.captured - first->second, kPeriod) << "the outputs moved after the late fill";
            EXPECT_EQ(f.first + static_cast<long long>(kPeriod), f.highest);
        }
        EXPECT_GE(judged, 2) << "the runs were held up:" << heldUp;
    }
    wasapi.HoldRenderRelease(0, 0);
    wasapi.HoldRenderPadding(0, 0);
}
