// A host program for the shipped DLL on Wine's own WASAPI (ALSA file
// devices): it creates the registered driver through COM as a host does,
// streams for some seconds in shared mode, and then checks, bit for bit, what
// reached the ALSA output file and what arrived in the inputs from the ALSA
// input file. Figures and the driver's log lines go to standard output.
//   wine_wasapi_host <seconds> <in.raw> <out.raw> <bufferSize>
// Exit code 0 when everything checked out.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "counting_frames.h"
#include "run_log.h"

namespace {

constexpr uint32_t kWineDiscardedFrames = 1323;  // Wine drops its first capture buffer at Start
constexpr uint64_t kWineEndpointFrames = 1323;   // Wine's shared buffer, whatever is asked
constexpr size_t kMaxSwitches = 1 << 16;

int16_t OutputSample(uint64_t n, long ch)
{
    return static_cast<int16_t>(static_cast<uint16_t>(n * 5 + static_cast<uint64_t>(ch) * 7919));
}

// What the host's callback sees; the render thread writes, main reads after stop.
long g_size = 0;
ASIOBufferInfo g_infos[8];
std::vector<int16_t> g_inputs;  // 4 samples per render frame
std::vector<long> g_switchIndex;
std::vector<LONGLONG> g_switchTime;
volatile LONG g_switches = 0;
DWORD g_mainThread = 0;

void OnBufferSwitch(long index, ASIOBool)
{
    const LONG n = g_switches;
    if (static_cast<size_t>(n) < kMaxSwitches) {
        g_switchIndex[static_cast<size_t>(n)] = index;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        g_switchTime[static_cast<size_t>(n)] = now.QuadPart;
    }
    if (n >= 2) {
        const size_t first = static_cast<size_t>(n - 2) * static_cast<size_t>(g_size);
        if ((first + static_cast<size_t>(g_size)) * 4 <= g_inputs.size())
            for (int i = 0; i < 4; ++i) {
                const auto* half = static_cast<const int16_t*>(g_infos[i].buffers[index]);
                for (long k = 0; k < g_size; ++k)
                    g_inputs[(first + static_cast<size_t>(k)) * 4 + static_cast<size_t>(i)] = half[k];
            }
    }
    for (int j = 0; j < 4; ++j) {
        auto* half = static_cast<int16_t*>(g_infos[4 + j].buffers[index]);
        for (long k = 0; k < g_size; ++k)
            half[k] = OutputSample(static_cast<uint64_t>(n) * static_cast<uint64_t>(g_size) +
                                       static_cast<uint64_t>(k), j);
    }
    InterlockedIncrement(&g_switches);
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long, long, void*, double*) { return 0; }
ASIOTime* OnTimeInfo(ASIOTime*, long, ASIOBool) { return nullptr; }

std::vector<int16_t> ReadSamples(const wchar_t* path)
{
    std::vector<int16_t> samples;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return samples;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    samples.resize(static_cast<size_t>(size.QuadPart) / 2);
    DWORD got = 0;
    if (!samples.empty())
        ReadFile(file, samples.data(), static_cast<DWORD>(samples.size() * 2), &got, nullptr);
    samples.resize(got / 2);
    CloseHandle(file);
    return samples;
}

bool WriteSamples(const wchar_t* path, const std::vector<int16_t>& samples)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    const BOOL ok = WriteFile(file, samples.data(), static_cast<DWORD>(samples.size() * 2), &put, nullptr);
    CloseHandle(file);
    return ok && put == samples.size() * 2;
}

std::wstring AppData()
{
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder);
    return folder;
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
    g_size = _wtoi(argv[4]);
    g_mainThread = GetCurrentThreadId();
    // The capture signal: every frame names its own number.
    std::vector<int16_t> in(static_cast<size_t>(seconds * 3 + 10) * 44100 * 4);
    for (size_t m = 0; m < in.size() / 4; ++m)
        CountingCapture(m, &in[m * 4]);
    if (!WriteSamples(argv[2], in)) {
        std::printf("cannot write the capture file\n");
        return 3;
    }
    const std::wstring settings = AppData() + L"\\HolbrixASIO.ini";
    WritePrivateProfileStringW(L"Config", L"APIMode", L"1", settings.c_str());
    WritePrivateProfileStringW(L"Config", L"WASAPIMode", L"0", settings.c_str());
    // Only this run's lines are shown; the log itself stays as it is.
    const std::wstring logPath = AppData() + L"\\HolbrixASIO.log";
    const DWORD logStart = RunLogStart(logPath);

    g_inputs.assign(static_cast<size_t>(seconds * 4 + 4) * 44100 * 4, 0);
    g_switchIndex.assign(kMaxSwitches, -1);
    g_switchTime.assign(kMaxSwitches, 0);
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
    for (int i = 0; i < 8; ++i)
        g_infos[i] = ASIOBufferInfo{i < 4 ? ASIOTrue : ASIOFalse, i % 4, {nullptr, nullptr}};
    ASIOCallbacks callbacks = {OnBufferSwitch, OnRate, OnMessage, OnTimeInfo};
    if (driver->createBuffers(g_infos, 8, g_size, &callbacks) != ASE_OK) {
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
    const LONG switches = g_switches;
    driver->disposeBuffers();
    driver->Release();
    CoUninitialize();

    // bufferSwitch alternates 0, 1.
    LONG alternating = 0;
    for (LONG i = 0; i < switches && static_cast<size_t>(i) < kMaxSwitches; ++i)
        if (g_switchIndex[static_cast<size_t>(i)] == i % 2)
            ++alternating;
    std::printf("switches: %ld, alternating 0,1: %s\n", static_cast<long>(switches),
                alternating == switches ? "yes" : "no");
    failures += alternating != switches || switches < 20;
    // The host's period on the render thread (the null device has no clock:
    // it may run faster than real time, so this is no timing figure).
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    if (switches > 3) {
        const size_t last = static_cast<size_t>(switches) < kMaxSwitches ? static_cast<size_t>(switches) - 1 : kMaxSwitches - 1;
        const double ms = static_cast<double>(g_switchTime[last] - g_switchTime[2]) * 1000.0 /
                          static_cast<double>(frequency.QuadPart) / static_cast<double>(last - 2);
        std::printf("period: mean %.2f ms between bufferSwitch calls on the render thread (%.2f ms of audio each)\n",
                    ms, static_cast<double>(g_size) * 1000.0 / 44100.0);
    }

    // Render: every frame of the halves the host handed over, up to one
    // buffer before the stop, bit for bit in the file.
    const std::vector<int16_t> out = ReadSamples(argv[3]);
    const uint64_t expected = switches > 3 ? static_cast<uint64_t>(switches - 3) * static_cast<uint64_t>(g_size) : 0;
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
    const size_t inputFrames = switches > 2 ? static_cast<size_t>(switches - 2) * static_cast<size_t>(g_size) : 0;
    size_t captured = 0, silent = 0, broken = 0, early = 0, again = 0;
    long long firstM = -1, highest = -1;
    for (size_t n = 0; n < inputFrames && n * 4 + 3 < g_inputs.size(); ++n) {
        const int16_t* f = &g_inputs[n * 4];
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
    for (const std::wstring& line : RunLogLines(logPath, logStart))
        std::printf("  %ls\n", line.c_str());
    std::printf("%s\n", failures == 0 ? "WASAPI on Wine: all checks passed" : "WASAPI on Wine: FAILED");
    return failures == 0 ? 0 : 1;
}
