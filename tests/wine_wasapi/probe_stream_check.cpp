// The checks of run_probe_stream.sh, which runs `HolbrixProbe stream` on the
// shipped DLL over Wine's own WASAPI (ALSA file devices, shared mode).
//   probe_stream_check prepare <in.raw> <seconds> <WASAPIMode>
//     writes the ALSA capture file (every frame names its own number) and the
//     settings file that chooses WASAPI in that mode;
//   probe_stream_check check <probe output> <inputs.wav> <out.raw> <seconds> <bufferSize>
//     checks the figures the probe printed, the WAV file of the inputs against
//     the capture file, and the tone in the ALSA output file.
// Exit code 0 when everything checked out.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "counting_frames.h"
#include "host/recording_host.h"

namespace {

using recording::kRate;
using recording::ReadBytes;
constexpr int kChannels = 4;
constexpr long long kWineDiscardedFrames = 1323;  // Wine drops its first capture buffer at Start
constexpr uint32_t kWineEndpointFrames = 1323;    // Wine's shared buffer, whatever is asked
constexpr double kToneHz = 440.0;   // what the probe plays, at -12 dBFS
constexpr double kToneLevel = 0.25;
constexpr double kPi = 3.14159265358979323846;

int g_failures = 0;

void Check(bool ok, const char* what)
{
    std::printf("%s %s\n", ok ? "ok:  " : "FAIL:", what);
    g_failures += ok ? 0 : 1;
}

uint32_t U32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int Prepare(const wchar_t* inPath, int seconds, const wchar_t* wasapiMode)
{
    const bool written = recording::WriteNumberedCapture(inPath, seconds);
    const bool set = recording::ChooseBackEnd(L"1", wasapiMode);
    if (!written || !set) {
        std::printf("cannot write the capture file or the settings file\n");
        return 3;
    }
    return 0;
}

// The probe's lines (its progress line is rewritten with carriage returns).
std::vector<std::string> Lines(const std::vector<unsigned char>& text)
{
    std::vector<std::string> lines(1);
    for (unsigned char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r')
            lines.back() += static_cast<char>(c);
    }
    return lines;
}

const std::string* LineStarting(const std::vector<std::string>& lines, const char* start)
{
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0)
            return &line;
    return nullptr;
}

struct Figures {
    long switches = -1;
    double elapsedS = 0;
    double meanMs = -1, p99Ms = -1, maxMs = -1, nominalMs = -1;
    long gaps = -1;
    double inMeanMs = -1, inP99Ms = -1, inMaxMs = -1;
    unsigned recordedFrames = 0, recordedInputs = 0;
    long lastProgress = -1;
};

bool ReadFigures(const std::vector<std::string>& lines, Figures& f)
{
    const std::string* l = LineStarting(lines, "bufferSwitch:   ");
    bool ok = l && std::sscanf(l->c_str(), "bufferSwitch: %ld calls in %lf s", &f.switches, &f.elapsedS) == 2;
    l = LineStarting(lines, "period:         ");
    ok = ok && l && std::sscanf(l->c_str(), "period: mean %lf ms, p99 %lf ms, max %lf ms (nominal %lf ms)",
                                &f.meanMs, &f.p99Ms, &f.maxMs, &f.nominalMs) == 4;
    l = LineStarting(lines, "gaps > 1.5 periods: ");
    ok = ok && l && std::sscanf(l->c_str(), "gaps > 1.5 periods: %ld", &f.gaps) == 1;
    l = LineStarting(lines, "inside callback: ");
    ok = ok && l && std::sscanf(l->c_str(), "inside callback: mean %lf ms, p99 %lf ms, max %lf ms",
                                &f.inMeanMs, &f.inP99Ms, &f.inMaxMs) == 3;
    l = LineStarting(lines, "recording:      ");
    const size_t open = l ? l->rfind(" (") : std::string::npos;
    ok = ok && open != std::string::npos &&
         std::sscanf(l->c_str() + open, " (%u frames of %u inputs, 16-bit)", &f.recordedFrames,
                     &f.recordedInputs) == 2;
    // The live progress line: its last state before the figures.
    for (const std::string& line : lines) {
        for (size_t at = line.find("bufferSwitch "); at != std::string::npos;
             at = line.find("bufferSwitch ", at + 1))
            std::sscanf(line.c_str() + at, "bufferSwitch %ld", &f.lastProgress);
    }
    return ok;
}

void CheckFigures(const Figures& f, int seconds, long bufferSize)
{
    char what[256];
    std::printf("figures: %ld calls in %.2f s, period mean %.3f p99 %.3f max %.3f ms (nominal %.3f), "
                "%ld gaps, callback mean %.3f p99 %.3f max %.3f ms\n",
                f.switches, f.elapsedS, f.meanMs, f.p99Ms, f.maxMs, f.nominalMs, f.gaps, f.inMeanMs,
                f.inP99Ms, f.inMaxMs);
    Check(f.elapsedS >= seconds && f.elapsedS < seconds + 2.0, "the stream ran for the time asked");
    Check(f.switches >= 20 * seconds, "bufferSwitch came (at least 20 a second)");
    Check(f.lastProgress > 0 && f.lastProgress <= f.switches, "the progress line counted bufferSwitch");
    const double nominal = 1000.0 * static_cast<double>(bufferSize) / kRate;
    Check(std::fabs(f.nominalMs - nominal) < 0.001, "the nominal period is the buffer's length");
    // The periods lie between the first and the last call, inside the run;
    // the run's length is printed to 10 ms, the mean to a microsecond.
    const double span = f.meanMs * static_cast<double>(f.switches - 1);
    const double slack = 10.0 + 0.0005 * static_cast<double>(f.switches);
    std::snprintf(what, sizeof what,
                  "period: mean and p99 above 0 and up to max, mean x calls within the run (%.0f ms)",
                  span);
    Check(f.meanMs > 0 && f.p99Ms > 0 && f.p99Ms <= f.maxMs && f.meanMs <= f.maxMs &&
              span <= 1000.0 * f.elapsedS + slack,
          what);
    Check(f.gaps >= 0 && f.gaps < f.switches, "the gaps are counted among the periods");
    Check(f.gaps == 0 || f.maxMs > 1.5 * nominal, "a gap is a period longer than 1.5 nominal periods");
    Check(f.inMeanMs >= 0 && f.inMeanMs <= f.inMaxMs && f.inP99Ms <= f.inMaxMs &&
              f.inMeanMs < f.meanMs,
          "time inside the callback: mean and p99 below max, mean below the period");
    const unsigned expected = static_cast<unsigned>(
        std::min<long long>(static_cast<long long>(seconds) * kRate,
                            static_cast<long long>(f.switches) * bufferSize));
    std::snprintf(what, sizeof what, "recording line: %u frames of %u inputs (expected %u of 4)",
                  f.recordedFrames, f.recordedInputs, expected);
    Check(f.recordedFrames == expected && f.recordedInputs == 4, what);
}

// The inputs against the capture file. On this device the render side runs
// faster than real time while capture keeps time, so the inputs run short of
// captured frames: each input frame is either silence or the next whole
// capture frame, in order, never one handed out before.
void CheckInputs(const std::vector<unsigned char>& wav, unsigned recordedFrames)
{
    char what[256];
    const bool header =
        wav.size() >= 44 && std::memcmp(&wav[0], "RIFF", 4) == 0 && U32(&wav[4]) == wav.size() - 8 &&
        std::memcmp(&wav[8], "WAVEfmt ", 8) == 0 && U32(&wav[16]) == 16 && U16(&wav[20]) == 1 &&
        U16(&wav[22]) == kChannels && U32(&wav[24]) == kRate && U32(&wav[28]) == kRate * 2 * kChannels &&
        U16(&wav[32]) == 2 * kChannels && U16(&wav[34]) == 16 && std::memcmp(&wav[36], "data", 4) == 0 &&
        U32(&wav[40]) == wav.size() - 44;
    Check(header, "WAV header: RIFF/WAVE, PCM, 4 channels, 44100 Hz, 16-bit, sizes match the file");
    if (!header)
        return;
    const size_t frames = (wav.size() - 44) / (2 * kChannels);
    std::snprintf(what, sizeof what, "WAV data: %zu frames, as the probe said", frames);
    Check(frames == recordedFrames && (wav.size() - 44) % (2 * kChannels) == 0, what);

    size_t leading = 0, silent = 0, whole = 0, broken = 0, early = 0, offRing = 0, runs = 0;
    size_t run = 0, longest = 0, firstRun = 0;
    long long first = -1, previous = -2, highest = -1;
    for (size_t i = 0; i < frames; ++i) {
        int16_t f[4];
        std::memcpy(f, &wav[44 + i * 8], sizeof f);
        if (f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 0) {
            ++silent;
            leading += first < 0 ? 1 : 0;
            previous = -2;
            continue;
        }
        const long long m = CaptureNumberOf(f);
        if (m < 0) {
            ++broken;
            previous = -2;
            continue;
        }
        ++whole;
        early += m < kWineDiscardedFrames ? 1 : 0;
        if (first < 0)
            first = m;
        offRing += m <= highest ? 1 : 0;  // repeated, or older than one already handed out
        highest = m > highest ? m : highest;
        if (m == previous + 1) {
            ++run;
        } else {
            ++runs;
            if (runs == 2)
                firstRun = run;
            run = 1;
        }
        longest = run > longest ? run : longest;
        previous = m;
    }
    if (runs <= 1)
        firstRun = run;
    std::printf("inputs: %zu frames whole from the capture file in %zu runs of consecutive frames "
                "(first %zu frames from capture frame %lld, longest %zu), %zu silent (%zu before the "
                "first), %zu broken\n",
                whole, runs, firstRun, first, longest, silent, leading, broken);
    Check(whole > frames / 2, "most input frames come from the capture file");
    std::snprintf(what, sizeof what, "input frames broken or mixed from two: %zu", broken);
    Check(broken == 0, what);
    // Which captured frame the reader meets first depends on where it stands
    // when the writer starts; none is from before what Wine discards.
    std::snprintf(what, sizeof what,
                  "the first captured frame is number %lld, none before the %lld Wine discards",
                  first, kWineDiscardedFrames);
    Check(first >= kWineDiscardedFrames && early == 0, what);
    std::snprintf(what, sizeof what, "no captured frame repeated or out of order (%zu)", offRing);
    Check(offRing == 0, what);
}

// The 440 Hz tone in the ALSA output file, in every output channel, as the
// probe computes it (same expression, same rounding). The client channels
// land in ALSA columns by speaker position (mask 0x3300: ten columns, 6..9
// hold channels 1, 0, 2, 3), or plainly in four columns.
void CheckRender(const std::vector<unsigned char>& raw, long switches, long bufferSize)
{
    struct Layout {
        const char* name;
        size_t columns;
        size_t column[4];
    };
    const Layout layouts[] = {{"10 columns, channels in 7 6 8 9", 10, {7, 6, 8, 9}},
                              {"4 columns", 4, {0, 1, 2, 3}}};
    std::vector<int16_t> out(raw.size() / 2);
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * 2);
    // Played: every half handed over, up to what a stop cuts off (a fill cut
    // by the stop, what the endpoint still held: at most two endpoint buffers).
    const long long handed = static_cast<long long>(switches) * bufferSize;
    const long long needed = handed - 3 * bufferSize - 2 * static_cast<long long>(kWineEndpointFrames);
    // The layout under which the longest stretch of the tone reads back.
    const Layout* best = nullptr;
    size_t bestStart = 0;
    long long bestExact = 0, bestGaps = 0;
    for (const Layout& layout : layouts) {
        const size_t frames = out.size() / layout.columns;
        size_t start = frames;
        for (size_t f = 0; f < frames && start == frames; ++f)
            if (out[f * layout.columns + layout.column[0]] != 0)
                start = f;
        if (start == frames || start == 0)
            continue;
        --start;  // the tone's first sample is 0
        // The tone once and in order; silence between its frames is the
        // endpoint's, played while it had run dry.
        long long exact = 0, gaps = 0;
        for (size_t f = start; f < frames && exact < handed; ++f) {
            const double value =
                kToneLevel * std::sin(2.0 * kPi * kToneHz * static_cast<double>(exact) / kRate);
            const long expected = std::lround(value * 32767.0);
            bool same = true, silent = true;
            for (size_t ch = 0; ch < 4; ++ch) {
                same = same && out[f * layout.columns + layout.column[ch]] == expected;
                silent = silent && out[f * layout.columns + layout.column[ch]] == 0;
            }
            if (same)
                ++exact;
            else if (silent)
                ++gaps;
            else
                break;
        }
        if (exact > bestExact) {
            best = &layout;
            bestStart = start;
            bestExact = exact;
            bestGaps = gaps;
        }
    }
    if (best == nullptr) {
        Check(false, "the ALSA output file holds the tone");
        return;
    }
    std::printf("render: tone from file frame %zu (%s): %lld frames bit for bit and in order, %lld handed over; "
                "%lld frames of silence between them (the endpoint ran dry)\n",
                bestStart, best->name, bestExact, handed, bestGaps);
    char what[160];
    std::snprintf(what, sizeof what,
                  "the ALSA output file holds the tone bit for bit on all four outputs, %lld frames (at least %lld)",
                  bestExact, needed);
    Check(bestExact >= needed, what);
}

int CheckRun(const wchar_t* outputPath, const wchar_t* wavPath, const wchar_t* rawPath, int seconds,
             long bufferSize)
{
    const std::vector<std::string> lines = Lines(ReadBytes(outputPath));
    Figures figures;
    Check(ReadFigures(lines, figures), "the probe printed bufferSwitch, period, gaps, callback and recording lines");
    if (figures.switches > 0) {
        CheckFigures(figures, seconds, bufferSize);
        CheckInputs(ReadBytes(wavPath), figures.recordedFrames);
        CheckRender(ReadBytes(rawPath), figures.switches, bufferSize);
    }
    std::printf("%s\n", g_failures == 0 ? "probe stream on Wine's WASAPI: all checks passed"
                                        : "probe stream on Wine's WASAPI: FAILED");
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && std::wcscmp(argv[1], L"prepare") == 0)
        return Prepare(argv[2], _wtoi(argv[3]), argv[4]);
    if (argc == 7 && std::wcscmp(argv[1], L"check") == 0)
        return CheckRun(argv[2], argv[3], argv[4], _wtoi(argv[5]), _wtoi(argv[6]));
    std::printf("usage: probe_stream_check prepare <in.raw> <seconds> <WASAPIMode>\n"
                "       probe_stream_check check <probe output> <inputs.wav> <out.raw> <seconds> <bufferSize>\n");
    return 2;
}
