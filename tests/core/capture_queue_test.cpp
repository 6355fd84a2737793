// The capture queue between a capture thread and the frame exchange: frames
// in order, one out per frame asked, silence where none came in time, and
// every frame handed out at most once, at one offset.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "core/capture_queue.h"
#include "core/stream_latency.h"
#include "counting_frames.h"

namespace {

std::vector<int16_t> Numbered(uint64_t first, uint32_t count)
{
    std::vector<int16_t> frames(count * 4);
    for (uint32_t f = 0; f < count; ++f)
        CountingCapture(first + f, &frames[f * 4]);
    return frames;
}

// The numbers of count frames popped (-1: silence or broken).
std::vector<long long> PopNumbers(CCaptureQueue& queue, uint32_t count)
{
    std::vector<int16_t> out(count * 4, 0x5A5A);
    queue.Pop(out.data(), count);
    std::vector<long long> numbers;
    for (uint32_t f = 0; f < count; ++f)
        numbers.push_back(CaptureNumberOf(&out[f * 4]));
    return numbers;
}

std::vector<long long> Range(long long first, long long count)
{
    std::vector<long long> numbers;
    for (long long k = 0; k < count; ++k)
        numbers.push_back(first < 0 ? -1 : first + k);
    return numbers;
}

struct QueueWriter {
    CCaptureQueue* queue;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
};

// Numbered frames in packets of 1..90, with a stall now and then.
DWORD WINAPI WriteNumbered(void* context)
{
    auto* w = static_cast<QueueWriter*>(context);
    uint64_t next = 0;
    uint32_t burst = 0;
    std::vector<int16_t> packet(90 * 4);
    while (!w->stop.load()) {
        const uint32_t count = 1 + (burst * 7) % 90;
        for (uint32_t f = 0; f < count; ++f)
            CountingCapture(next + f, &packet[f * 4]);
        w->queue->Push(packet.data(), count);
        next += count;
        w->pushed.store(next);
        if (++burst % 50 == 0)
            Sleep(1);
    }
    return 0;
}

}  // namespace

TEST(CaptureQueue, LeadInThenFramesInOrderAcrossTheEnd)
{
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(10));
    queue.BeginRun(3, 100);
    EXPECT_EQ(Range(-1, 3), PopNumbers(queue, 3)) << "the lead-in is silence";
    uint64_t next = 0;
    for (int round = 0; round < 7; ++round) {  // 7 x 6 frames through a store of 10
        const auto in = Numbered(next, 6);
        queue.Push(in.data(), 6);
        EXPECT_EQ(Range(static_cast<long long>(next), 6), PopNumbers(queue, 6)) << round;
        next += 6;
    }
    const CCaptureQueue::Counts counts = queue.Stats();
    EXPECT_EQ(42u, counts.written);
    EXPECT_EQ(42u, counts.delivered);
    EXPECT_EQ(0u, counts.silenceFilled);
    EXPECT_EQ(0u, counts.dropped);
}

// The render side's first request goes out after its first fills (all its
// packets at once), and after the capture side's by more than the lead-in
// still left: the captured frames of that time are passed over, so that
// exchanged frame G still meets captured frame G - (lead-in + skew).
TEST(CaptureQueue, ARenderStartLaterThanTheLeadInLeftPassesOverTheFramesOfThatTime)
{
    constexpr uint32_t kLeadIn = 500;
    constexpr uint32_t kTakenBefore = 400;  // popped before the render side's first request
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(8192));
    queue.BeginRun(kLeadIn, 100);
    LARGE_INTEGER frequency, captureBefore, captureAfter, renderBefore, renderAfter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&captureBefore);
    queue.NoteCaptureStart();
    QueryPerformanceCounter(&captureAfter);
    const auto in = Numbered(0, 4000);
    queue.Push(in.data(), 4000);
    EXPECT_EQ(Range(-1, kTakenBefore), PopNumbers(queue, kTakenBefore)) << "the lead-in is silence";
    Sleep(30);  // about 1300 frames: more than the 100 of lead-in left
    QueryPerformanceCounter(&renderBefore);
    queue.NoteRenderStart();
    QueryPerformanceCounter(&renderAfter);
    const auto frames = [&](LONGLONG ticks) { return static_cast<double>(ticks) * 44100.0 / frequency.QuadPart; };
    const double skewLeast = frames(renderBefore.QuadPart - captureAfter.QuadPart);
    const double skewMost = frames(renderAfter.QuadPart - captureBefore.QuadPart);
    const std::vector<long long> next = PopNumbers(queue, 100);
    ASSERT_GE(next.front(), 0) << "captured frames, not more silence";
    // Exchanged frame 400 meets captured frame 400 - 500 + skew.
    EXPECT_GE(static_cast<double>(next.front()), static_cast<double>(kTakenBefore) - kLeadIn + skewLeast - 1);
    EXPECT_LE(static_cast<double>(next.front()), static_cast<double>(kTakenBefore) - kLeadIn + skewMost + 1);
    EXPECT_EQ(Range(next.front(), 100), next) << "in order from there";
}

TEST(CaptureQueue, EmptyGivesSilenceAndTheLateFramesArePassedOver)
{
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(64));
    queue.BeginRun(0, 100);
    auto in = Numbered(0, 4);
    queue.Push(in.data(), 4);
    // Six asked, four there: two of silence, and frames 4 and 5 are owed.
    std::vector<long long> expected = Range(0, 4);
    expected.push_back(-1);
    expected.push_back(-1);
    EXPECT_EQ(expected, PopNumbers(queue, 6));
    in = Numbered(4, 6);  // 4 and 5 come late, 6..9 in time
    queue.Push(in.data(), 6);
    EXPECT_EQ(Range(6, 4), PopNumbers(queue, 4)) << "the offset holds";
    const CCaptureQueue::Counts counts = queue.Stats();
    EXPECT_EQ(2u, counts.silenceFilled);
    EXPECT_EQ(2u, counts.dropped);
    EXPECT_EQ(8u, counts.delivered);
}

TEST(CaptureQueue, AFullStoreDropsWhatFindsNoRoomAndNeverOverwrites)
{
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(8));
    queue.BeginRun(0, 100);
    const auto in = Numbered(0, 12);
    queue.Push(in.data(), 12);
    EXPECT_EQ(Range(0, 8), PopNumbers(queue, 8)) << "the oldest eight, whole";
    const CCaptureQueue::Counts counts = queue.Stats();
    EXPECT_EQ(8u, counts.written);
    EXPECT_EQ(4u, counts.dropped);
    // Every run starts empty.
    queue.BeginRun(0, 100);
    EXPECT_EQ(Range(-1, 2), PopNumbers(queue, 2));
    EXPECT_EQ(0u, queue.Stats().dropped);
}

// A capture side that tells every loss: a late frame is passed over however
// late it came, but frames the queue had no room for (a reader held up past
// its capacity) never come, and are not waited for: the inputs go on after
// the silence that stood for them.
TEST(CaptureQueue, WhereLossesAreToldLateFramesAreOwedInFullAndOverflowedOnesNot)
{
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(8));
    queue.BeginRun(0, 2);
    queue.LossesTold();
    auto in = Numbered(0, 2);
    queue.Push(in.data(), 2);
    // Seven asked, two there: five late, beyond the bound of two.
    std::vector<long long> expected = Range(0, 2);
    expected.insert(expected.end(), 5, -1);
    EXPECT_EQ(expected, PopNumbers(queue, 7));
    in = Numbered(2, 9);  // 2..6 late, 7..10 in time
    queue.Push(in.data(), 9);
    EXPECT_EQ(Range(7, 4), PopNumbers(queue, 4)) << "every late frame passed over";
    // Held up: twelve come, eight find room.
    in = Numbered(11, 12);
    queue.Push(in.data(), 12);
    EXPECT_EQ(Range(11, 8), PopNumbers(queue, 8));
    EXPECT_EQ(Range(-1, 4), PopNumbers(queue, 4)) << "silence where the four without room were";
    in = Numbered(23, 4);
    queue.Push(in.data(), 4);
    EXPECT_EQ(Range(23, 4), PopNumbers(queue, 4)) << "the frames after them are not waited past";
    // A loss told later stands for itself: the silence for the frames
    // without room is owed nothing by it.
    queue.PushLoss(3);
    in = Numbered(30, 4);
    queue.Push(in.data(), 4);
    std::vector<long long> afterLoss = Range(-1, 3);
    const std::vector<long long> next = Range(30, 4);
    afterLoss.insert(afterLoss.end(), next.begin(), next.end());
    EXPECT_EQ(afterLoss, PopNumbers(queue, 7));
}

// A run whose backlog is held to a bound of 50 frames, fed numbered frames.
// The outputs play later from a given captured frame on (the device ran dry):
// as many captured frames are passed over there, and not before it; where the
// reader is past that frame already, at once. Frames the queue does not hold
// (they found no room while the reader was held up) are not waited for.
TEST(CaptureQueue, APassOverTakesItsFramesWhereItWasAskedFor)
{
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(64));
    queue.BeginRun(0, 100);
    auto in = Numbered(0, 20);
    queue.Push(in.data(), 20);
    EXPECT_EQ(Range(0, 4), PopNumbers(queue, 4));
    queue.PassOver(8, 3);  // ahead of the reader
    std::vector<long long> expected = Range(4, 4);
    const std::vector<long long> after = Range(11, 4);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(expected, PopNumbers(queue, 8)) << "8..10 passed over, nothing before them";
    queue.PassOver(10, 2);  // the reader is at 15 already
    EXPECT_EQ(Range(17, 3), PopNumbers(queue, 3));
    queue.PassOver(20, 4);  // at the backlog's end, which runs dry now
    EXPECT_EQ(Range(-1, 2), PopNumbers(queue, 2));
    in = Numbered(20, 10);
    queue.Push(in.data(), 10);
    EXPECT_EQ(Range(22, 4), PopNumbers(queue, 4)) << "20 and 21 came late; nothing owed for what the queue did not hold";
    EXPECT_EQ(0u, queue.Stats().corrections);
}

class WindowedRun : public ::testing::Test {
protected:
    static constexpr uint32_t kChunk = 64;
    void SetUp() override
    {
        ASSERT_TRUE(queue.Reserve(4096));
        queue.BeginRun(0, 50);
    }
    void push(uint32_t count)
    {
        const auto in = Numbered(written, count);
        queue.Push(in.data(), count);
        written += count;
    }
    CCaptureQueue queue;
    uint64_t written = 0;
};

TEST_F(WindowedRun, ABacklogLargerThanUsualForAWindowIsCutBack)
{
    constexpr uint32_t kUsual = 100;
    push(kUsual);
    long long behind = 0;  // frames written after the last one handed out
    // Two windows at the usual backlog, then 300 frames early for good.
    for (uint32_t frames = 0; frames < 6 * CCaptureQueue::kWindowFrames; frames += kChunk) {
        if (frames == 2 * CCaptureQueue::kWindowFrames)
            push(300);
        push(kChunk);
        const auto got = PopNumbers(queue, kChunk);
        ASSERT_GE(got.back(), 0);
        behind = static_cast<long long>(written) - (got.back() + 1);
    }
    EXPECT_EQ(static_cast<long long>(kUsual), behind) << "back at the usual backlog";
    EXPECT_EQ(1u, queue.Stats().corrections);
    EXPECT_EQ(300u, queue.Stats().dropped);
}

// A dry spell seen late: the window rule has already cut the backlog back
// for its frames, and the pass-over asked for afterwards takes nothing more
// (it would take frames of the usual backlog). Where the window cut a few
// more than the spell's frames, as much silence puts the offset right.
TEST_F(WindowedRun, APassOverAskedForAfterTheBacklogWasCutBackTakesNoMore)
{
    constexpr uint32_t kUsual = 100;
    constexpr uint32_t kSpell = 280;  // of the 300 frames the window cut
    push(kUsual);
    long long behind = 0;
    uint64_t cutFrom = 0;
    for (uint32_t frames = 0; frames < 6 * CCaptureQueue::kWindowFrames; frames += kChunk) {
        if (frames == 2 * CCaptureQueue::kWindowFrames) {
            queue.PositionsAgree();
            cutFrom = written;
            push(300);
        }
        if (frames == 4 * CCaptureQueue::kWindowFrames)
            queue.PassOver(static_cast<uint32_t>(cutFrom), kSpell);
        // The backlog runs a little above its usual size now and then.
        push(kChunk + (frames % 512 == 0 ? 20 : 0));
        const auto got = PopNumbers(queue, kChunk + (frames % 512 == 0 ? 20 : 0));
        ASSERT_GE(got.back(), 0);
        behind = static_cast<long long>(written) - (got.back() + 1);
    }
    EXPECT_EQ(static_cast<long long>(kUsual) + 300 - kSpell, behind) << "at the offset the spell left";
    EXPECT_EQ(300u, queue.Stats().dropped);
    EXPECT_EQ(300u - kSpell, queue.Stats().silenceFilled);
}

// The first window after the lead-in may still hold the streams' start-up:
// a capture side that is still sending its first requests keeps the backlog
// low for a moment. Held to that, every later window would look too large,
// and real frames would be cut.
TEST_F(WindowedRun, AStartThatHoldsTheBacklogLowForAMomentCutsNothingLater)
{
    push(10);
    long long expected = 0;
    for (uint32_t frames = 0; frames < 8 * CCaptureQueue::kWindowFrames; frames += kChunk) {
        if (frames == 4 * kChunk)
            push(90);  // the capture side has caught up: the usual backlog from here on
        push(kChunk);
        ASSERT_EQ(Range(expected, kChunk), PopNumbers(queue, kChunk)) << "at frame " << frames;
        expected += kChunk;
    }
    EXPECT_EQ(0u, queue.Stats().corrections);
    EXPECT_EQ(0u, queue.Stats().dropped);
}

// A capture thread and a render thread, a million frames, the writer in
// bursts and stalls: every frame is handed out once, in order, at one offset,
// or counted as silence; nothing is torn or repeated.
TEST(CaptureQueue, TwoThreadsAMillionFrames)
{
    constexpr uint64_t kFrames = 1000000;
    constexpr uint32_t kLeadIn = 600;
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(1764));
    queue.BeginRun(kLeadIn, 200);
    QueueWriter args{&queue};
    HANDLE writer = CreateThread(nullptr, 0, WriteNumbered, &args, 0, nullptr);
    ASSERT_NE(nullptr, writer);
    std::vector<int16_t> out(45 * 4);
    long long last = -1;
    uint64_t silent = 0, repeatedOrBack = 0, broken = 0;
    uint64_t n = 0;
    while (n < kFrames) {
        // The reader keeps near the writer, now ahead of it, now behind, as
        // two threads on one device clock do.
        const uint64_t lead = kLeadIn + (n / 4410 % 5) * 60;
        while (n > lead && args.pushed.load() + lead < n)
            Sleep(0);
        const uint32_t count = static_cast<uint32_t>(44 + n % 2);
        queue.Pop(out.data(), count);
        for (uint32_t f = 0; f < count; ++f) {
            const int16_t* frame = &out[f * 4];
            if (frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) {
                ++silent;
                continue;
            }
            const long long m = CaptureNumberOf(frame);
            if (m < 0)
                ++broken;
            else if (m <= last)
                ++repeatedOrBack;
            else
                last = m;
        }
        n += count;
    }
    args.stop = true;
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    EXPECT_EQ(0u, broken);
    EXPECT_EQ(0u, repeatedOrBack);
    const CCaptureQueue::Counts counts = queue.Stats();
    EXPECT_EQ(n, counts.delivered + counts.silenceFilled + kLeadIn);
    EXPECT_EQ(silent, counts.silenceFilled + kLeadIn);
    EXPECT_EQ(n - silent, counts.delivered) << "each number seen once";
    EXPECT_LE(counts.delivered + counts.dropped, counts.written + counts.dropped);
    // Not a run of silence only. How much of it the writer kept up with is
    // the machine's (two busy cores starve it), so no share is asked for.
    EXPECT_GT(counts.delivered, 0u);
}

// Frame indices count from the run's start in 32 bits and wrap after 2^32
// frames (27 hours at 44100 Hz): across the wrap every frame still comes out
// once, in order, and the counts, which are 64-bit, keep counting instead of
// starting again. The run goes the whole way there, in large packets of
// silence, and numbers the frames around the wrap.
TEST(CaptureQueue, PastTwoToTheThirtyTwoFramesEveryFrameComesOnceAndTheCountsHold)
{
    constexpr uint32_t kChunk = 4096;
    constexpr uint64_t kWrap = 1ull << 32;
    constexpr uint64_t kNumberedChunks = 4;  // on each side of the wrap
    constexpr uint64_t kChunks = kWrap / kChunk + kNumberedChunks;
    CCaptureQueue queue;
    ASSERT_TRUE(queue.Reserve(2 * kChunk + 7));  // a store that does not divide 2^32
    queue.BeginRun(0, 256);
    std::vector<int16_t> in(kChunk * 4), out(kChunk * 4);
    uint64_t wrongAtWrap = 0, numberedChecked = 0;
    for (uint64_t c = 0; c < kChunks; ++c) {
        const uint64_t first = c * kChunk;
        const bool numbered = first + kNumberedChunks * kChunk >= kWrap;
        if (numbered) {
            for (uint32_t f = 0; f < kChunk; ++f)
                CountingCapture(first + f, &in[f * 4]);
            queue.Push(in.data(), kChunk);
        } else {
            queue.PushSilence(kChunk);
        }
        queue.Pop(out.data(), kChunk);
        if (!numbered)
            continue;
        for (uint32_t f = 0; f < kChunk; ++f) {
            ++numberedChecked;
            wrongAtWrap += CaptureNumberOf(&out[f * 4]) !=
                                   static_cast<long long>((first + f) & ((1ull << 30) - 1))
                               ? 1
                               : 0;
        }
    }
    EXPECT_EQ(2 * kNumberedChunks * kChunk, numberedChecked);
    EXPECT_EQ(0u, wrongAtWrap);
    const CCaptureQueue::Counts counts = queue.Stats();
    EXPECT_EQ(kChunks * kChunk, counts.written);
    EXPECT_EQ(kChunks * kChunk, counts.delivered);
    EXPECT_EQ(0u, counts.silenceFilled);
    EXPECT_EQ(0u, counts.dropped);
    EXPECT_EQ(0u, counts.corrections);
}

// What getLatencies answers from a run's timing: the round trip a host
// compensates is whole, and neither latency is negative, however late the
// clocks put the capture stream's beginning.
TEST(StreamTiming, TheRoundTripStaysWholeWhereTheClocksPutTheCaptureStartLate)
{
    const struct {
        int32_t startOffset;
        long input, output;
    } cases[] = {
        {0, 256 + 88, 256 + 882},
        {-20, 256 + 88 + 20, 256 + 882},
        {344, 0, 256 + 882},
        {420, 0, 256 + 882 - 76},  // Wine's PulseAudio endpoints at 256 frames
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startOffset);
        StreamTiming timing;
        timing.renderLead = 882;
        timing.preRoll = 882;
        timing.captureLead = 88;
        timing.startOffset = c.startOffset;
        EXPECT_EQ(c.input, timing.InputLatency(256));
        EXPECT_EQ(c.output, timing.OutputLatency(256));
        EXPECT_EQ(2 * 256 + 882 + 88 - c.startOffset, timing.InputLatency(256) + timing.OutputLatency(256));
    }
}
