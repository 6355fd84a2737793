// A host program for the shipped DLL on Wine's own WASAPI (ALSA file
// devices): it creates the registered driver through COM as a host does,
// streams for some seconds in shared mode, and then checks, bit for bit, what
// reached the ALSA output file and what arrived in the inputs from the ALSA
// input file. Figures and the driver's log lines go to standard output.
//   wine_wasapi_host <seconds> <in.raw> <out.raw> <bufferSize>
// Exit code 0 when everything checked out.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "counting_frames.h"
#include "host/recording_host.h"

namespace {

constexpr uint32_t kWineDiscardedFrames = 1323;  // Wine drops its first capture buffer at Start
constexpr uint64_t kWineEndpointFrames = 1323;   // Wine's shared buffer, whatever is asked

int16_t OutputSample(uint64_t n, long ch)
{
    return static_cast<int16_t>(static_cast<uint16_t>(n * 5 + static_cast<uint64_t>(ch) * 7919));
}

void OutputFrame(uint64_t n, int16_t samples[4])
{
    for (long ch = 0; ch < 4; ++ch)
        samples[ch] = OutputSample(n, ch);
}

// The file's frames against what the host wrote: the client channels land in
// ALSA columns by speaker position (mask 0x3300: ten columns, 6..9 hold
// channels 1, 0, 2, 3), or plainly in four columns.
struct Layout {
    const char* name;
    int columns;
    int column[4];  // column of client channel ch
};
const Layout kLayouts[] = {{"10 columns, channels in 7 6 8 9", 10, {7, 6, 8, 9}},
                           {"4 columns", 4, {0, 1, 2, 3}}};

bool CheckRender(const std::vector<int16_t>& out, uint64_t expected, uint64_t& checked, const char*& layoutName)
{
    for (const Layout& layout : kLayouts) {
        const size_t frames = out.size() / static_cast<size_t>(layout.columns);
        size_t start = frames;
        for (size_t f = 0; f < frames; ++f) {
            bool zero = true;
            for (int c = 0; c < layout.columns; ++c)
                zero = zero && out[f * static_cast<size_t>(layout.columns) + static_cast<size_t>(c)] == 0;
            if (!zero) {
                start = f;
                break;
            }
        }
        if (start == frames)
            continue;
        // Every frame the host wrote, once and in order; silence between them
        // is the endpoint's, played while it had run dry (no host frame is
        // silent on all four channels).
        uint64_t good = 0, gaps = 0;
        bool exact = true;
        for (size_t f = start; good < expected && f < frames && exact; ++f) {
            const int16_t* frame = &out[f * static_cast<size_t>(layout.columns)];
            bool silent = true;
            for (int c = 0; c < layout.columns; ++c)
                silent = silent && frame[c] == 0;
            if (silent) {
                ++gaps;
                continue;
            }
            for (long ch = 0; ch < 4; ++ch)
                exact = exact && frame[layout.column[ch]] == OutputSample(good, ch);
            if (exact)
                ++good;
        }
        if (good > 0) {
            checked = good;
            layoutName = layout.name;
            std::printf("render: audio starts at file frame %zu after silence; %llu frames of silence between "
                        "the host's frames (the endpoint ran dry)\n",
                        start, static_cast<unsigned long long>(gaps));
            return exact;
        }
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5) {
        std::printf("usage: wine_wasapi_host <seconds> <in.raw> <out.raw> <bufferSize>\n");
        return 2;
    }
    const int seconds = _wtoi(argv[1]);
    const long size = _wtoi(argv[4]);
    if (!recording::WriteNumberedCapture(argv[2], seconds)) {
        std::printf("cannot write the capture file\n");
        return 3;
    }
    recording::ChooseBackEnd(L"1", L"0");
    // Only this run's lines are shown; the log itself stays as it is.
    const std::wstring logPath = recording::DriverFile(L"HolbrixASIO.log");
    const DWORD logStart = recording::RunLogStart(logPath);

    // The first two switches hand over inputs captured before the stream.
    recording::Prepare(static_cast<size_t>(seconds * 4 + 4) * recording::kRate, 2, OutputFrame);
    const recording::Recording& host = recording::Host();
    CoInitialize(nullptr);
    IASIO* driver = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER, CLSID_HolbrixASIO,
                                  reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        std::printf("CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 4;
    }
    int failures = 0;
    const ASIOBool found = driver->init(nullptr);
    std::printf("init: %s\n", found == ASIOTrue ? "render and capture endpoints found" : "no endpoints");
    if (found != ASIOTrue) {
        driver->Release();
        CoUninitialize();
        return 5;
    }
    if (recording::CreateBuffers(driver, size) != ASE_OK) {
        std::printf("createBuffers failed\n");
        return 6;
    }
    const ASIOError started = driver->start();
    std::printf("start: %ld\n", static_cast<long>(started));
    Sleep(static_cast<DWORD>(seconds) * 1000);
    driver->stop();
    long inputLatency = 0, outputLatency = 0;
    driver->getLatencies(&inputLatency, &outputLatency);
    // The ALSA file devices loop nothing back, so there is no round trip to
    // measure here: what the driver holds, as it tells the host.
    std::printf("getLatencies: input %ld + output %ld frames, from the endpoints' buffers as start found them\n",
                inputLatency, outputLatency);
    const LONG switches = host.switches;
    driver->disposeBuffers();
    driver->Release();
    CoUninitialize();

    // bufferSwitch alternates 0, 1.
    const LONG alternating = recording::Alternating(switches);
    std::printf("switches: %ld, alternating 0,1: %s\n", static_cast<long>(switches),
                alternating == switches ? "yes" : "no");
    failures += alternating != switches || switches < 20;
    // The host's period on the render thread (the null device has no clock:
    // it may run faster than real time, so this is no timing figure).
    if (switches > 3) {
        const size_t last = static_cast<size_t>(recording::Recorded(switches)) - 1;
        const double ms = recording::MillisecondsBetween(host.switchTime[2], host.switchTime[last]) /
                          static_cast<double>(last - 2);
        std::printf("period: mean %.2f ms between bufferSwitch calls on the render thread (%.2f ms of audio each)\n",
                    ms, static_cast<double>(size) * 1000.0 / 44100.0);
    }

    // Render: every frame of the halves the host handed over, up to one
    // buffer before the stop, bit for bit in the file.
    const std::vector<int16_t> out = recording::ReadSamples(argv[3]);
    const uint64_t expected = switches > 3 ? static_cast<uint64_t>(switches - 3) * static_cast<uint64_t>(size) : 0;
    uint64_t checked = 0;
    const char* layout = "none";
    const bool renderOk = CheckRender(out, expected, checked, layout);
    std::printf("render: %llu of %llu frames bit-exact and in order in the ALSA file (%s)\n",
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(expected), layout);
    // The tail may stay short: a fill cut by the stop is not sent, and what the
    // endpoint still held at Stop is dropped; at most two endpoint buffers.
    failures += !renderOk || checked + 2 * kWineEndpointFrames < expected;

    // Capture: every input frame is one whole frame of the capture file, from
    // the first frame after the buffer that Wine discards on.
    const size_t inputFrames = switches > 2 ? static_cast<size_t>(switches - 2) * static_cast<size_t>(size) : 0;
    size_t captured = 0, silent = 0, broken = 0, early = 0, again = 0;
    long long firstM = -1, highest = -1;
    for (size_t n = 0; n < inputFrames && n * 4 + 3 < host.inputs.size(); ++n) {
        const int16_t* f = &host.inputs[n * 4];
        if (f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 0) {
            ++silent;
            continue;
        }
        const long long m = CaptureNumberOf(f);
        if (m < 0) {
            ++broken;
            continue;
        }
        if (firstM < 0)
            firstM = m;
        early += m < kWineDiscardedFrames;
        again += m <= highest;  // handed out before, or older than one that was
        highest = m > highest ? m : highest;
        ++captured;
    }
    std::printf("capture integrity: %zu input frames whole from the capture file (first frame %lld), %zu stale or "
                "repeated, %zu silent, %zu broken, %zu before frame %u\n",
                captured, firstM, again, silent, broken, early, kWineDiscardedFrames);
    // The null device renders faster than real time while capture keeps
    // time: the inputs run short and get silence, never a frame twice.
    failures += captured == 0 || broken != 0 || again != 0 || early != 0;

    // The driver's own account.
    std::printf("driver log (this run):\n");
    for (const std::wstring& line : recording::RunLogLines(logPath, logStart))
        std::printf("  %ls\n", line.c_str());
    std::printf("%s\n", failures == 0 ? "WASAPI on Wine: all checks passed" : "WASAPI on Wine: FAILED");
    return failures == 0 ? 0 : 1;
}
