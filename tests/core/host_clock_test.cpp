// Position and time for hosts that synchronise: what bufferSwitchTimeInfo and
// getSamplePosition tell the host while a render thread streams, and the
// reset request a back end sends when its stream is lost.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/guids.h"
#include "core/host_clock.h"
#include "diagnostics/log.h"
#include "host/test_host.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

constexpr DWORD kWatchdogMs = 10000;
constexpr long kBufferSize = 128;

uint64_t Join(unsigned long hi, unsigned long lo)
{
    return static_cast<uint64_t>(hi) << 32 | lo;
}

class HostClockTest : public ::testing::Test {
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
        g_pLog = m_savedLog;
    }
    IASIO* Driver() { return m_host->Driver(); }

    // Streams until the host has had at least `switches` calls, then stops.
    void StreamFor(size_t switches)
    {
        ASSERT_EQ(ASE_OK, Driver()->start());
        EXPECT_TRUE(testenv::WaitUntil([&] { return m_host->SwitchCount() >= switches; },
                                       kWatchdogMs));
        EXPECT_EQ(ASE_OK, Driver()->stop());
    }

    // The log lines that tell of a lost stream, without their time prefix.
    std::vector<std::wstring> StreamLostLines()
    {
        std::vector<std::wstring> lines;
        for (const std::wstring& line :
             testenv::SplitLines(testenv::ReadUtf16(m_folder.File(L"driver.log"))))
            if (line.find(L"stream lost") != std::wstring::npos)
                lines.push_back(line.substr(22));
        return lines;
    }

    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    CTestDriver* m_driver = nullptr;  // owned by the host's reference
    std::unique_ptr<TestHost> m_host;
};

}  // namespace

TEST(HostClock, PublishesEachHalfAndForgetsAtReset)
{
    CHostClock clock;
    CHostClock::Reading read = {};
    EXPECT_FALSE(clock.Read(read)) << "nothing handed yet";
    const CHostClock::Reading first = clock.Advance(256);
    const CHostClock::Reading second = clock.Advance(256);
    EXPECT_EQ(0u, first.samplePosition);
    EXPECT_EQ(256u, second.samplePosition);
    EXPECT_LE(first.systemTimeNs, second.systemTimeNs);
    ASSERT_TRUE(clock.Read(read));
    EXPECT_EQ(second.samplePosition, read.samplePosition);
    EXPECT_EQ(second.systemTimeNs, read.systemTimeNs);

    clock.Reset();
    EXPECT_FALSE(clock.Read(read));
    EXPECT_EQ(0u, clock.Advance(64).samplePosition);

    const ASIOSamples split = CHostClock::Split<ASIOSamples>(0x123456789ABCDEF0ull);
    EXPECT_EQ(0x12345678u, split.hi);
    EXPECT_EQ(0x9ABCDEF0u, split.lo);
}

// A multimedia timer whose base is far from the performance counter's, as
// on Windows (under Wine the two share one).
DWORD WINAPI ShiftedTimer() { return timeGetTime() + 0x40000000u; }

TEST_F(HostClockTest, TimeInfoHostGetsEachHalfsPositionAndTimeEveryRun)
{
    struct TimerInUse {
        TimerInUse() { CHostClock::UseTimer(ShiftedTimer); }
        ~TimerInUse() { CHostClock::UseTimer(nullptr); }
    } shifted;
    m_host->timer = ShiftedTimer;
    m_host->answers.timeInfoSelector = true;
    m_host->answers.timeInfo = true;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 1}, {0, 1}, kBufferSize));
    const int questions = m_host->MessageCount(kAsioSelectorSupported);
    EXPECT_EQ(2, questions) << "time info and reset request, asked once each";
    EXPECT_EQ(1, m_host->MessageCount(kAsioSupportsTimeInfo));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        m_host->ClearSwitches();
        StreamFor(12);
        const size_t count = m_host->SwitchCount();
        ASSERT_GE(count, 12u);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const SwitchRecord& record = m_host->Switch(i);
            const AsioTimeInfo& info = record.timeInfo;
            ASSERT_TRUE(record.withTimeInfo);
            EXPECT_EQ(static_cast<long>(i % 2), record.index);
            EXPECT_EQ(ASIOTrue, record.directProcess);
            // Every run starts at 0, and each half is one buffer further.
            EXPECT_EQ(i * kBufferSize, Join(info.samplePosition.hi, info.samplePosition.lo));
            EXPECT_EQ(kSystemTimeValid | kSamplePositionValid | kSampleRateValid, info.flags);
            EXPECT_EQ(44100.0, info.sampleRate);
            EXPECT_EQ(1.0, info.speed);
            // On the host's timeGetTime, in nanoseconds: stamped after the
            // previous call came and before this one did, to the timer's
            // millisecond; and never backwards.
            const uint64_t stamp = Join(info.systemTime.hi, info.systemTime.lo);
            EXPECT_LE(stamp / 1000000u, static_cast<uint64_t>(record.mmTime) + 1);
            if (i > 0) {
                EXPECT_GE(stamp / 1000000u + 1, static_cast<uint64_t>(m_host->Switch(i - 1).mmTime));
                const AsioTimeInfo& before = m_host->Switch(i - 1).timeInfo;
                EXPECT_GE(stamp, Join(before.systemTime.hi, before.systemTime.lo));
            }
        }
        ASIOSamples position = {7, 7};
        ASIOTimeStamp stamp = {7, 7};
        EXPECT_EQ(ASE_SPNotAdvancing, Driver()->getSamplePosition(&position, &stamp))
            << "stopped";
        EXPECT_EQ(7u, position.lo);
        EXPECT_EQ(7u, stamp.lo);
    }
    EXPECT_EQ(questions, m_host->MessageCount(kAsioSelectorSupported))
        << "the host was asked again while streaming";
}

// Only a host that says yes to both questions and has bufferSwitchTimeInfo
// gets it; every host may read the position while the stream runs.
TEST_F(HostClockTest, WhichCallbackEachHostGets)
{
    const struct {
        const char* name;
        bool timeInfoSelector;
        bool timeInfo;
        bool withMessage;
        bool withTimeInfoCallback;
        bool expectTimeInfo;
    } cases[] = {
        // First, so that each later createBuffers must take the yes back.
        {"accepts", true, true, true, true, true},
        {"answers no to everything", false, false, true, true, false},
        {"knows the selector, declines", true, false, true, true, false},
        {"would accept, selector unknown", false, true, true, true, false},
        {"accepts, no bufferSwitchTimeInfo", true, true, true, false, false},
        {"no asioMessage", true, true, false, true, false},
    };
    const ASIOCallbacks original = *m_host->Callbacks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host->answers.timeInfoSelector = c.timeInfoSelector;
        m_host->answers.timeInfo = c.timeInfo;
        ASIOCallbacks* callbacks = m_host->Callbacks();
        *callbacks = original;
        if (!c.withMessage)
            callbacks->asioMessage = nullptr;
        if (!c.withTimeInfoCallback)
            callbacks->bufferSwitchTimeInfo = nullptr;
        m_host->ClearSwitches();
        ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, kBufferSize));
        ASSERT_EQ(ASE_OK, Driver()->start());
        ASSERT_TRUE(testenv::WaitUntil([&] { return m_host->SwitchCount() >= 6; }, kWatchdogMs));
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        EXPECT_EQ(ASE_OK, Driver()->getSamplePosition(&position, &stamp));
        EXPECT_GE(position.lo, static_cast<unsigned long>(kBufferSize));
        EXPECT_EQ(0u, position.lo % kBufferSize);
        EXPECT_NE(0u, Join(stamp.hi, stamp.lo));
        EXPECT_EQ(ASE_OK, Driver()->stop());
        for (size_t i = 0; i < m_host->SwitchCount(); ++i)
            ASSERT_EQ(c.expectTimeInfo, m_host->Switch(i).withTimeInfo) << i;
    }
    *m_host->Callbacks() = original;
}

// The render thread publishes as fast as it can while the host's thread reads
// without pause. A torn read pairs one half's position with another half's
// time, or goes backwards: every pair read must be one the host was handed.
TEST_F(HostClockTest, PositionReadInATightLoopIsNeverTorn)
{
    // Reads go on until enough distinct pairs were seen: how many switches that
    // takes is the machine's (the reader and the render thread share its cores).
    constexpr size_t kPairsWanted = 5000;
    constexpr size_t kSwitchesAtMost = TestHost::kMaxRecords - 1000;  // all still recorded
    m_driver->tickMs = 0;
    m_host->answers.timeInfoSelector = true;
    m_host->answers.timeInfo = true;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, kBufferSize));

    struct Pair {
        uint64_t position;
        uint64_t time;
    };
    std::vector<Pair> seen;
    seen.reserve(TestHost::kMaxRecords);
    Pair last = {0, 0};
    size_t reads = 0, backwards = 0;
    // Only a guard against a stream that stopped: how fast the stream runs is
    // the machine's, and the check needs its pairs, not a pace.
    const ULONGLONG end = GetTickCount64() + 120000;
    ASSERT_EQ(ASE_OK, Driver()->start());
    while (seen.size() < kPairsWanted && m_host->SwitchCount() < kSwitchesAtMost &&
           GetTickCount64() < end) {
        ASIOSamples position;
        ASIOTimeStamp stamp;
        if (Driver()->getSamplePosition(&position, &stamp) != ASE_OK)
            continue;
        ++reads;
        const Pair pair = {Join(position.hi, position.lo), Join(stamp.hi, stamp.lo)};
        if (pair.position < last.position || pair.time < last.time)
            ++backwards;
        if (pair.position != last.position || pair.time != last.time)
            seen.push_back(pair);
        last = pair;
    }
    EXPECT_EQ(ASE_OK, Driver()->stop());

    EXPECT_EQ(0u, backwards);
    EXPECT_GT(seen.size(), 1000u) << "too few reads overlapped the stream to tell";
    size_t torn = 0;
    for (const Pair& pair : seen) {
        const size_t n = static_cast<size_t>(pair.position / kBufferSize);
        ASSERT_EQ(0u, pair.position % kBufferSize);
        ASSERT_LT(n, m_host->SwitchCount());
        const ASIOTimeStamp& handed = m_host->Switch(n).timeInfo.systemTime;
        if (pair.time != Join(handed.hi, handed.lo))
            ++torn;
    }
    EXPECT_EQ(0u, torn) << "of " << seen.size() << " pairs, " << reads << " reads";
}

// The render thread reports its stream lost after every packet from the 5th
// on: each run asks the host once and logs once, and a host that does not
// take the request never gets it.
TEST_F(HostClockTest, ResetRequestedOncePerRunOnlyOfAHostThatTakesIt)
{
    const struct {
        const char* name;
        bool resetSelector;
        bool withMessage;
        int requestsPerRun;
        const wchar_t* line;
    } cases[] = {
        {"takes it", true, true, 1, L"KS - stream lost: test device gone, reset requested"},
        {"does not take it", false, true, 0,
         L"KS - stream lost: test device gone, the host takes no reset request"},
        {"no asioMessage", true, false, 0,
         L"KS - stream lost: test device gone, the host takes no reset request"},
    };
    m_driver->loseStreamAfter = 5;
    const ASIOCallbacks original = *m_host->Callbacks();
    size_t linesBefore = 0;
    int requestsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host->answers.resetSelector = c.resetSelector;
        *m_host->Callbacks() = original;
        if (!c.withMessage)
            m_host->Callbacks()->asioMessage = nullptr;
        ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, kBufferSize));
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            const long packets = m_driver->packetsFilled;
            ASSERT_EQ(ASE_OK, Driver()->start());
            EXPECT_TRUE(testenv::WaitUntil(
                [&] { return m_driver->packetsFilled >= packets + 5 + 20; }, kWatchdogMs));
            EXPECT_EQ(ASE_OK, Driver()->stop());
            EXPECT_EQ(requestsBefore + run * c.requestsPerRun,
                      m_host->MessageCount(kAsioResetRequest));
            const std::vector<std::wstring> lines = StreamLostLines();
            ASSERT_EQ(linesBefore + run, lines.size());
            EXPECT_EQ(c.line, lines.back());
        }
        linesBefore += 2;
        requestsBefore += 2 * c.requestsPerRun;
    }
    *m_host->Callbacks() = original;
}
