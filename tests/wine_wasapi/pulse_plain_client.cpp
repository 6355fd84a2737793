// A plain duplex WASAPI client for the PulseAudio rig, no ASIO and no driver
// of ours: the render and capture endpoints that the driver takes there (the
// first active one of each flow: the stand-in dsound.dll names the device in
// every endpoint's description), or with --default the default ones, in
// shared mode with the
// event callback, 44100 Hz, 16 bits, 4 channels (mask 0x3300, which the null
// sink's channel map matches), the render buffer queued as silence before
// Start, as the driver does. It renders an impulse every half second and
// captures it back through the sink's monitor, and prints what the stack
// itself gives: the endpoints' buffers, periods and stream latencies, the
// share of real time it rendered, the intervals of its render events and
// the round trip counted from the start of each stream, and the same
// impulses on the endpoints' clocks: when the render position passed each,
// against the time of the capture packet that holds it.
//   pulse_plain_client [--seconds N] [--size S] [--wait MS] [--delay MS] [--default]
// --size: the render buffer asked for, in frames (the capture stream asks
// for the same); --wait: the time between the streams' Initialize and their
// Start; --delay: the time before the streams are made. Exit code 0 when both streams ran, 1 when they did not.
#include <windows.h>
#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "rig_figures.h"

namespace {

constexpr DWORD kChannelMask = 0x3300;
constexpr int kChannels = 4;
constexpr DWORD kEventCallback = 0x00040000;  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
constexpr DWORD kNoPersist = 0x00080000;      // AUDCLNT_STREAMFLAGS_NOPERSIST

template <class T>
void Release(T*& p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

WAVEFORMATEXTENSIBLE Format()
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = 44100;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = kChannels * 2;
    f.Format.nAvgBytesPerSec = 44100 * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = kChannelMask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A position of a stream's clock, the performance-counter time it held at
// (100 ns units), and for a capture packet the frame count it began at.
struct Stamp {
    uint64_t position;
    uint64_t at;
    uint64_t counted;
};

// When the render clock passed `frame` (100 ns units), between the two
// readings around it; 0 when none brackets it.
double RenderTimeOf(const std::vector<Stamp>& positions, uint64_t frame)
{
    for (size_t i = 1; i < positions.size(); ++i) {
        const Stamp& a = positions[i - 1];
        const Stamp& b = positions[i];
        if (a.position <= frame && frame < b.position && b.position > a.position)
            return static_cast<double>(a.at) + static_cast<double>(b.at - a.at) *
                                                   static_cast<double>(frame - a.position) /
                                                   static_cast<double>(b.position - a.position);
    }
    return 0;
}

// When capture frame `counted` (counted from the stream's start) was taken,
// from its packet's time (100 ns units); 0 when no packet holds it.
double CaptureTimeOf(const std::vector<Stamp>& packets, uint64_t counted, uint64_t& devicePosition)
{
    for (size_t i = packets.size(); i-- > 0;) {
        if (packets[i].counted <= counted) {
            const uint64_t into = counted - packets[i].counted;
            devicePosition = packets[i].position + into;
            return static_cast<double>(packets[i].at) + static_cast<double>(into) * 1e7 / 44100.0;
        }
    }
    return 0;
}

double FramesOf(REFERENCE_TIME t) { return static_cast<double>(t) * 44100.0 / 1e7; }

struct Stream {
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    HANDLE event = nullptr;
    UINT32 bufferFrames = 0;
    REFERENCE_TIME defaultPeriod = 0, minPeriod = 0, latency = 0;
};

// The endpoint's friendly name (the property key of the platform's
// PKEY_Device_FriendlyName, whose definition needs a library of its own).
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The endpoint's name, for the figures.
std::wstring FriendlyName(IMMDevice* device)
{
    std::wstring name = L"?";
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR)
            name = value.pwszVal;
        PropVariantClear(&value);
        store->Release();
    }
    return name;
}

HRESULT FirstActive(IMMDeviceEnumerator* enumerator, EDataFlow flow, IMMDevice** device)
{
    IMMDeviceCollection* all = nullptr;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &all);
    if (SUCCEEDED(hr)) {
        hr = all->Item(0, device);
        all->Release();
    }
    return hr;
}

bool Open(IMMDeviceEnumerator* enumerator, EDataFlow flow, long size, bool byDefault, Stream& s, const char* name)
{
    HRESULT hr = byDefault ? enumerator->GetDefaultAudioEndpoint(flow, eConsole, &s.device)
                           : FirstActive(enumerator, flow, &s.device);
    if (SUCCEEDED(hr))
        std::printf("%s endpoint: %ls\n", name, FriendlyName(s.device).c_str());
    if (SUCCEEDED(hr))
        hr = s.device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                                reinterpret_cast<void**>(&s.client));
    WAVEFORMATEXTENSIBLE format = Format();
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(size * 1e7 / 44100.0);
    if (SUCCEEDED(hr))
        hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kEventCallback | kNoPersist, duration, 0,
                                  &format.Format, nullptr);
    s.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (SUCCEEDED(hr))
        hr = s.client->SetEventHandle(s.event);
    if (SUCCEEDED(hr))
        hr = s.client->GetBufferSize(&s.bufferFrames);
    if (FAILED(hr)) {
        std::printf("%s stream: failed, hr 0x%08lx\n", name, static_cast<unsigned long>(hr));
        return false;
    }
    s.client->GetDevicePeriod(&s.defaultPeriod, &s.minPeriod);
    s.client->GetStreamLatency(&s.latency);
    std::printf("%s stream: buffer %u frames (asked %ld), device period %.0f frames (minimum %.0f), "
                "GetStreamLatency %.0f frames (%.2f ms)\n",
                name, s.bufferFrames, size, FramesOf(s.defaultPeriod), FramesOf(s.minPeriod), FramesOf(s.latency),
                static_cast<double>(s.latency) / 1e4);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    int seconds = 5;
    long size = 512;
    int waitMs = 0, delayMs = 0;
    bool byDefault = false;
    bool valid = true;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--default") {
            byDefault = true;
            continue;
        }
        if (i + 1 >= argc) {
            valid = false;
            break;
        }
        if (a == L"--seconds")
            seconds = _wtoi(argv[i + 1]);
        else if (a == L"--size")
            size = _wtoi(argv[i + 1]);
        else if (a == L"--wait")
            waitMs = _wtoi(argv[i + 1]);
        else if (a == L"--delay")
            delayMs = _wtoi(argv[i + 1]);
        else
            valid = false;
        ++i;
    }
    if (!valid || seconds <= 0 || size <= 0) {
        std::printf("usage: pulse_plain_client [--seconds N] [--size S] [--wait MS] [--delay MS] [--default]\n");
        return 2;
    }
    std::printf("plain WASAPI client: %d-bit, shared mode, event callback, %ld frames asked, %d s\n",
                static_cast<int>(sizeof(void*) * 8), size, seconds);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (delayMs > 0)
        Sleep(static_cast<DWORD>(delayMs));
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator)))) {
        std::printf("no device enumerator\n");
        return 1;
    }
    Stream render, capture;
    IAudioRenderClient* renderService = nullptr;
    IAudioCaptureClient* captureService = nullptr;
    IAudioClock* renderClock = nullptr;
    if (!Open(enumerator, eRender, size, byDefault, render, "render") ||
        !Open(enumerator, eCapture, size, byDefault, capture, "capture") ||
        FAILED(render.client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&renderService))) ||
        FAILED(capture.client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&captureService))))
        return 1;
    UINT64 clockFrequency = 0;
    if (FAILED(render.client->GetService(__uuidof(IAudioClock), reinterpret_cast<void**>(&renderClock))) ||
        FAILED(renderClock->GetFrequency(&clockFrequency)) || clockFrequency == 0)
        Release(renderClock);

    const size_t room = static_cast<size_t>(seconds + 1) * 2 * 44100;
    std::vector<int16_t> captured(room * kChannels, 0);
    std::vector<int64_t> renderWakes(room / 16, 0);
    std::vector<uint32_t> renderFrames(room / 16, 0);
    size_t wakes = 0;
    int64_t firstCapture = 0;
    // What the endpoints' own clocks say: the render position (frames played)
    // at each render wake, and each capture packet's device position, both
    // with their performance-counter time (100 ns units).
    std::vector<Stamp> renderPositions, capturePackets;
    renderPositions.reserve(room / 16);
    capturePackets.reserve(room / 16);
    uint64_t rendered = 0, capturedFrames = 0, silentPackets = 0, discontinuities = 0;

    // The whole render buffer as silence before Start, as the driver queues it.
    BYTE* data = nullptr;
    if (SUCCEEDED(renderService->GetBuffer(render.bufferFrames, &data))) {
        renderService->ReleaseBuffer(render.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
        rendered = render.bufferFrames;
    }
    const uint64_t preRoll = rendered;
    if (waitMs > 0)
        Sleep(static_cast<DWORD>(waitMs));
    // Capture first, then render, right after one another, as the driver does.
    const int64_t begin = rig::Now();
    capture.client->Start();
    render.client->Start();
    const int64_t until = begin + rig::MsToTicks(seconds * 1000.0);
    const HANDLE events[2] = {render.event, capture.event};
    while (rig::Now() < until) {
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, 200);
        if (woken == WAIT_OBJECT_0) {
            if (wakes < renderWakes.size())
                renderWakes[wakes++] = rig::Now();
            UINT64 position = 0, at = 0;
            if (renderClock != nullptr && renderPositions.size() < renderPositions.capacity() &&
                SUCCEEDED(renderClock->GetPosition(&position, &at)))
                renderPositions.push_back({position * 44100 / clockFrequency, at, 0});
            UINT32 padding = 0;
            if (FAILED(render.client->GetCurrentPadding(&padding)))
                continue;
            const UINT32 frames = render.bufferFrames - padding;
            if (frames == 0 || FAILED(renderService->GetBuffer(frames, &data)))
                continue;
            int16_t* out = reinterpret_cast<int16_t*>(data);
            for (UINT32 k = 0; k < frames; ++k)
                for (int c = 0; c < kChannels; ++c)
                    out[k * kChannels + static_cast<UINT32>(c)] =
                        rig::ImpulseAt(rendered + k - preRoll) && rendered + k >= preRoll ? rig::kImpulseLevel : 0;
            renderService->ReleaseBuffer(frames, 0);
            rendered += frames;
            if (wakes > 0)
                renderFrames[wakes - 1] = frames;
        } else if (woken == WAIT_OBJECT_0 + 1) {
            for (;;) {
                UINT32 frames = 0;
                DWORD flags = 0;
                UINT64 devicePosition = 0, at = 0;
                const HRESULT hr = captureService->GetBuffer(&data, &frames, &flags, &devicePosition, &at);
                if (FAILED(hr) || hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0)
                    break;
                if (firstCapture == 0)
                    firstCapture = rig::Now();
                silentPackets += (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
                discontinuities += (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
                const int16_t* in = reinterpret_cast<const int16_t*>(data);
                for (UINT32 k = 0; k < frames && capturedFrames + k < room; ++k)
                    for (int c = 0; c < kChannels; ++c)
                        captured[(capturedFrames + k) * kChannels + static_cast<UINT32>(c)] =
                            (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? 0 : in[k * kChannels + static_cast<UINT32>(c)];
                if (capturePackets.size() < capturePackets.capacity())
                    capturePackets.push_back({devicePosition, at, capturedFrames});
                capturedFrames += frames;
                captureService->ReleaseBuffer(frames);
            }
        }
    }
    const int64_t end = rig::Now();
    render.client->Stop();
    capture.client->Stop();

    const double elapsedS = rig::TicksToMs(end - begin) / 1000.0;
    std::printf("share of real time: %.1f%% rendered (%llu frames after the pre-roll in %.3f s), %.1f%% captured\n",
                100.0 * static_cast<double>(rendered - preRoll) / (elapsedS * rig::kRate),
                static_cast<unsigned long long>(rendered - preRoll), elapsedS,
                100.0 * static_cast<double>(capturedFrames) / (elapsedS * rig::kRate));
    rig::PrintSharePerSecond(begin, renderWakes, renderFrames, wakes, seconds);
    const double periodMs = static_cast<double>(render.defaultPeriod) / 1e4;
    rig::PrintIntervals("render event", rig::MeasureIntervals(renderWakes, wakes, periodMs), periodMs);
    std::printf("capture: first packet %.1f ms after Start, %llu silent packets, %llu discontinuities\n",
                firstCapture != 0 ? rig::TicksToMs(firstCapture - begin) : -1.0,
                static_cast<unsigned long long>(silentPackets), static_cast<unsigned long long>(discontinuities));
    // Counted from each stream's start: capture frame c against the impulse's
    // place after the pre-roll, so the pre-roll counts in, as it does for a
    // host of the driver.
    const size_t usable = static_cast<size_t>(capturedFrames < room ? capturedFrames : room);
    const long lead = static_cast<long>(preRoll);
    const std::vector<long> trips = rig::RoundTrips(captured, usable, kChannels);
    char what[160];
    std::snprintf(what, sizeof what,
                  "(pre-roll %ld included); the streams' own latencies add up to", lead);
    rig::PrintRoundTrips(trips, static_cast<long>(FramesOf(render.latency) + FramesOf(capture.latency)), what);
    // The same impulses on the endpoints' clocks: when the render position
    // passed the impulse, and when the capture packet that holds it was taken.
    if (!trips.empty() && renderClock != nullptr) {
        std::printf("by the endpoints' clocks (render position against capture packet time), frames:");
        std::vector<long> delays;
        for (size_t i = 0; i < trips.size(); ++i) {
            const uint64_t signal = rig::kImpulseFirst + i * rig::kImpulseSpacing;
            uint64_t devicePosition = 0;
            const double played = RenderTimeOf(renderPositions, preRoll + signal);
            const double taken = CaptureTimeOf(capturePackets, signal + static_cast<uint64_t>(trips[i]), devicePosition);
            if (played == 0 || taken == 0) {
                std::printf(" ?");
                continue;
            }
            const double frames = (taken - played) * 44100.0 / 1e7;
            std::printf(" %.0f", frames);
            delays.push_back(static_cast<long>(frames < 0 ? frames - 0.5 : frames + 0.5));
        }
        std::printf("\n");
        // What the stack holds between a frame's place on the render clock
        // and its place on the capture clock: the loopback's own delay, which
        // no client of the endpoints is told (a cable's would be the
        // converters'). A driver's report is judged against its round trip
        // less this.
        if (!delays.empty()) {
            std::sort(delays.begin(), delays.end());
            std::printf("loopback's own delay by the endpoints' clocks: %ld frames (median of %zu)\n",
                        delays[delays.size() / 2], delays.size());
        }
        if (!capturePackets.empty())
            std::printf("capture device position at the first packet: %llu (frames counted: 0); at the last: %llu "
                        "(counted %llu)\n",
                        static_cast<unsigned long long>(capturePackets.front().position),
                        static_cast<unsigned long long>(capturePackets.back().position),
                        static_cast<unsigned long long>(capturePackets.back().counted));
        if (!renderPositions.empty())
            std::printf("render position at the first wake: %llu frames; at the last: %llu of %llu written\n",
                        static_cast<unsigned long long>(renderPositions.front().position),
                        static_cast<unsigned long long>(renderPositions.back().position),
                        static_cast<unsigned long long>(rendered));
    }

    Release(renderClock);
    Release(renderService);
    Release(captureService);
    Release(render.client);
    Release(capture.client);
    Release(render.device);
    Release(capture.device);
    Release(enumerator);
    CloseHandle(render.event);
    CloseHandle(capture.event);
    CoUninitialize();
    return rendered > preRoll && capturedFrames > 0 ? 0 : 1;
}
