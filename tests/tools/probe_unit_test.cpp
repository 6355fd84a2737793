// The probe's own arithmetic and files, fed known inputs: the figures it
// reports after a stream, the impulse search of --loopback, the WAV file,
// the sample formats of other drivers, and the plots, read back as PNG.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "plot.h"
#include "sample_format.h"
#include "stream_stats.h"
#include "test_env.h"
#include "wav_file.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

using namespace probe;

namespace {

constexpr int64_t kTicksPerSecond = 1000000;  // 1 tick = 1 us

std::vector<int64_t> SwitchTimes(const std::vector<int64_t>& periodsUs)
{
    std::vector<int64_t> times = {5000};
    for (int64_t each : periodsUs)
        times.push_back(times.back() + each);
    return times;
}

TEST(ProbeFigures, PeriodsMeanPercentileMaximumAndGaps)
{
    struct Case {
        const char* what;
        std::vector<int64_t> periodsUs;
        double nominalMs;
        double mean, p99, max;
        size_t gaps;
        double longest;
    };
    std::vector<int64_t> hundred(100, 10000);
    hundred[37] = 16000;  // just over 1.5 periods
    std::vector<int64_t> steady(200, 5805);
    steady[10] = 8707;  // 1.4999 periods: not a gap
    steady[20] = 30000;
    const Case cases[] = {
        {"one period", {10000}, 10.0, 10.0, 10.0, 10.0, 0, 0},
        {"one late of a hundred", hundred, 10.0, 10.06, 10.0, 16.0, 1, 16.0},
        {"a long stall", steady, 5.805, (5805.0 * 198 + 8707 + 30000) / 200 / 1000, 5.805, 30.0,
         1, 30.0},
    };
    for (const Case& c : cases) {
        const PeriodFigures f = MeasurePeriods(SwitchTimes(c.periodsUs), kTicksPerSecond, c.nominalMs);
        EXPECT_EQ(c.periodsUs.size(), f.period.count) << c.what;
        EXPECT_NEAR(c.mean, f.period.meanMs, 1e-9) << c.what;
        EXPECT_NEAR(c.p99, f.period.p99Ms, 1e-9) << c.what;
        EXPECT_NEAR(c.max, f.period.maxMs, 1e-9) << c.what;
        EXPECT_EQ(c.gaps, f.gaps) << c.what;
        EXPECT_NEAR(c.longest, f.longestGapMs, 1e-9) << c.what;
    }
}

TEST(ProbeFigures, TooFewSwitchesGiveNoPeriods)
{
    EXPECT_EQ(0u, MeasurePeriods({}, kTicksPerSecond, 10).period.count);
    EXPECT_EQ(0u, MeasurePeriods({1234}, kTicksPerSecond, 10).period.count);
    EXPECT_EQ(0u, MeasureDurations({}, kTicksPerSecond).count);
}

TEST(ProbeFigures, PercentileIsTheValueThatNinetyNinePercentDoNotExceed)
{
    // 1..200 us: the 198th value (rank ceil(0.99 * 200)).
    std::vector<int64_t> ramp;
    for (int64_t i = 200; i >= 1; --i)
        ramp.push_back(i);
    const DurationFigures f = MeasureDurations(ramp, kTicksPerSecond);
    EXPECT_NEAR(0.198, f.p99Ms, 1e-12);
    EXPECT_NEAR(0.1005, f.meanMs, 1e-12);
    EXPECT_NEAR(0.2, f.maxMs, 1e-12);
}

// A recording of `channels` inputs in which every impulse (one each
// `spacing` frames from `first`) comes back `delay` frames later on one channel.
std::vector<int16_t> Echo(size_t frames, int channels, size_t first, size_t spacing, size_t delay,
                          int on, int16_t level)
{
    std::vector<int16_t> capture(frames * channels, 0);
    for (size_t impulse = first; impulse + delay < frames; impulse += spacing) {
        capture[(impulse + delay) * channels + on] = level;
        if (impulse + delay + 1 < frames)  // a ring after it is not a second answer
            capture[(impulse + delay + 1) * channels + on] = static_cast<int16_t>(-level / 2);
    }
    return capture;
}

TEST(ProbeRoundTrip, EachImpulseIsFoundAtItsDelay)
{
    struct Case {
        const char* what;
        size_t delay;
        int channel;
        int16_t level;
        size_t expected;  // impulses answered
    };
    // 10 000 frames, impulses at 500, 2500, ..., 8500.
    const Case cases[] = {
        {"no delay", 0, 0, 16000, 5},
        {"1024 frames on the last channel", 1024, 3, 16000, 5},
        {"a negative answer", 700, 1, -20000, 5},
        {"the last answer falls outside the recording", 1600, 2, 16000, 4},
        {"too quiet to count", 300, 0, 8191, 0},
    };
    for (const Case& c : cases) {
        const std::vector<int16_t> capture = Echo(10000, 4, 500, 2000, c.delay, c.channel, c.level);
        const std::vector<long> trips = FindRoundTrips(capture.data(), 10000, 4, 500, 2000, 8192);
        ASSERT_EQ(c.expected, trips.size()) << c.what;
        for (long trip : trips)
            EXPECT_EQ(static_cast<long>(c.delay), trip) << c.what;
    }
}

TEST(ProbeRoundTrip, AnAnswerIsSearchedOnlyUpToTheNextImpulse)
{
    // Only the third impulse comes back, 10 frames late: one round trip, not three.
    std::vector<int16_t> capture(6000, 0);
    capture[4510] = 30000;
    const std::vector<long> trips = FindRoundTrips(capture.data(), 6000, 1, 500, 2000, 8192);
    ASSERT_EQ(1u, trips.size());
    EXPECT_EQ(10, trips[0]);
}

TEST(ProbeWav, HeaderDescribesSixteenBitPcm)
{
    const std::vector<unsigned char> h = WavHeader(4, 44100, 352800);
    ASSERT_EQ(44u, h.size());
    auto u32 = [&h](size_t at) {
        return static_cast<uint32_t>(h[at] | h[at + 1] << 8 | h[at + 2] << 16 |
                                     static_cast<uint32_t>(h[at + 3]) << 24);
    };
    auto u16 = [&h](size_t at) { return static_cast<uint16_t>(h[at] | h[at + 1] << 8); };
    EXPECT_EQ(0, std::memcmp(h.data(), "RIFF", 4));
    EXPECT_EQ(36u + 352800u, u32(4));
    EXPECT_EQ(0, std::memcmp(h.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(16u, u32(16));
    EXPECT_EQ(1, u16(20));  // PCM
    EXPECT_EQ(4, u16(22));
    EXPECT_EQ(44100u, u32(24));
    EXPECT_EQ(44100u * 8, u32(28));
    EXPECT_EQ(8, u16(32));
    EXPECT_EQ(16, u16(34));
    EXPECT_EQ(0, std::memcmp(h.data() + 36, "data", 4));
    EXPECT_EQ(352800u, u32(40));
}

TEST(ProbeWav, FileHoldsHeaderThenSamplesAndAnUnwrittenOneGoes)
{
    testenv::TempFolder folder;
    const std::vector<int16_t> samples = {1, -2, 32767, -32768, 0, 256};
    {
        WavFile wav;
        ASSERT_TRUE(wav.Open(folder.File(L"kept.wav")));
        ASSERT_TRUE(wav.Write(2, 44100, samples.data(), samples.size()));
    }
    const std::vector<unsigned char> bytes = testenv::ReadBytes(folder.File(L"kept.wav"));
    ASSERT_EQ(44u + 12u, bytes.size());
    EXPECT_EQ(WavHeader(2, 44100, 12), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 44));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 44, samples.data(), 12));
    {
        WavFile wav;
        ASSERT_TRUE(wav.Open(folder.File(L"dropped.wav")));
        EXPECT_TRUE(testenv::FileExists(folder.File(L"dropped.wav")));
    }
    EXPECT_FALSE(testenv::FileExists(folder.File(L"dropped.wav")));
    WavFile nowhere;
    EXPECT_FALSE(nowhere.Open(folder.File(L"no such folder\\x.wav")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), nowhere.Error());
}

TEST(ProbeSamples, EachTypeRoundTripsThroughItsOwnBytes)
{
    struct Case {
        ASIOSampleType type;
        int bytes;
        double value;
        std::vector<unsigned char> expected;  // the sample's bytes
        int16_t read;                         // back as a 16-bit sample
    };
    const Case cases[] = {
        {ASIOSTInt16LSB, 2, 0.5, {0x00, 0x40}, 16384},  // lround(16383.5)
        {ASIOSTInt16LSB, 2, -1.0, {0x01, 0x80}, -32767},
        {ASIOSTInt24LSB, 3, 0.25, {0x00, 0x00, 0x20}, 8192},
        {ASIOSTInt24LSB, 3, -0.25, {0x00, 0x00, 0xE0}, -8192},
        {ASIOSTInt32LSB, 4, 0.5, {0x00, 0x00, 0x00, 0x40}, 16384},
        {ASIOSTInt32LSB16, 4, -0.5, {0x00, 0xC0, 0xFF, 0xFF}, -16384},
        {ASIOSTInt32LSB24, 4, 0.5, {0x00, 0x00, 0x40, 0x00}, 16384},
        {ASIOSTFloat32LSB, 4, 2.0, {0x00, 0x00, 0x80, 0x3F}, 32767},  // clipped to 1.0
        {ASIOSTFloat64LSB, 8, -0.5, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, -16384},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.bytes, SampleBytes(c.type)) << c.type;
        // Sample 1 of three, with guards on both sides.
        std::vector<unsigned char> buffer(3 * c.bytes, 0xAA);
        WriteSample(buffer.data(), 1, c.type, c.value);
        EXPECT_EQ(c.expected, std::vector<unsigned char>(buffer.begin() + c.bytes,
                                                          buffer.begin() + 2 * c.bytes))
            << c.type;
        EXPECT_EQ(std::vector<unsigned char>(c.bytes, 0xAA),
                  std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.bytes))
            << c.type;
        EXPECT_EQ(std::vector<unsigned char>(c.bytes, 0xAA),
                  std::vector<unsigned char>(buffer.begin() + 2 * c.bytes, buffer.end()))
            << c.type;
        EXPECT_EQ(c.read, ReadSample16(buffer.data(), 1, c.type)) << c.type;
    }
    EXPECT_EQ(0, SampleBytes(0));   // big-endian Int16MSB: not handled
    EXPECT_EQ(0, SampleBytes(99));
}

// A PNG file's pixels as stb_image reads them.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    Rgb At(int x, int y) const
    {
        const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[at], rgb[at + 1], rgb[at + 2]};
    }
    // Of the pixels left <= x < right in row y, the share of that colour.
    double Share(int y, int left, int right, Rgb colour) const
    {
        int same = 0;
        for (int x = left; x < right; ++x)
            same += At(x, y) == colour ? 1 : 0;
        return static_cast<double>(same) / (right - left);
    }
};

Picture Decode(const std::vector<unsigned char>& png)
{
    Picture picture;
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()),
                                                  &picture.width, &picture.height, &channels, 3);
    if (pixels == nullptr)
        return Picture();
    picture.rgb.assign(pixels, pixels + static_cast<size_t>(picture.width) * picture.height * 3);
    stbi_image_free(pixels);
    return picture;
}

// A value's pixel from an axis's ends, as a reader of the picture finds it.
int RowOf(const Axis& axis, double value)
{
    return static_cast<int>(std::lround(axis.first + (value - axis.low) * (axis.last - axis.first) /
                                                         (axis.high - axis.low)));
}

TEST(ProbePlot, AxesEndOnTicksOfOneTwoOrFive)
{
    const struct {
        double high;
        int ticks;
        double step, end;
    } cases[] = {
        {7.3, 6, 2, 8}, {3.01, 8, 0.5, 3.5}, {1, 3, 0.5, 1}, {48.2, 8, 10, 50}, {0, 4, 0.5, 1},
    };
    for (const auto& c : cases) {
        const Axis axis = NiceAxis(0, c.high, 400, 80, c.ticks);
        EXPECT_DOUBLE_EQ(c.step, axis.step) << c.high;
        EXPECT_DOUBLE_EQ(0, axis.low) << c.high;
        EXPECT_DOUBLE_EQ(c.end, axis.high) << c.high;
        EXPECT_EQ(400, axis.Pixel(0)) << c.high;
        EXPECT_EQ(80, axis.Pixel(axis.high)) << c.high;
    }
}

TEST(ProbePlot, StreamIntervalsMarkTheNominalPeriodOnItsRow)
{
    struct Case {
        const char* what;
        std::vector<int64_t> periodsUs;
        double nominalMs;
    };
    // 128 frames at 44100 Hz with +-0.4 ms of jitter; 512 with one stall
    // of 40 ms; 64 frames for a short run.
    std::vector<int64_t> jittered;
    for (int i = 0; i < 600; ++i)
        jittered.push_back(2902 + (i % 9 - 4) * 100);
    std::vector<int64_t> stalled(120, 11610);
    stalled[70] = 40000;
    const Case cases[] = {
        {"128 frames, jitter", jittered, 2.902},
        {"512 frames, one stall", stalled, 11.610},
        {"64 frames, short", std::vector<int64_t>(30, 1451), 1.451},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IntervalSeries series = Intervals(SwitchTimes(c.periodsUs), kTicksPerSecond);
        ASSERT_EQ(c.periodsUs.size(), series.ms.size());
        const IntervalChart chart = LayoutIntervals(series, c.nominalMs);
        const Picture picture = Decode(DrawIntervals(chart, series, c.nominalMs, c.what).Png());
        ASSERT_EQ(chart.width, picture.width);
        ASSERT_EQ(chart.height, picture.height);
        EXPECT_EQ(1000, picture.width);
        EXPECT_EQ(480, picture.height);
        // Every interval fits on the axis, and the nominal period lies inside it.
        const int row = RowOf(chart.interval, c.nominalMs);
        EXPECT_LT(chart.interval.last, row);
        EXPECT_GT(chart.interval.first, row);
        for (double each : series.ms)
            EXPECT_LE(each, chart.interval.high);
        // The line (dashed, so that intervals on it still show) runs across
        // both panels on that row, and on no other nearby.
        EXPECT_GT(picture.Share(row, chart.time.first + 1, chart.time.last, kNominalColour), 0.6);
        EXPECT_GT(picture.Share(row, chart.count.first + 1, chart.count.last, kNominalColour), 0.6);
        for (int off : {-3, -2, 2, 3})
            EXPECT_LT(picture.Share(row + off, chart.time.first + 1, chart.time.last, kNominalColour), 0.05)
                << off;
        // The intervals themselves are drawn, and the histogram has its bars.
        const size_t longest = static_cast<size_t>(
            std::max_element(series.ms.begin(), series.ms.end()) - series.ms.begin());
        if (RowOf(chart.interval, series.ms[longest]) != row) {
            EXPECT_EQ(kMeasuredColour, picture.At(RowOf(chart.time, series.atS[longest]),
                                                  RowOf(chart.interval, series.ms[longest])));
        }
        int barRows = 0;
        for (int y = chart.interval.last; y < chart.interval.first; ++y)
            barRows += picture.At(chart.count.first + 1, y) == kHistogramColour ? 1 : 0;
        EXPECT_GT(barRows, 0);
    }
}

TEST(ProbePlot, LatencyShowsEachReportedRoundTripAtItsPoint)
{
    std::vector<LatencyPoint> points;
    for (long size : {128L, 256L, 512L, 1024L}) {
        LatencyPoint point;
        point.bufferSize = size;
        point.measured = size != 256;  // one size with nothing back
        point.reportedMs = 1000.0 * (2 * size + 927) / 44100;
        point.minMs = point.reportedMs - 0.5;
        point.medianMs = point.reportedMs + 0.2;
        point.maxMs = point.reportedMs + 0.9;
        point.differenceFrames = 9;
        points.push_back(point);
    }
    const LatencyChart chart = LayoutLatency(points);
    const Picture picture = Decode(DrawLatency(chart, points, "test").Png());
    ASSERT_EQ(chart.width, picture.width);
    ASSERT_EQ(chart.height, picture.height);
    EXPECT_EQ(900, picture.width);
    EXPECT_EQ(520, picture.height);
    for (const LatencyPoint& point : points) {
        SCOPED_TRACE(point.bufferSize);
        const int x = RowOf(chart.size, static_cast<double>(point.bufferSize));
        const int y = RowOf(chart.ms, point.reportedMs);
        // The reported marker's square around its point; the measured median on it.
        int reported = 0;
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx)
                reported += picture.At(x + dx, y + dy) == kReportedColour ? 1 : 0;
        EXPECT_GT(reported, 20);
        if (point.measured) {
            EXPECT_EQ(kMeasuredColour, picture.At(x, RowOf(chart.ms, point.medianMs)));
        }
    }
}

}  // namespace
