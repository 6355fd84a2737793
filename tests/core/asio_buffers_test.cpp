#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/guids.h"
#include "driver_inspector.h"
#include "diagnostics/log.h"
#include "host/test_host.h"
#include "settings/setting.h"
#include "test_backend.h"
#include "test_env.h"

namespace {

// A driver object of one form, a host, and a log of its own.
class BuffersTest : public ::testing::Test {
protected:
    void Make(BackendForm form)
    {
        m_driver = new CTestDriver(form);
        m_driver->launchThreads = false;  // the test is the render side
        IASIO* face = nullptr;
        m_driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
        m_host = std::make_unique<TestHost>(face);
    }
    void SetUp() override
    {
        m_log.Open(m_folder.File(L"driver.log").c_str());
        m_savedLog = g_pLog;
        g_pLog = &m_log;
        Make(BackendForm::KernelStreaming);
    }
    void TearDown() override
    {
        m_host.reset();
        g_pLog = m_savedLog;
    }
    std::vector<std::wstring> LogLines()
    {
        std::vector<std::wstring> lines;
        for (const std::wstring& line : testenv::SplitLines(testenv::ReadUtf16(m_folder.File(L"driver.log"))))
            lines.push_back(line.substr(22));  // without the time prefix
        return lines;
    }
    // Runs n device frames through the frame exchange; captured frames come
    // from `capture` (nullptr: none available).
    void Exchange(long frames, std::vector<int16_t>* rendered = nullptr,
                  const std::vector<int16_t>* capture = nullptr)
    {
        int16_t frame[4];
        for (long f = 0; f < frames; ++f) {
            std::memset(frame, 0, sizeof frame);
            m_driver->ExchangeFrame(frame, capture ? capture->data() + 4 * (m_frames % (capture->size() / 4)) : nullptr);
            ++m_frames;
            if (rendered)
                rendered->insert(rendered->end(), frame, frame + 4);
        }
    }

    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    CTestDriver* m_driver = nullptr;  // owned by the host's reference
    std::unique_ptr<TestHost> m_host;
    long m_frames = 0;
};

}  // namespace

TEST_F(BuffersTest, SmallestSizePerBackEnd)
{
    struct Case {
        BackendForm form;
        long size;
        ASIOError expected;
    } cases[] = {
        {BackendForm::KernelStreaming, 127, ASE_InvalidParameter},
        {BackendForm::KernelStreaming, 128, ASE_OK},
        {BackendForm::KernelStreaming, 2048, ASE_OK},
        {BackendForm::WasapiShared, 191, ASE_InvalidParameter},
        {BackendForm::WasapiShared, 192, ASE_OK},
        {BackendForm::WasapiExclusive, 2048, ASE_OK},
        {BackendForm::KernelStreaming, 0, ASE_InvalidParameter},
        {BackendForm::KernelStreaming, -512, ASE_InvalidParameter},
    };
    for (const Case& c : cases) {
        Make(c.form);
        EXPECT_EQ(c.expected, m_host->CreateBuffers({0}, {0}, c.size)) << c.size;
    }
}

TEST_F(BuffersTest, NotReadyIsInvalidModeWithoutALogLine)
{
    m_driver->ready = false;
    EXPECT_EQ(ASE_InvalidMode, m_host->CreateBuffers({0}, {0}, 256));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(0, m_driver->stopCalls);
}

TEST_F(BuffersTest, EightBlocksWithHalvesTwoBufferSizesApart)
{
    const long size = 384;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, size));
    EXPECT_EQ(4, CDriverInspector::InputCount(*m_driver));
    EXPECT_EQ(4, CDriverInspector::OutputCount(*m_driver));
    std::vector<const char*> starts;
    for (const ASIOBufferInfo& info : m_host->Infos()) {
        ASSERT_NE(nullptr, info.buffers[0]);
        EXPECT_EQ(2 * size, static_cast<const char*>(info.buffers[1]) -
                                static_cast<const char*>(info.buffers[0]));
        // Fresh blocks hold silence, not whatever the heap had.
        const int16_t* samples = static_cast<const int16_t*>(info.buffers[0]);
        for (long k = 0; k < 2 * size; ++k)
            ASSERT_EQ(0, samples[k]);
        starts.push_back(static_cast<const char*>(info.buffers[0]));
    }
    // Eight distinct, non-overlapping blocks of 4 x bufferSize bytes.
    for (size_t i = 0; i < starts.size(); ++i)
        for (size_t j = i + 1; j < starts.size(); ++j)
            EXPECT_TRUE(starts[i] + 4 * size <= starts[j] || starts[j] + 4 * size <= starts[i]);
    EXPECT_EQ(ASE_OK, m_driver->outputReady());
    const std::vector<std::wstring> lines = LogLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"KS - numChannels = 8, bufferSize = 384", lines[0]);
    EXPECT_EQ(L"KS - Stop", lines[1]) << "createBuffers ends streaming first";
}

TEST_F(BuffersTest, WasapiFormLogsItsOwnLine)
{
    Make(BackendForm::WasapiShared);
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {}, 192));
    EXPECT_EQ(L"WASAPI - numChannels = 1, bufferSize = 192", LogLines().at(0));
}

TEST_F(BuffersTest, BadChannelAnywhereLeavesNoBuffers)
{
    struct Case {
        std::vector<long> inputs, outputs;
    } cases[] = {{{4, 0}, {0}}, {{0, 1}, {2, 4}}, {{0}, {-1}}, {{0, 1, 2, 3}, {0, 1, 2, 3, 4}}};
    for (const Case& c : cases) {
        ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, 256));
        EXPECT_EQ(ASE_InvalidParameter, m_host->CreateBuffers(c.inputs, c.outputs, 512));
        EXPECT_EQ(0, CDriverInspector::InputCount(*m_driver));
        EXPECT_EQ(0, CDriverInspector::OutputCount(*m_driver));
        EXPECT_EQ(nullptr, CDriverInspector::Callbacks(*m_driver));
        EXPECT_EQ(512, m_driver->BufferSize()) << "the new size is kept";
        for (const ASIOBufferInfo& info : m_host->Infos())
            EXPECT_EQ(nullptr, info.buffers[0]) << "no pointer to a freed block";
    }
}

TEST_F(BuffersTest, MalformedHostArgumentsChangeNothing)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {1}, 256));
    ASIOCallbacks noSwitch = {nullptr, nullptr, nullptr, nullptr};
    ASIOBufferInfo info = {ASIOFalse, 0, {nullptr, nullptr}};
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(&info, 1, 512, &noSwitch));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(nullptr, 2, 512, m_host->Callbacks()));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(&info, -1, 512, m_host->Callbacks()));
    // A size whose double buffer cannot exist, even with no entries.
    EXPECT_EQ(ASE_NoMemory, m_driver->createBuffers(nullptr, 0, 0x40000000, m_host->Callbacks()));
    EXPECT_EQ(ASE_NoMemory, m_driver->createBuffers(&info, 1, 0x7FFFFFFF, m_host->Callbacks()));
    EXPECT_EQ(256, m_driver->BufferSize());
    EXPECT_EQ(1, CDriverInspector::InputCount(*m_driver));
    EXPECT_EQ(1, CDriverInspector::OutputCount(*m_driver));
    EXPECT_EQ(m_host->Callbacks(), CDriverInspector::Callbacks(*m_driver));
}

TEST_F(BuffersTest, SixteenPerDirectionAndNoMore)
{
    const std::vector<long> sixteen(16, 1);
    std::vector<long> seventeen(17, 2);
    EXPECT_EQ(ASE_OK, m_host->CreateBuffers(sixteen, sixteen, 128));
    EXPECT_EQ(16, CDriverInspector::InputCount(*m_driver));
    EXPECT_EQ(16, CDriverInspector::OutputCount(*m_driver));
    EXPECT_EQ(ASE_InvalidParameter, m_host->CreateBuffers(seventeen, {}, 128));
    EXPECT_EQ(0, CDriverInspector::InputCount(*m_driver));
    EXPECT_EQ(ASE_InvalidParameter, m_host->CreateBuffers({}, seventeen, 128));
    EXPECT_EQ(0, CDriverInspector::OutputCount(*m_driver));
}

TEST_F(BuffersTest, AllocationFailureIsNoMemoryAndFreesTheRest)
{
    for (int failing : {0, 3, 5}) {
        m_driver->allocations = 0;
        m_driver->failAllocationAt = failing;
        EXPECT_EQ(ASE_NoMemory, m_host->CreateBuffers({0, 1, 2}, {0, 1, 2}, 256)) << failing;
        EXPECT_EQ(0, CDriverInspector::InputCount(*m_driver));
        EXPECT_EQ(0, CDriverInspector::OutputCount(*m_driver));
        EXPECT_EQ(nullptr, CDriverInspector::Callbacks(*m_driver));
        EXPECT_EQ(6, m_driver->allocations) << "every entry is tried";
        for (const ASIOBufferInfo& info : m_host->Infos())
            EXPECT_EQ(nullptr, info.buffers[1]);
    }
    m_driver->failAllocationAt = -1;
    EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, 256));
}

TEST_F(BuffersTest, ZeroEntriesSucceedAndStillPaceTheHost)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({}, {}, 128));
    EXPECT_EQ(ASE_OK, m_driver->outputReady());
    ASSERT_EQ(ASE_OK, m_driver->start());
    EXPECT_EQ(2u, m_host->SwitchCount());
    Exchange(128 * 4);
    EXPECT_EQ(6u, m_host->SwitchCount());
}

TEST_F(BuffersTest, SecondCreateBuffersFreesTheFirstAndStops)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 1}, {0, 1}, 256));
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(CDriverInspector::Running(*m_driver));
    const int stops = m_driver->stopCalls;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({3}, {}, 512));
    EXPECT_EQ(stops + 1, m_driver->stopCalls);
    EXPECT_FALSE(CDriverInspector::Running(*m_driver));
    EXPECT_EQ(1, CDriverInspector::InputCount(*m_driver));
    EXPECT_EQ(0, CDriverInspector::OutputCount(*m_driver));
    EXPECT_EQ(3, CDriverInspector::InputChannel(*m_driver, 0));
    EXPECT_EQ(0, CDriverInspector::InputChannel(*m_driver, 1)) << "channel tables cleared";
}

TEST_F(BuffersTest, DisposeAndOutputReadyWithoutBuffers)
{
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    EXPECT_EQ(ASE_OK, m_driver->outputReady());
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {1}, 256));
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    EXPECT_EQ(nullptr, CDriverInspector::Callbacks(*m_driver));
    EXPECT_EQ(nullptr, CDriverInspector::InputBuffer(*m_driver, 0));
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
}

TEST_F(BuffersTest, HostIsCalledEveryBufferSizeFramesAlternating)
{
    const long size = 512;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0}, size));
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_EQ(2u, m_host->SwitchCount());
    EXPECT_EQ(0, m_host->Switch(0).index);
    EXPECT_EQ(1, m_host->Switch(1).index);
    m_host->ClearSwitches();

    Exchange(size - 1);
    EXPECT_EQ(0u, m_host->SwitchCount()) << "not before 512 frames";
    Exchange(1);
    ASSERT_EQ(1u, m_host->SwitchCount());
    EXPECT_EQ(0, m_host->Switch(0).index);
    Exchange(size - 1);
    EXPECT_EQ(1u, m_host->SwitchCount());
    Exchange(1);
    ASSERT_EQ(2u, m_host->SwitchCount());
    EXPECT_EQ(1, m_host->Switch(1).index);
    EXPECT_EQ(0, CDriverInspector::BufferPosition(*m_driver));

    Exchange(size * 20);
    ASSERT_EQ(22u, m_host->SwitchCount());
    for (size_t i = 0; i < m_host->SwitchCount(); ++i) {
        EXPECT_EQ(static_cast<long>(i % 2), m_host->Switch(i).index) << i;
        EXPECT_EQ(ASIOTrue, m_host->Switch(i).directProcess);
    }
}

TEST_F(BuffersTest, OutputsLandInTheirFrameSamplesLaterDuplicateWins)
{
    const long size = 128;
    // Entries: out 2, out 0, out 2 again (the later one wins), in 1.
    std::vector<ASIOBufferInfo>& infos = m_host->Infos();
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({1}, {2, 0, 2}, size));
    ASSERT_EQ(4u, infos.size());
    for (long k = 0; k < 2 * size; ++k) {
        const long half = k / size, index = k % size;
        m_host->SetSample(1, half, index, static_cast<int16_t>(2000 + k));  // out 2 (first)
        m_host->SetSample(2, half, index, static_cast<int16_t>(-k));        // out 0
        m_host->SetSample(3, half, index, static_cast<int16_t>(5000 + k));  // out 2 (later)
    }
    m_driver->BeginStreaming();
    std::vector<int16_t> rendered;
    Exchange(2 * size, &rendered);
    for (long k = 0; k < 2 * size; ++k) {
        EXPECT_EQ(-k, rendered[4 * k + 0]) << k;
        EXPECT_EQ(0, rendered[4 * k + 1]) << "no output buffer: untouched";
        EXPECT_EQ(5000 + k, rendered[4 * k + 2]) << k;
        EXPECT_EQ(0, rendered[4 * k + 3]);
    }
}

TEST_F(BuffersTest, InputsTakeCapturedFramesOrSilence)
{
    const long size = 128;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({3, 0}, {}, size));
    std::vector<int16_t> capture(4 * 2 * size);
    for (long f = 0; f < 2 * size; ++f)
        for (int c = 0; c < 4; ++c)
            capture[4 * f + c] = static_cast<int16_t>(f * 10 + c);
    m_driver->BeginStreaming();
    Exchange(2 * size, nullptr, &capture);
    for (long k = 0; k < 2 * size; ++k) {
        EXPECT_EQ(k * 10 + 3, m_host->Sample(0, k / size, k % size)) << k;
        EXPECT_EQ(k * 10 + 0, m_host->Sample(1, k / size, k % size)) << k;
    }
    // No frame captured: silence, not the samples of the pass before.
    Exchange(2 * size);
    for (long k = 0; k < 2 * size; ++k)
        ASSERT_EQ(0, m_host->Sample(0, k / size, k % size)) << k;
}

TEST_F(BuffersTest, HostFillsTheHalfItIsHandedWhileTheOtherPlays)
{
    const long size = 128;
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({}, {1}, size));
    m_host->fillOutputs = true;
    ASSERT_EQ(ASE_OK, m_driver->start());  // switches 0 and 1 fill both halves
    std::vector<int16_t> rendered;
    Exchange(6 * size, &rendered);
    // Half h of cycle n was written by the switch that handed it out last.
    for (long f = 0; f < 6 * size; ++f) {
        const long half = (f / size) % 2;
        const size_t cycle = static_cast<size_t>(f / (2 * size));
        const size_t writer = half + 2 * cycle;  // switch number that filled it
        ASSERT_EQ(PatternSample(writer, 1, f % size), rendered[4 * f + 1]) << f;
    }
}

TEST_F(BuffersTest, EveryBlockGoesBackThroughTheSeamExactlyOnce)
{
    // Each case runs its host calls on a fresh object, then releases it; the
    // ledger sees every block the seam handed out come back once, whether
    // createBuffers failed half-way, was called again or never disposed of.
    struct Case {
        const char* what;
        std::function<void()> steps;
        int handedOut;
        size_t liveBeforeRelease;
    } cases[] = {
        {"a whole set, disposed of twice",
         [this] {
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0, 1}, {2, 3}, 256));
             EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
             EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
         },
         4, 0},
        {"createBuffers over createBuffers",
         [this] {
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0, 1}, {0}, 256));
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({2}, {3}, 512));
         },
         5, 2},
        {"the fourth allocation fails",
         [this] {
             m_driver->failAllocationAt = 3;
             EXPECT_EQ(ASE_NoMemory, m_host->CreateBuffers({0, 1, 2}, {0, 1, 2}, 256));
         },
         5, 0},
        {"the third allocation throws",
         [this] {
             m_driver->throwAllocationAt = 2;
             EXPECT_EQ(ASE_NoMemory, m_host->CreateBuffers({0, 1, 2}, {0}, 256));
         },
         2, 2},
        {"a bad channel after two blocks",
         [this] {
             EXPECT_EQ(ASE_InvalidParameter, m_host->CreateBuffers({0, 1}, {7}, 256));
         },
         2, 0},
        {"a seventeenth entry of one direction",
         [this] {
             EXPECT_EQ(ASE_InvalidParameter, m_host->CreateBuffers(std::vector<long>(17, 0), {}, 128));
         },
         16, 0},
        {"disposed of inside the start-up bufferSwitch",
         [this] {
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, 128));
             m_host->onSwitch = [this](long, size_t number) {
                 if (number == 0)
                     m_driver->disposeBuffers();
             };
             EXPECT_EQ(ASE_OK, m_driver->start());
             m_host->onSwitch = nullptr;
         },
         8, 0},
        {"disposed of inside a bufferSwitch of the frame exchange, which runs on",
         [this] {
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0, 1, 2, 3}, {0, 1, 2, 3}, 128));
             m_host->onSwitch = [this](long, size_t number) {
                 if (number == 1)
                     m_driver->disposeBuffers();
             };
             const std::vector<int16_t> capture(4 * 64, 7);
             Exchange(128 * 6, nullptr, &capture);
             m_host->onSwitch = nullptr;
             EXPECT_EQ(0, CDriverInspector::InputCount(*m_driver));
         },
         8, 0},
        {"released while streaming, never disposed of",
         [this] {
             EXPECT_EQ(ASE_OK, m_host->CreateBuffers({0, 3}, {1, 2}, 128));
             EXPECT_EQ(ASE_OK, m_driver->start());
         },
         4, 4},
    };
    for (bool fenced : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fenced ? ", fenced blocks" : ", heap blocks"));
            CTestDriver::BlockLedger ledger;
            Make(BackendForm::KernelStreaming);
            m_driver->fenceBlocks = fenced;
            m_driver->ledger = &ledger;
            c.steps();
            EXPECT_EQ(c.handedOut, ledger.handedOut);
            EXPECT_EQ(c.liveBeforeRelease, ledger.live.size());
            m_host.reset();  // the last reference: the object goes
            EXPECT_TRUE(ledger.live.empty()) << ledger.live.size() << " blocks never given back";
            EXPECT_EQ(ledger.handedOut, ledger.givenBack);
            EXPECT_EQ(0, ledger.unknownFrees);
        }
    }
}
