// The common driver object while a render thread streams: the pacing,
// createBuffers while streaming over fenced blocks, and the frame exchange
// over whole device transfers. (What hosts call out of turn while streaming
// is in tests/com/host_misbehaviour_test.cpp, for every back end.)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "base/guids.h"
#include "driver_inspector.h"
#include "base/module.h"
#include "diagnostics/log.h"
#include "host/test_host.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

constexpr DWORD kWatchdogMs = 10000;

template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms = kWatchdogMs)
{
    return testenv::WaitUntil(condition, ms);
}

class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log.Open(m_folder.File(L"driver.log").c_str());
        m_savedLog = g_pLog;
        g_pLog = &m_log;
        m_driver = new CTestDriver(BackendForm::KernelStreaming);
        IASIO* face = nullptr;
        m_driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
        m_host = std::make_unique<TestHost>(face);
    }
    void TearDown() override
    {
        m_host.reset();
        EXPECT_TRUE(WaitUntil([] { return CTestDriver::liveObjects == 0; }))
            << "a driver object outlived its last reference";
        g_pLog = m_savedLog;
    }
    IASIO* Driver() { return m_host->Driver(); }

    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    CTestDriver* m_driver = nullptr;  // owned by the host's reference
    std::unique_ptr<TestHost> m_host;
};

}  // namespace

TEST_F(StreamingTest, RenderThreadPacesTheHostAndStopEndsIt)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, 128));
    // The half handed to the host holds consecutive captured frames; check it
    // while the host owns it (info 1 is input channel 1).
    std::atomic<int> badHalves{0}, checkedHalves{0};
    m_host->onSwitch = [&](long index, size_t number) {
        if (number < 2)
            return;  // the start-up calls come before any capture
        const long firstFrame = (m_host->Sample(1, index, 0) - 1) / 4;
        for (long k = 0; k < 128; ++k) {
            if (m_host->Sample(1, index, k) != CTestDriver::CapturedSample(firstFrame + k, 1)) {
                ++badHalves;
                break;
            }
        }
        ++checkedHalves;
    };
    ASSERT_EQ(ASE_OK, Driver()->start());
    ASSERT_TRUE(WaitUntil([&] { return m_host->SwitchCount() >= 12; }));
    EXPECT_EQ(ASE_OK, Driver()->stop());
    const size_t atStop = m_host->SwitchCount();
    EXPECT_FALSE(CDriverInspector::HasRenderThread(*m_driver)) << "stop returned before its thread ended";
    Sleep(20);
    EXPECT_EQ(atStop, m_host->SwitchCount()) << "the host was called after stop returned";

    // Two start-up calls on the host's thread, then 0, 1, 0, 1 on the render thread.
    EXPECT_EQ(GetCurrentThreadId(), m_host->Switch(0).threadId);
    EXPECT_EQ(GetCurrentThreadId(), m_host->Switch(1).threadId);
    const DWORD renderThread = m_host->Switch(2).threadId;
    EXPECT_NE(GetCurrentThreadId(), renderThread);
    for (size_t i = 0; i < atStop; ++i) {
        EXPECT_EQ(static_cast<long>(i % 2), m_host->Switch(i).index) << i;
        EXPECT_EQ(ASIOTrue, m_host->Switch(i).directProcess);
        if (i >= 2) {
            EXPECT_EQ(renderThread, m_host->Switch(i).threadId) << i;
        }
    }
    EXPECT_GE(checkedHalves.load(), 10);
    EXPECT_EQ(0, badHalves.load()) << "a half did not hold consecutive captured frames";
}

// The render thread must never run a new buffer size, or call a new host,
// over the blocks of the old one: the blocks end at a no-access page, so one
// sample too far faults at once.
TEST_F(StreamingTest, CreateBuffersWhileStreamingStopsBeforeItChangesAnything)
{
    m_driver->fenceBlocks = true;
    m_driver->tickMs = 0;  // as fast as possible: the widest window for the fault
    const long sizes[] = {128, 2048, 160, 1024};
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, sizes[round % 4]));
        ASSERT_EQ(ASE_OK, Driver()->start());
        const long filled = m_driver->packetsFilled;
        ASSERT_TRUE(WaitUntil([&] { return m_driver->packetsFilled > filled + 8; }));
    }
    EXPECT_EQ(ASE_OK, Driver()->disposeBuffers());
}

// A whole transfer at once gives what frame after frame gives: the same
// device frames and input samples, and the host called at the same frames.
// The host rewrites each output half it is handed, so a call one frame early
// or late changes what is rendered after it.
namespace {

struct ExchangeRun {
    std::vector<int16_t> rendered;
    std::vector<long> snapshots;  // per call: index, then the sum of every input sample
    std::vector<int16_t> inputs;
    long position = 0;
};

ExchangeRun RunExchange(bool wholeTransfers)
{
    constexpr long kSize = 128;
    constexpr long kFrames = 1000;
    constexpr long kCaptured = 700;  // the ring runs dry after 700 frames
    ExchangeRun run;
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    IASIO* face = nullptr;
    driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
    TestHost host(face);
    // Channel 2 twice (the later one wins); channel 3 has no output.
    EXPECT_EQ(ASE_OK, host.CreateBuffers({3, 0, 0}, {2, 0, 1, 2}, kSize));
    for (size_t i = 0; i < host.Infos().size(); ++i)
        for (long half = 0; half < 2; ++half)
            for (long k = 0; k < kSize; ++k)
                host.SetSample(i, half, k, static_cast<int16_t>(i * 1000 + half * 300 + k));
    host.fillOutputs = true;
    host.onSwitch = [&](long index, size_t) {
        long sum = 0;
        for (size_t i = 0; i < 3; ++i)
            for (long half = 0; half < 2; ++half)
                for (long k = 0; k < kSize; ++k)
                    sum += host.Sample(i, half, k);
        run.snapshots.push_back(index);
        run.snapshots.push_back(sum);
    };
    std::vector<int16_t> captured(kFrames * 4);
    for (size_t i = 0; i < captured.size(); ++i)
        captured[i] = static_cast<int16_t>(i * 3 + 7);
    run.rendered.assign(kFrames * 4, -1);

    long f = 0;
    for (int packet = 0; f < kFrames; ++packet) {
        if (!wholeTransfers) {
            driver->ExchangeFrame(&run.rendered[4 * f], f < kCaptured ? &captured[4 * f] : nullptr);
            ++f;
            continue;
        }
        // 44 or 45 frames, as a device takes them.
        const long n = std::min<long>(packet % 10 == 9 ? 45 : 44, kFrames - f);
        const long withCapture = std::max<long>(0, std::min<long>(n, kCaptured - f));
        EXPECT_EQ(n, driver->ExchangeFrames(&run.rendered[4 * f], n, &captured[4 * f], withCapture));
        f += n;
    }
    for (size_t i = 0; i < 3; ++i)
        for (long half = 0; half < 2; ++half)
            for (long k = 0; k < kSize; ++k)
                run.inputs.push_back(host.Sample(i, half, k));
    run.position = CDriverInspector::BufferPosition(*driver);
    return run;
}

}  // namespace

TEST(FrameExchange, WholeTransfersMatchFrameByFrame)
{
    const ExchangeRun byFrame = RunExchange(false);
    const ExchangeRun byTransfer = RunExchange(true);
    EXPECT_EQ(14u, byFrame.snapshots.size()) << "1000 frames at 128 give 7 calls";
    EXPECT_EQ(byFrame.snapshots, byTransfer.snapshots);
    EXPECT_EQ(byFrame.rendered, byTransfer.rendered);
    EXPECT_EQ(byFrame.inputs, byTransfer.inputs);
    EXPECT_EQ(byFrame.position, byTransfer.position);
    // Channel 3 has no output buffer: its samples stay the caller's.
    EXPECT_EQ(-1, byTransfer.rendered[3]);
    EXPECT_EQ(-1, byTransfer.rendered[4 * 999 + 3]);
}

// A position past the double buffer (the size shrank under it) wraps to the
// start instead of walking off the end of the blocks.
TEST(FrameExchange, PositionPastTheBufferWrapsInsteadOfOverrunning)
{
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    driver->fenceBlocks = true;
    IASIO* face = nullptr;
    driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
    TestHost host(face);
    ASSERT_EQ(ASE_OK, host.CreateBuffers({0}, {0}, 128));
    CDriverInspector::SetBufferPosition(*driver, 300);  // beyond 2 x 128
    int16_t frames[4 * 10] = {};
    EXPECT_EQ(10, driver->ExchangeFrames(frames, 10, nullptr, 0));
    EXPECT_EQ(10, CDriverInspector::BufferPosition(*driver));
    EXPECT_EQ(host.Sample(1, 0, 0), frames[0]);
}

// Four buffers a direction, one per device channel in any order: whole frames
// move in one pass, each sample to and from its own channel.
TEST(FrameExchange, OneBufferPerChannelInAnyOrderMovesEachSampleToItsChannel)
{
    constexpr long kSize = 128;
    CTestDriver* driver = new CTestDriver(BackendForm::KernelStreaming);
    IASIO* face = nullptr;
    driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
    TestHost host(face);
    const std::vector<long> inputs = {2, 3, 1, 0};
    const std::vector<long> outputs = {3, 1, 0, 2};
    ASSERT_EQ(ASE_OK, host.CreateBuffers(inputs, outputs, kSize));
    for (size_t j = 0; j < 4; ++j)
        for (long k = 0; k < kSize; ++k)
            host.SetSample(4 + j, 0, k, static_cast<int16_t>(outputs[j] * 1000 + k));
    std::vector<int16_t> captured(kSize * 4);
    for (long f = 0; f < kSize; ++f)
        for (long c = 0; c < 4; ++c)
            captured[4 * f + c] = static_cast<int16_t>(-(c * 1000 + f) - 1);

    std::vector<int16_t> rendered(kSize * 4, 0);
    for (long f = 0; f < kSize;) {
        const long n = std::min<long>(44, kSize - f);
        ASSERT_EQ(n, driver->ExchangeFrames(&rendered[4 * f], n, &captured[4 * f], n));
        f += n;
    }
    for (long f = 0; f < kSize; ++f) {
        for (long c = 0; c < 4; ++c)
            EXPECT_EQ(c * 1000 + f, rendered[4 * f + c]) << "frame " << f << " channel " << c;
        for (size_t j = 0; j < 4; ++j)
            EXPECT_EQ(-(inputs[j] * 1000 + f) - 1, host.Sample(j, 0, f)) << "input " << j;
    }
}
