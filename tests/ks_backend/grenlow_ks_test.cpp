// The Kernel Streaming driver object on the simulated device, created through
// the class factory as a host creates it: init finds the pins, audio moves
// both ways frame-locked to the render clock, and every host call returns,
// also when the device fails or goes away mid-stream.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <vector>

#include "base/guids.h"
#include "driver_inspector.h"
#include "core/driver_object.h"
#include "device_sim/ks_device_sim.h"
#include "host/factory_driver.h"
#include "dialog_harness.h"
#include "diagnostics/log.h"
#include "host/loopback_bench.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "ks_backend/ks_streaming.h"
#include "settings/setting.h"
#include "settings_file.h"
#include "test_env.h"

namespace {

constexpr DWORD kWatchdogMs = 20000;
constexpr ULONG kRenderPinId = 0;   // the simulated filter's render sink
constexpr ULONG kCapturePinId = 3;  // and its capture sink
// Requests each streaming thread keeps with the device.
constexpr size_t kPacketsInFlight = kKsPacketCount;

template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms = kWatchdogMs)
{
    return testenv::WaitUntil(condition, ms);
}

// The sample a host writes for stream frame `frame` on `channel`; distinct
// over 8192 frames, so that a loopback offset cannot be mistaken.
int16_t StreamSample(long frame, long channel)
{
    return static_cast<int16_t>(((frame * 4 + channel) * 7 + 3) & 0x7fff);
}

class KsDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log.Open(m_folder.File(L"driver.log").c_str());
        m_savedLog = g_pLog;
        g_pLog = &m_log;
        UseSimulator(devsim::Clock::Fast);
    }
    void TearDown() override
    {
        m_hosts.clear();
        ReleaseKsDevice();  // the pins are the process's: the next test finds none
        m_sim.reset();
        g_pLog = m_savedLog;
    }
    void UseSimulator(devsim::Clock clock)
    {
        m_hosts.clear();
        ReleaseKsDevice();
        m_sim.reset();
        m_sim = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), clock);
    }

    // A driver object made as COM makes it for a host: the class factory's
    // CreateInstance running the creator of the stored API mode.
    TestHost& NewHost()
    {
        HRESULT hr = E_FAIL;
        IASIO* driver = CreateThroughFactory(&hr);
        EXPECT_EQ(S_OK, hr);
        m_hosts.push_back(std::make_unique<TestHost>(driver));
        return *m_hosts.back();
    }
    // A host with four inputs and four outputs at `size`, on a device whose
    // outputs come back at its inputs 100 frames later.
    TestHost& LoopbackHost(long size)
    {
        m_sim->SetLoopback(100);
        TestHost& host = NewHost();
        EXPECT_EQ(ASIOTrue, host.Driver()->init(nullptr));
        EXPECT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size));
        return host;
    }
    devsim::StreamStats PinStats(ULONG pinId) const { return m_sim->Stats(devsim::HolbrixPath(), pinId); }
    static CGrenlowDriver* Object(TestHost& host)
    {
        return static_cast<CGrenlowDriver*>(host.Driver());
    }
    // The log's texts, from line `from` on.
    std::vector<std::wstring> LogTexts(size_t from = 0) const
    {
        std::vector<std::wstring> texts;
        for (const std::wstring& line :
             testenv::SplitLines(testenv::ReadUtf16(m_folder.File(L"driver.log")))) {
            const size_t at = line.find(L"> ");
            if (at != std::wstring::npos)
                texts.push_back(line.substr(at + 2));
        }
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(from, texts.size())));
        return texts;
    }
    int Count(const std::wstring& text) const
    {
        int n = 0;
        for (const std::wstring& line : LogTexts())
            n += line == text ? 1 : 0;
        return n;
    }

    testenv::TempFolder m_folder;
    settingsfile::ScopedSettingsFile m_settings;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    std::unique_ptr<devsim::KsDeviceSim> m_sim;
    std::vector<std::unique_ptr<TestHost>> m_hosts;
};

}  // namespace

TEST_F(KsDriver, InitFindsBothPinsOnceAndEveryObjectSharesThem)
{
    TestHost& first = NewHost();
    char name[32] = {};
    first.Driver()->getDriverName(name);
    EXPECT_STREQ("ASIO Holbrix", name);
    EXPECT_EQ(ASE_NotPresent, first.Driver()->start()) << "start before init: no pins";
    EXPECT_FALSE(CDriverInspector::Running(*Object(first)));

    EXPECT_EQ(ASIOTrue, first.Driver()->init(nullptr));
    EXPECT_EQ(2u, m_sim->PinCreations());
    EXPECT_EQ(ASIOTrue, first.Driver()->init(nullptr)) << "init twice";
    TestHost& second = NewHost();
    EXPECT_EQ(ASIOTrue, second.Driver()->init(nullptr));
    EXPECT_EQ(2u, m_sim->PinCreations()) << "the pins are found once per process";

    ASSERT_EQ(ASE_OK, first.CreateBuffers({0}, {0}, 256));
    long in = 0, out = 0;
    EXPECT_EQ(ASE_OK, first.Driver()->getLatencies(&in, &out));
    // Sixteen render packets ahead (706 frames), one capture packet and the
    // cushion behind (45 + 176), each beside one buffer half.
    EXPECT_EQ(256 + 45 + 176, in);
    EXPECT_EQ(256 + 706, out);
    EXPECT_EQ(ASE_OK, first.Driver()->stop()) << "stop without start";
    EXPECT_EQ(1, Count(L"KS - Stop") - 1) << "createBuffers stops first, then the stop";
}

TEST_F(KsDriver, PreferredBufferSizeComesFromTheSettingsFileAtEveryCall)
{
    TestHost& host = NewHost();
    const struct {
        const wchar_t* entry;  // null: no key
        long preferred;
    } cases[] = {{nullptr, 512}, {L"DefSampleSize=100", 512}, {L"DefSampleSize=2000", 512},
                 {L"DefSampleSize=256", 256}, {L"DefSampleSize=1000", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testenv::Narrow(c.entry != nullptr ? c.entry : L"no key"));
        m_settings.WriteConfig(c.entry != nullptr ? std::vector<std::wstring>{c.entry}
                                                  : std::vector<std::wstring>{});
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, host.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        EXPECT_EQ(128, minSize);
        EXPECT_EQ(1024, maxSize);
        EXPECT_EQ(c.preferred, preferred);
        EXPECT_EQ(32, granularity);
    }
    EXPECT_EQ(ASE_InvalidParameter, host.Driver()->getBufferSize(nullptr, nullptr, nullptr, nullptr));
}

// The whole path: outputs to the device, the device's loopback back into the
// inputs, bit for bit, with the host called on the render thread every half;
// also with capture requests completing out of order, which must reach the
// inputs in their order all the same.
class KsLoopback : public KsDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(KsLoopback, ArrivesBitExactOnAllFourChannels)
{
    constexpr long kSize = 128;
    constexpr ULONG kDelay = 100;
    constexpr size_t kSwitches = 400;
    // The fast clock waits for the driver's requests, so no frame is lost to
    // the machine's scheduling.
    m_sim->SetLoopback(kDelay);
    m_sim->SwapCaptureCompletions(GetParam());
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, kSize));
    std::vector<int16_t> inputs;  // the input stream, as the host received it
    host.onSwitch = [&](long index, size_t number) {
        // Switch n fills the half that plays as stream block n.
        for (size_t j = 0; j < 4; ++j)
            for (long k = 0; k < kSize; ++k)
                host.SetSample(4 + j, index, k,
                               StreamSample(static_cast<long>(number) * kSize + k,
                                            static_cast<long>(j)));
        if (number < 2 || number >= kSwitches)
            return;  // the start-up calls come before anything is captured
        for (long k = 0; k < kSize; ++k)
            for (size_t j = 0; j < 4; ++j)
                inputs.push_back(host.Sample(j, index, k));
    };
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= kSwitches; })) << [&] {
        const devsim::StreamStats render = m_sim->Stats(devsim::HolbrixPath(), kRenderPinId);
        const devsim::StreamStats capture = m_sim->Stats(devsim::HolbrixPath(), kCapturePinId);
        return "stalled at switch " + std::to_string(host.SwitchCount()) + ", device frame " +
               std::to_string(m_sim->DeviceFrame()) + "; render " + std::to_string(render.completed) +
               " completed, " + std::to_string(render.queued) + " queued; capture " +
               std::to_string(capture.completed) + " completed, " + std::to_string(capture.queued) +
               " queued, " + std::to_string(capture.heldBack) + " held back";
    }();
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
    EXPECT_FALSE(CDriverInspector::HasRenderThread(*Object(host))) << "stop returned before its threads ended";
    EXPECT_FALSE(CDriverInspector::HasCaptureThread(*Object(host)));

    const size_t switches = host.SwitchCount();
    const DWORD renderThread = host.Switch(2).threadId;
    EXPECT_NE(GetCurrentThreadId(), renderThread);
    for (size_t i = 0; i < switches; ++i) {
        EXPECT_EQ(static_cast<long>(i % 2), host.Switch(i).index) << i;
        if (i >= 2) {
            EXPECT_EQ(renderThread, host.Switch(i).threadId) << i;
        }
    }

    // What the device played is what the host wrote, block after block.
    // (The last packets sent were still with the device at stop.)
    const std::vector<int16_t> rendered = m_sim->Rendered(devsim::HolbrixPath());
    const long renderedFrames = static_cast<long>(rendered.size() / 4);
    const long filledFrames = static_cast<long>(switches - 2) * kSize;
    ASSERT_GE(renderedFrames, filledFrames - 16 * 45 - kSize);
    long renderMismatches = 0;
    for (long f = 0; f < std::min(renderedFrames, filledFrames); ++f)
        for (long c = 0; c < 4; ++c)
            renderMismatches += rendered[4 * f + c] != StreamSample(f, c) ? 1 : 0;
    EXPECT_EQ(0, renderMismatches);

    // The inputs are the rendered stream one round trip later, bit for bit,
    // at one offset for the whole run; a frame that was not captured in time
    // is silence, never the samples of an earlier pass.
    const long inputFrames = static_cast<long>(inputs.size() / 4);
    const auto matches = [&](long f, long lag) {
        if (f < lag)
            return false;
        for (long c = 0; c < 4; ++c)
            if (inputs[4 * f + c] != StreamSample(f - lag, c))
                return false;
        return true;
    };
    const auto silent = [&](long f) {
        for (long c = 0; c < 4; ++c)
            if (inputs[4 * f + c] != 0)
                return false;
        return true;
    };
    constexpr long kMaxRoundTrip = 16 * 45 * 2 + 1764 + kDelay;
    long lag = -1, slips = 0, silence = 0, wrong = 0, leadIn = 0;
    for (long f = 0; f < inputFrames; ++f) {
        if (lag >= 0 && matches(f, lag))
            continue;
        if (silent(f)) {
            ++(lag < 0 ? leadIn : silence);
            continue;
        }
        long found = -1;
        for (long l = kDelay; l <= kMaxRoundTrip && found < 0; ++l)
            if (matches(f, l))
                found = l;
        if (found < 0) {
            ++wrong;
            continue;
        }
        slips += lag >= 0 ? 1 : 0;
        lag = found;
    }
    long inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, host.Driver()->getLatencies(&inputLatency, &outputLatency));
    // The host counts from the buffer it writes to the buffer the sound comes
    // back in: two buffer halves more than the frame exchange's own distance.
    const long measured = lag - static_cast<long>(kDelay) + 2 * kSize;
    std::cout << "loopback: round trip " << measured << " frames beside the device's delay of "
              << kDelay << ", reported " << inputLatency + outputLatency << "; " << slips
              << " slips, " << silence << " frames of silence after a lead-in of " << leadIn << "\n";
    EXPECT_EQ(0, wrong) << "input frames that are neither a rendered frame nor silence";
    EXPECT_GE(lag, static_cast<long>(kDelay));
    // The fast clock runs the device as far ahead as the requests in flight
    // allow, so the capture thread can fall behind by more than the cushion
    // and the offset move (a slip is silence, never an old frame); the round
    // trip against getLatencies is the real-time clock's matter (./run bench).
    EXPECT_LE(lag, kMaxRoundTrip);
    // Timing is the machine's: reported, not judged.
    const devsim::StreamStats played = m_sim->Stats(devsim::HolbrixPath(), kRenderPinId);
    std::cout << "render: " << played.completed << " packets, " << played.lateRequests
              << " late, " << played.starvedFrames << " frames starved\n";
}

INSTANTIATE_TEST_SUITE_P(CaptureCompletions, KsLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "OutOfOrder" : "InOrder";
                         });

// A host that releases without stop while the device still holds every
// request: the threads cancel them and wait before their packets go.
TEST_F(KsDriver, ReleaseWithoutStopCancelsTheRequestsInFlight)
{
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0, 1}, {0, 1}, 128));
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 10; }));
    m_sim->HoldStreamRequests(true);
    const auto queued = [&](ULONG pin) { return m_sim->Stats(devsim::HolbrixPath(), pin).queued; };
    // Every request is sent again and now stays with the device.
    ASSERT_TRUE(WaitUntil([&] {
        return queued(kRenderPinId) == kPacketsInFlight && queued(kCapturePinId) == kPacketsInFlight;
    }));
    const uint64_t renderDone = m_sim->Stats(devsim::HolbrixPath(), kRenderPinId).completed;
    const uint64_t captureDone = m_sim->Stats(devsim::HolbrixPath(), kCapturePinId).completed;

    IASIO* driver = host.Driver();
    host.Forget();
    EXPECT_EQ(0u, driver->Release());
    EXPECT_EQ(1, Count(L"KS - Destructor"));
    // Had any request outlived its thread, the device would hold it still and
    // complete it into freed packets once it lets requests go.
    EXPECT_EQ(0u, queued(kRenderPinId));
    EXPECT_EQ(0u, queued(kCapturePinId));
    m_sim->HoldStreamRequests(false);
    EXPECT_EQ(renderDone, m_sim->Stats(devsim::HolbrixPath(), kRenderPinId).completed);
    EXPECT_EQ(captureDone, m_sim->Stats(devsim::HolbrixPath(), kCapturePinId).completed);
    EXPECT_EQ(0, Count(L"KS - requests still pending at thread end, packets kept"));
}

// The device goes away mid-stream: the host is no longer called but asked
// once to reset (when it takes the request), stop returns with no thread
// left, start then fails, and init searches again.
TEST_F(KsDriver, UnplugMidStreamEndsCleanlyAndTheNextInitSearchesAgain)
{
    for (bool takesReset : {true, false}) {
        SCOPED_TRACE(takesReset);
        UseSimulator(devsim::Clock::RealTime);
        TestHost& host = NewHost();
        host.answers.resetSelector = takesReset;
        const size_t logFrom = LogTexts().size();
        ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
        ASSERT_EQ(ASE_OK, host.Driver()->start());
        ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 6; }));
        m_sim->Unplug(devsim::HolbrixPath());
        // The driver has seen the device go once the lost stream is logged.
        const auto lostLines = [&] {
            int lost = 0;
            for (const std::wstring& line : LogTexts(logFrom))
                lost += line.rfind(L"KS - stream lost: every ", 0) == 0 ? 1 : 0;
            return lost;
        };
        ASSERT_TRUE(WaitUntil([&] { return lostLines() > 0; }));
        // From then on the device's clock runs on for many buffers, and the
        // host is not called on it: at most the render packets the device
        // finished before it went may still be refilled, one last time.
        constexpr size_t kSize = 128;
        constexpr size_t kRefillSwitches = kPacketsInFlight * 45 / kSize + 1;
        constexpr uint64_t kBuffersAfter = 20;
        static_assert(kRefillSwitches < kBuffersAfter / 2, "a host still called must show");
        const size_t afterUnplug = host.SwitchCount();
        const uint64_t frameAtLoss = m_sim->DeviceFrame();
        ASSERT_TRUE(WaitUntil([&] { return m_sim->DeviceFrame() >= frameAtLoss + kBuffersAfter * kSize; }));
        EXPECT_LE(host.SwitchCount(), afterUnplug + kRefillSwitches) << "the host is called with no device";
        // The lost stream is logged just before the host is asked: a thread
        // held up in between asks it later.
        if (takesReset) {
            EXPECT_TRUE(WaitUntil([&] { return host.MessageCount(kAsioResetRequest) >= 1; }));
        }
        EXPECT_EQ(takesReset ? 1 : 0, host.MessageCount(kAsioResetRequest));
        // Whichever direction loses its last packet first says so, once.
        const std::wstring told = takesReset ? L", reset requested" : L", the host takes no reset request";
        int lost = 0, toldSo = 0;
        for (const std::wstring& line : LogTexts(logFrom)) {
            if (line.rfind(L"KS - stream lost: every ", 0) != 0)
                continue;
            ++lost;
            toldSo += line.size() > told.size() &&
                              line.compare(line.size() - told.size(), told.size(), told) == 0
                          ? 1
                          : 0;
        }
        EXPECT_EQ(1, lost);
        EXPECT_EQ(1, toldSo);
        EXPECT_EQ(ASE_OK, host.Driver()->stop());
        EXPECT_FALSE(CDriverInspector::HasRenderThread(*Object(host)));
        EXPECT_FALSE(CDriverInspector::HasCaptureThread(*Object(host)));
        EXPECT_EQ(takesReset ? 1 : 0, host.MessageCount(kAsioResetRequest)) << "once per run";
        EXPECT_EQ(ASE_NotPresent, host.Driver()->start());
        EXPECT_FALSE(CDriverInspector::Running(*Object(host)));
        EXPECT_EQ(ASIOFalse, host.Driver()->init(nullptr)) << "the device is gone";
    }
}

// Requests the device refuses are traced and leave the rest streaming, on
// either pin (the device refuses the next requests of both, in their order).
TEST_F(KsDriver, RefusedRequestsLeaveTheStreamRunning)
{
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    const auto captured = [&] {
        return m_sim->Stats(devsim::HolbrixPath(), kCapturePinId).completed;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        host.ClearSwitches();
        ASSERT_EQ(ASE_OK, host.Driver()->start());
        ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 6; }));
        m_sim->FailStreamRequests(3, ERROR_GEN_FAILURE);
        const size_t before = host.SwitchCount();
        const uint64_t capturedBefore = captured();
        EXPECT_TRUE(WaitUntil([&] { return host.SwitchCount() >= before + 20; }))
            << "rendering stopped after three refused requests";
        EXPECT_TRUE(WaitUntil([&] { return captured() >= capturedBefore + 100; }))
            << "capture stopped after three refused requests";
        EXPECT_EQ(ASE_OK, host.Driver()->stop());
    }
}

// The settings file's "KSPackets" is the run's requests in flight per
// direction, 2 to 16; missing, out of range or garbage it is sixteen. The
// latencies follow it, before start and while the run streams.
TEST_F(KsDriver, KSPacketsIsTheRequestsInFlightOfTheRun)
{
    const struct {
        const wchar_t* entry;
        size_t expected;
    } cases[] = {
        {nullptr, 16}, {L"KSPackets=1", 16}, {L"KSPackets=2", 2}, {L"KSPackets=5", 5},
        {L"KSPackets=16", 16}, {L"KSPackets=17", 16}, {L"KSPackets=abc", 16},
    };
    constexpr long kSize = 128;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry != nullptr ? testenv::Narrow(c.entry) : std::string("missing"));
        m_settings.WriteConfig(c.entry != nullptr ? std::vector<std::wstring>{c.entry} : std::vector<std::wstring>{});
        TestHost& host = NewHost();
        ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
        ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, kSize));
        const long expectedOutput = kSize + static_cast<long>(KsRenderLeadFrames(static_cast<int>(c.expected)));
        long input = 0, output = 0;
        ASSERT_EQ(ASE_OK, host.Driver()->getLatencies(&input, &output));
        EXPECT_EQ(expectedOutput, output) << "before start";
        m_sim->HoldStreamRequests(true);
        const auto queued = [&](ULONG pinId) { return m_sim->Stats(devsim::HolbrixPath(), pinId).queued; };
        ASSERT_EQ(ASE_OK, host.Driver()->start());
        EXPECT_TRUE(WaitUntil([&] { return queued(kRenderPinId) == c.expected && queued(kCapturePinId) == c.expected; }));
        Sleep(50);  // nothing more goes out
        EXPECT_EQ(c.expected, queued(kRenderPinId));
        EXPECT_EQ(c.expected, queued(kCapturePinId));
        ASSERT_EQ(ASE_OK, host.Driver()->getLatencies(&input, &output));
        EXPECT_EQ(expectedOutput, output) << "while streaming";
        m_sim->HoldStreamRequests(false);
        const size_t at = host.SwitchCount();
        EXPECT_TRUE(WaitUntil([&] { return host.SwitchCount() >= at + 20; })) << "streams";
        EXPECT_EQ(ASE_OK, host.Driver()->stop());
        m_hosts.clear();
    }
}

// What the control panel stores through the driver's ISetting, as the
// dialog does, is what the driver of a second process takes for its run: its
// requests in flight and the latency it reports.
const wchar_t* const kChildSettingsVariable = L"HOLBRIX_KSPACKETS_SETTINGS";

TEST_F(KsDriver, PacketsStoredInOneProcessAreTheRunOfTheNext)
{
    m_settings.WriteConfig({});
    TestHost& host = NewHost();
    ASSERT_EQ(S_OK, Object(host)->SetKSPackets(4));
    m_hosts.clear();
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(kChildSettingsVariable, m_settings.Path().c_str()));
    std::string output;
    const int code = testenv::RunProcessOutput(L"\"" + std::wstring(program) +
                                                   L"\" --gtest_also_run_disabled_tests"
                                                   L" --gtest_filter=KsDriver.DISABLED_PacketsChild",
                                               output);
    SetEnvironmentVariableW(kChildSettingsVariable, nullptr);
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

// Only run by PacketsStoredInOneProcessAreTheRunOfTheNext, in the child process.
TEST_F(KsDriver, DISABLED_PacketsChild)
{
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(0u, GetEnvironmentVariableW(kChildSettingsVariable, path, MAX_PATH))
        << "runs only as the child of PacketsStoredInOneProcessAreTheRunOfTheNext";
    g_pSetting->SetPath(path);  // the fixture's own file comes back at its end
    constexpr long kSize = 128;
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, kSize));
    long input = 0, output = 0;
    ASSERT_EQ(ASE_OK, host.Driver()->getLatencies(&input, &output));
    EXPECT_EQ(kSize + static_cast<long>(KsRenderLeadFrames(4)), output);
    m_sim->HoldStreamRequests(true);
    const auto queued = [&](ULONG pinId) { return m_sim->Stats(devsim::HolbrixPath(), pinId).queued; };
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    EXPECT_TRUE(WaitUntil([&] { return queued(kRenderPinId) == 4 && queued(kCapturePinId) == 4; }));
    m_sim->HoldStreamRequests(false);
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
}

// A render request that the device takes and then fails mid-run (its slot
// passes in silence): its audio is dropped, never sent behind the newer
// packets, and the outputs keep their place, so the round trip a host counts
// is the same after it as before it. The dropped frames are logged.
TEST_F(KsDriver, AFailedRenderRequestIsDroppedAndTheRoundTripStays)
{
    constexpr long kSize = 128;
    TestHost& host = LoopbackHost(kSize);
    LoopbackMeter meter(host, kSize);
    const auto render = [&] { return PinStats(kRenderPinId); };
    const auto capture = [&] { return PinStats(kCapturePinId); };
    // A run the machine held up past the fast clock's patience (device time
    // then moves without the driver: frames lost or starved) moves the round
    // trip at the device itself: its frames are checked, its round trip not.
    // Runs go on until one was left alone.
    int judged = 0;
    for (int run = 0; run < 6 && judged == 0; ++run) {
        SCOPED_TRACE(run);
        meter.Reset();
        const size_t logFrom = LogTexts().size();
        const uint64_t movesBefore = m_sim->UnansweredMoves();
        const uint64_t lostBefore = capture().lostMidStream;
        const uint64_t lateBefore = render().lateRequests;
        const uint64_t failedBefore = render().failedFrames;
        ASSERT_EQ(ASE_OK, host.Driver()->start());
        ASSERT_TRUE(WaitUntil([&] { return meter.Figures().captured > 4096; }));
        const long long before = meter.Figures().lowest;
        // From the fault on nothing may come late or starve: the start's own
        // late first request is behind this reading.
        const uint64_t lateAtFault = render().lateRequests;
        const uint64_t starvedAtFault = render().starvedFrames;
        m_sim->FailPlayedRequests(1);
        ASSERT_TRUE(WaitUntil([&] { return render().failedFrames > failedBefore; }));
        // The device counts the failure when the request's slot passes; its
        // completion reaches the driver after that, and must while it streams.
        const uint64_t capturedAtFault = meter.Figures().captured;
        ASSERT_TRUE(WaitUntil([&] {
            return meter.Figures().captured > std::max<uint64_t>(16384, capturedAtFault + 4096);
        }));
        // A capture thread the machine held up while the fast device ran on
        // the requests it had queued leaves the inputs short: silence the
        // capture queue filled in.
        const bool leftAlone = m_sim->UnansweredMoves() == movesBefore && capture().lostMidStream == lostBefore &&
                               render().lateRequests == lateAtFault && render().starvedFrames == starvedAtFault &&
                               Object(host)->CaptureQueue().Stats().silenceFilled == 0;
        EXPECT_EQ(ASE_OK, host.Driver()->stop());

        const LoopbackFigures& f = meter.Figures();
        const uint64_t failed = render().failedFrames - failedBefore;
        EXPECT_TRUE(failed == 44 || failed == 45) << failed;
        EXPECT_EQ(0u, f.stale) << "audio played behind newer audio";
        EXPECT_EQ(0u, f.repeated);
        EXPECT_EQ(0u, f.broken);
        const std::vector<std::wstring> lines = LogTexts(logFrom);
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                L"KS - render frames the device did not play = " + std::to_wstring(failed)))
            << testenv::Narrow(testenv::JoinLines(lines));
        if (!leftAlone)
            continue;
        ++judged;
        EXPECT_EQ(before, f.lowest);
        EXPECT_EQ(before, f.highest) << "the round trip moved after the failed request (host late: "
                                     << Object(host)->HostLate().silencedFrames << " frames silenced, "
                                     << Object(host)->HostLate().missedSwitches << " calls missed; queue: "
                                     << Object(host)->CaptureQueue().Stats().silenceFilled << " silence-filled, "
                                     << Object(host)->CaptureQueue().Stats().corrections << " corrections, "
                                     << Object(host)->CaptureQueue().Stats().dropped << " dropped; device: "
                                     << render().lateRequests - lateBefore << " late, "
                                     << render().starvedFrames << " starved)";
        EXPECT_EQ(failed, f.silent) << "the failed packet's slot, and nothing else, came back as silence";
    }
    EXPECT_EQ(1, judged) << "every run was held up by the machine";
}

// Losses at the device on its real-time clock: capture frames no request
// took, a capture request that failed in its turn, and a render stream that
// ran dry. Each costs only its own frames: the inputs get the lost ones as
// silence; for the silence a dry render stream played (every later output
// plays that much later), as many captured frames are passed over. The round
// trip a host counts is the same after the loss as before it. The driver
// logs each kind with its total.
TEST_F(KsDriver, LossesAtTheDeviceLeaveTheRoundTripWhereItWas)
{
    enum class Loss { CaptureFrames, CaptureRequest, RenderRanDry };
    const struct {
        const char* name;
        Loss loss;
        const wchar_t* logged;
    } cases[] = {
        {"capture frames lost", Loss::CaptureFrames, L"KS - capture frames the device lost, given as silence = "},
        {"a capture request failed", Loss::CaptureRequest,
         L"KS - capture frames the device lost, given as silence = "},
        {"the render stream ran dry", Loss::RenderRanDry,
         L"KS - render frames the device played as silence for want of a request = "},
    };
    constexpr long kSize = 128;
    constexpr uint64_t kLost = 300;  // beyond what the capture queue's own bound would put right
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseSimulator(devsim::Clock::RealTime);
        TestHost& host = LoopbackHost(kSize);
        LoopbackMeter meter(host, kSize);
        const auto render = [&] { return PinStats(kRenderPinId); };
        const auto capture = [&] { return PinStats(kCapturePinId); };
        // A loaded machine adds losses of its own (a thread held up past the
        // requests it had out): those runs are checked frame by frame, and
        // runs go on until one had only the loss made here.
        int judged = 0;
        std::string heldUp;
        for (int run = 0; run < 10 && judged == 0; ++run) {
            SCOPED_TRACE(run);
            meter.Reset();
            const size_t logFrom = LogTexts().size();
            const uint64_t lostBefore = capture().lostMidStream, starvedAtStart = render().starvedFrames,
                           lateAtStart = render().lateRequests;
            ASSERT_EQ(ASE_OK, host.Driver()->start());
            // The pin starves before the run's first request, and the driver
            // counts what it starves from the streams' first reading on: the
            // machine's own starving is looked for from the first frame back.
            ASSERT_TRUE(WaitUntil([&] { return meter.Figures().captured > 0; }));
            const uint64_t starvedAtFirst = render().starvedFrames;
            ASSERT_TRUE(WaitUntil([&] { return meter.Figures().captured > 8192; }));
            const uint64_t starvedBefore = render().starvedFrames;
            const uint64_t lateAtFault = render().lateRequests;
            switch (c.loss) {
            case Loss::CaptureFrames: m_sim->LoseCaptureFrames(kLost); break;
            case Loss::CaptureRequest: m_sim->FailCapturedRequests(1); break;
            case Loss::RenderRanDry: m_sim->StarveRender(kLost); break;
            }
            // A dry render stream is seen at the driver's next reading of the
            // positions, a few hundred milliseconds on at the most: the run
            // goes on until its frames are passed over (or long enough).
            const uint64_t droppedAtFault = Object(host)->CaptureQueue().Stats().dropped;
            if (c.loss == Loss::RenderRanDry)
                WaitUntil([&] { return Object(host)->CaptureQueue().Stats().dropped >= droppedAtFault + kLost; }, 3000);
            const uint64_t capturedAtFault = meter.Figures().captured;
            ASSERT_TRUE(WaitUntil([&] { return meter.Figures().captured > capturedAtFault + 3 * 4096; }));
            EXPECT_EQ(ASE_OK, host.Driver()->stop());

            const LoopbackFigures& f = meter.Figures();
            EXPECT_EQ(0u, f.stale);
            EXPECT_EQ(0u, f.repeated);
            EXPECT_EQ(0u, f.broken);
            const uint64_t lost = capture().lostMidStream - lostBefore;
            const uint64_t starved = render().starvedFrames - starvedBefore;
            const bool captureLoss = c.loss != Loss::RenderRanDry;
            const bool made = c.loss == Loss::CaptureRequest ? lost == 44 || lost == 45
                                                             : (captureLoss ? lost : starved) == kLost;
            // A render stream that ran dry after its first request (the one
            // that finds the pin starved from the start), before the loss:
            // the pass-over for it may come after the first frames are back,
            // whose round trip is then not the run's.
            const bool startHeldUp = lateAtFault > lateAtStart + 1;
            if (!made || (captureLoss ? starved : lost) != 0 || starvedBefore != starvedAtFirst || startHeldUp ||
                Object(host)->HostLate().silencedFrames != 0) {
                heldUp += "\n  run " + std::to_string(run) + ": " + std::to_string(lost) + " capture frames lost, " +
                          std::to_string(starved) + " render frames starved" +
                          (startHeldUp ? ", the render stream ran dry before the loss" : "") +
                          (Object(host)->HostLate().silencedFrames != 0 ? ", the host was late" : "");
                continue;
            }
            ++judged;
            // The pass-over for a dry render stream comes when the driver
            // reads the positions after it: frames in between may come back
            // a little late. After it, the round trip is the one the run began with.
            const CCaptureQueue::Counts queue = Object(host)->CaptureQueue().Stats();
            const std::string range = "round trips " + std::to_string(f.lowest) + ".." + std::to_string(f.highest) +
                                      "; queue: " + std::to_string(queue.silenceFilled) + " silence-filled, " +
                                      std::to_string(queue.dropped) + " dropped, " +
                                      std::to_string(queue.corrections) + " corrections; " +
                                      std::to_string(f.silent) + " silent frames heard";
            EXPECT_EQ(f.first, f.last) << "the round trip moved after the loss; " << range;
            EXPECT_EQ(f.first, f.MedianTrip()) << range;
            // Lost frames come to the inputs as silence (the silence handed
            // out while the queue waited for them is part of it). The silence
            // a dry render stream played comes back through the loopback,
            // unless it was among the frames passed over. Nothing else is silent.
            EXPECT_LE(lost, f.silent);
            EXPECT_GE(lost + starved + (starvedAtFirst - starvedAtStart) + queue.silenceFilled, f.silent);
            // Capture: the device's count. Render: what it starved here, and
            // at most what it starved before the first frame came back too.
            const std::vector<std::wstring> lines = LogTexts(logFrom);
            const std::wstring prefix(c.logged);
            std::vector<uint64_t> told;
            for (const std::wstring& text : lines)
                if (text.compare(0, prefix.size(), prefix) == 0)
                    told.push_back(std::wcstoull(text.c_str() + prefix.size(), nullptr, 10));
            ASSERT_EQ(1u, told.size()) << testenv::Narrow(testenv::JoinLines(lines));
            if (captureLoss) {
                EXPECT_EQ(lost, told[0]);
            } else {
                EXPECT_LE(starved, told[0]);
                EXPECT_GE(starved + starvedAtFirst - starvedAtStart, told[0]);
            }
        }
        EXPECT_EQ(1, judged) << "every run had losses of the machine's own:" << heldUp;
    }
}

// A start signal left set (a stop that came before the threads took theirs
// leaves it so), then a start: the new threads are signalled twice, the
// second time with every packet out. No request the device holds is handed
// over again, and streaming goes on once the device gives them back.
TEST_F(KsDriver, NoRequestIsHandedOverWhileTheDeviceHoldsIt)
{
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    const auto stats = [&](ULONG pinId) { return m_sim->Stats(devsim::HolbrixPath(), pinId); };
    CGrenlowDriver& object = *Object(host);
    m_sim->HoldStreamRequests(true);
    SetEvent(object.RenderEvent());
    SetEvent(object.CaptureEvent());
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    EXPECT_TRUE(WaitUntil([&] { return stats(kRenderPinId).queued == 16 && stats(kCapturePinId).queued == 16; }));
    SetEvent(object.RenderEvent());
    SetEvent(object.CaptureEvent());
    Sleep(100);  // the threads' wake for the signal, and whatever they would send
    EXPECT_EQ(0u, stats(kRenderPinId).resentPending);
    EXPECT_EQ(0u, stats(kCapturePinId).resentPending);
    EXPECT_EQ(16u, stats(kRenderPinId).queued);
    EXPECT_EQ(16u, stats(kCapturePinId).queued);
    m_sim->HoldStreamRequests(false);
    EXPECT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 20; })) << "streaming went on";
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
    // Nothing is left to signal the next run's threads.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(object.RenderEvent(), 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(object.CaptureEvent(), 0));
    EXPECT_EQ(0u, stats(kRenderPinId).resentPending + stats(kCapturePinId).resentPending);
}

// The pins are the process's: while one object streams them, another one's
// start is refused and its stop leaves the stream alone.
TEST_F(KsDriver, OneObjectStreamsThePinsAtATime)
{
    TestHost& first = NewHost();
    TestHost& second = NewHost();
    ASSERT_EQ(ASIOTrue, first.Driver()->init(nullptr));
    ASSERT_EQ(ASIOTrue, second.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, first.CreateBuffers({0}, {0}, 128));
    ASSERT_EQ(ASE_OK, first.Driver()->start());
    ASSERT_EQ(ASE_OK, second.CreateBuffers({0}, {0}, 128));
    EXPECT_EQ(ASE_NotPresent, second.Driver()->start());
    EXPECT_EQ(ASE_OK, second.Driver()->disposeBuffers());
    // (The test host records the callbacks of the newest host only: the
    // device's own count shows the first object's stream.)
    const auto played = [&] {
        return m_sim->Stats(devsim::HolbrixPath(), kRenderPinId).completed;
    };
    const uint64_t before = played();
    EXPECT_TRUE(WaitUntil([&] { return played() >= before + 100; }))
        << "another object's stop ended the stream";
    EXPECT_EQ(ASE_OK, first.Driver()->start()) << "start while running changes nothing";
    EXPECT_EQ(ASE_OK, first.Driver()->stop());
    EXPECT_EQ(ASE_OK, second.Driver()->start()) << "free again once the first has stopped";
    EXPECT_EQ(ASE_OK, second.Driver()->stop());
}

// A capture request that completes before the one ahead of it has spent its
// event by the time its turn comes: it must go out again with its predecessor,
// or it stays unsent for good and capture runs dry one packet at a time.
TEST_F(KsDriver, ACapturePacketDoneBeforeItsTurnGoesOutWithThePacketAheadOfIt)
{
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    m_sim->HoldStreamRequests(true);
    const auto queued = [&] { return m_sim->Stats(devsim::HolbrixPath(), kCapturePinId).queued; };
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return queued() == 16; }));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::vector<const void*> before = m_sim->QueuedData(devsim::HolbrixPath(), kCapturePinId);
        ASSERT_EQ(16u, before.size());
        // The second finishes first; it waits for the one ahead of it, however
        // soon the capture thread wakes for it.
        ASSERT_TRUE(m_sim->FinishQueuedRequest(devsim::HolbrixPath(), kCapturePinId, 1));
        ASSERT_TRUE(m_sim->FinishQueuedRequest(devsim::HolbrixPath(), kCapturePinId, 0));
        EXPECT_TRUE(WaitUntil([&] { return queued() == 16; })) << queued() << " capture requests out";
        // Both went out again, in their packet order.
        const std::vector<const void*> after = m_sim->QueuedData(devsim::HolbrixPath(), kCapturePinId);
        ASSERT_EQ(16u, after.size());
        EXPECT_EQ(before[0], after[14]) << "the packet ahead went out after the one behind it";
        EXPECT_EQ(before[1], after[15]);
    }
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
    m_sim->HoldStreamRequests(false);
}

// stop while the device holds every request: both threads end all the same.
TEST_F(KsDriver, StopWithRequestsPendingEndsBothThreads)
{
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 6; }));
    m_sim->HoldStreamRequests(true);
    const auto queued = [&](ULONG pin) { return m_sim->Stats(devsim::HolbrixPath(), pin).queued; };
    ASSERT_TRUE(WaitUntil([&] {
        return queued(kRenderPinId) == kPacketsInFlight && queued(kCapturePinId) == kPacketsInFlight;
    })) << "stop is to find every request pending";
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
    EXPECT_FALSE(CDriverInspector::HasRenderThread(*Object(host)));
    EXPECT_FALSE(CDriverInspector::HasCaptureThread(*Object(host)));
    // Nothing is left with the device that could complete into a thread after stop.
    EXPECT_EQ(0u, queued(kRenderPinId));
    EXPECT_EQ(0u, queued(kCapturePinId));
    const size_t atStop = host.SwitchCount();
    m_sim->HoldStreamRequests(false);
    EXPECT_EQ(atStop, host.SwitchCount()) << "the host was called after stop";
    EXPECT_EQ(ASE_OK, host.Driver()->start()) << "and the next start streams again";
    EXPECT_TRUE(WaitUntil([&] { return host.SwitchCount() >= atStop + 10; }));
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
}

// The device stops giving requests back mid-stream (stuck, or gone without
// a word): the host, which would wait for callbacks that never come, is
// asked once to reset, in a host that takes the request, and the stop it
// then makes ends both threads.
TEST_F(KsDriver, RequestsTheDeviceKeepsMidStreamAskTheHostToResetOnce)
{
    UseSimulator(devsim::Clock::RealTime);
    TestHost& host = NewHost();
    host.answers.resetSelector = true;
    const size_t logFrom = LogTexts().size();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 6; }));
    m_sim->HoldStreamRequests(true);
    EXPECT_TRUE(WaitUntil([&] { return host.MessageCount(kAsioResetRequest) > 0; }))
        << "the host was never told";
    Sleep(100);
    EXPECT_EQ(1, host.MessageCount(kAsioResetRequest));
    int told = 0;
    for (const std::wstring& line : LogTexts(logFrom))
        told += line.rfind(L"KS - stream lost: the device gives no ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1, told);
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
    EXPECT_FALSE(CDriverInspector::HasRenderThread(*Object(host)));
    EXPECT_FALSE(CDriverInspector::HasCaptureThread(*Object(host)));
    m_sim->HoldStreamRequests(false);
}

// The device leaves mid-stream and comes back: the host's reset (stop,
// disposeBuffers, release, a new object's init) finds it again and streams,
// instead of keeping the dead pins and failing the first start.
TEST_F(KsDriver, ADeviceThatCameBackStreamsAfterTheHostsReset)
{
    const struct {
        const char* what;
        bool keepsStates;  // the device keeps the stop's state requests too
    } cases[] = {{"unplugged", false}, {"unplugged, its stop unanswered", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseSimulator(devsim::Clock::RealTime);
        {
            TestHost& host = NewHost();
            host.answers.resetSelector = true;
            ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
            ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
            ASSERT_EQ(ASE_OK, host.Driver()->start());
            ASSERT_TRUE(WaitUntil([&] { return host.SwitchCount() >= 6; }));
            if (c.keepsStates)
                m_sim->HoldStateChanges(true);
            else
                m_sim->Unplug(devsim::HolbrixPath());
            if (!c.keepsStates) {
                EXPECT_TRUE(WaitUntil([&] { return host.MessageCount(kAsioResetRequest) > 0; }));
            }
            EXPECT_EQ(ASE_OK, host.Driver()->stop());
            EXPECT_EQ(ASE_OK, host.Driver()->disposeBuffers());
            m_hosts.clear();
        }
        m_sim->HoldStateChanges(false);
        m_sim->Replug(devsim::HolbrixPath());
        TestHost& again = NewHost();
        ASSERT_EQ(ASIOTrue, again.Driver()->init(nullptr));
        ASSERT_EQ(ASE_OK, again.CreateBuffers({0}, {0}, 128));
        ASSERT_EQ(ASE_OK, again.Driver()->start()) << "the first start after the reset";
        EXPECT_TRUE(WaitUntil([&] { return again.SwitchCount() >= 10; }));
        EXPECT_EQ(ASE_OK, again.Driver()->stop());
        EXPECT_EQ(0, m_sim->CompletionsIntoFreedMemory());
    }
}

// What real hosts do out of the ASIO order: calls before createBuffers or
// init, and the control panel before init, each with a sensible answer.
TEST_F(KsDriver, HostCallOrdersOutsideTheProtocolAnswerSensibly)
{
    ASSERT_TRUE(dlgtest::UseDriverResources()) << "the dialog templates are the DLL's";
    TestHost& host = NewHost();
    long in = -1, out = -1;
    EXPECT_EQ(ASE_OK, host.Driver()->getLatencies(&in, &out));
    EXPECT_EQ(512 + 45 + 176, in) << "the size an object starts with";
    EXPECT_EQ(512 + 706, out);
    EXPECT_EQ(ASE_OK, host.Driver()->outputReady());
    EXPECT_EQ(ASE_InvalidMode, host.CreateBuffers({0}, {0}, 128)) << "no pins before init";

    // controlPanel before init opens the dialog; the user closes it.
    dlgtest::HostThread panel([&] { return static_cast<INT_PTR>(host.Driver()->controlPanel()); });
    const HWND dialog = dlgtest::WaitForSettingDialog();
    ASSERT_NE(nullptr, dialog);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    ASSERT_TRUE(panel.WaitDone());
    EXPECT_EQ(ASE_OK, panel.Result());
    EXPECT_EQ(1, Count(L"KS - controlPanel"));
}

// Hosts open the control panel while streaming: the stream goes on under the
// modal dialog, and a second call closes it as confirmed.
TEST_F(KsDriver, ControlPanelWhileStreamingLeavesTheStreamRunning)
{
    ASSERT_TRUE(dlgtest::UseDriverResources());
    TestHost& host = NewHost();
    ASSERT_EQ(ASIOTrue, host.Driver()->init(nullptr));
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    ASSERT_EQ(ASE_OK, host.Driver()->start());
    dlgtest::HostThread panel([&] { return static_cast<INT_PTR>(host.Driver()->controlPanel()); });
    ASSERT_NE(nullptr, dlgtest::WaitForSettingDialog());
    const size_t before = host.SwitchCount();
    EXPECT_TRUE(WaitUntil([&] { return host.SwitchCount() >= before + 20; }))
        << "the stream stalled under the dialog";
    EXPECT_EQ(ASE_OK, host.Driver()->controlPanel()) << "the second call confirms and closes";
    ASSERT_TRUE(panel.WaitDone());
    EXPECT_EQ(ASE_OK, panel.Result());
    EXPECT_EQ(ASE_OK, host.Driver()->stop());
}
