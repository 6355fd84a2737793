#include "wasapi_backend/stream_setup.h"

#include <audioclient.h>

#include <atomic>

#include "diagnostics/failure_cause.h"
#include "diagnostics/format_text.h"
#include "diagnostics/log.h"
#include "device/stream_format.h"
#include "settings/setting.h"
#include "wasapi_backend/endpoint_discovery.h"
#include "wasapi_backend/wasapi_streaming.h"


namespace {

struct StreamSide {
    bool (*find)(WasapiMode, WasapiEndpoint&, FailureCause*);
    const wchar_t* failFormat;
    const wchar_t* name;  // "render", "capture"
    bool isRender;
};

const StreamSide kCaptureStream = {FindCaptureEndpoint, L"Capture Initialize fail hr = 0x%08x",
                                   L"capture", false};
const StreamSide kRenderStream = {FindRenderEndpoint, L"Render Initialize fail hr = 0x%08x",
                                  L"render", true};

// An aligned size beyond this (a second) is taken as a broken answer.
constexpr UINT32 kMaxAlignedFrames = 44100;

// Said once per process: it is a fact of the system, not of a stream.
std::atomic<bool> g_periodicityRefusalLogged{false};

// Initialize, and in shared mode again without a periodicity when the system
// refuses one: the platform asks for none there, and some systems hold to it.
HRESULT InitializeClient(IAudioClient& client, AUDCLNT_SHAREMODE shareMode, LONGLONG duration,
                         LONGLONG& periodicity, const WAVEFORMATEX& format)
{
    HRESULT hr = client.Initialize(shareMode, kWasapiStreamFlags, duration, periodicity, &format, nullptr);
    if (hr == E_INVALIDARG && shareMode == AUDCLNT_SHAREMODE_SHARED && periodicity != 0) {
        hr = client.Initialize(shareMode, kWasapiStreamFlags, duration, 0, &format, nullptr);
        if (SUCCEEDED(hr)) {
            periodicity = 0;
            if (!g_periodicityRefusalLogged.exchange(true))
                LogLine(L"WASAPI - shared-mode Initialize refused a periodicity: initialised without one");
        }
    }
    return hr;
}

LONGLONG DurationOf(uint32_t frames)
{
    // Rounded up: an endpoint that counts the duration back in frames must
    // not come out a frame short.
    return static_cast<LONGLONG>((static_cast<unsigned long long>(frames) * 10000000ull + 44099) / 44100);
}

void LogInitializeFailure(const wchar_t* format, HRESULT hr)
{
    wchar_t line[kShortTextChars];
    FormatText(line, kShortTextChars, format, static_cast<unsigned>(hr));
    LogLine(L"%s", line);
}

bool OpenStream(const StreamSide& side, WasapiEndpoint& endpoint, WasapiMode mode, long bufferSize,
                HANDLE event, FailureCause* why)
{
    CComRef<IAudioClient>& client = endpoint.client;
    if (!client) {
        SayWhy(why, L"no %s endpoint (init did not find it)", side.name);
        return false;
    }
    const HRESULT reset = client->Reset();
    if (FAILED(reset) && reset != AUDCLNT_E_NOT_INITIALIZED) {
        SayWhy(why, L"the %s stream could not be reset (hr 0x%08x)", side.name,
               static_cast<unsigned>(reset));
        return false;  // a running stream: it is not touched
    }

    WAVEFORMATEXTENSIBLE format = StreamFormat(endpoint.channelMask);
    const auto shareMode = ShareModeOf(mode);
    if (side.isRender) {
        CTaskMem<WAVEFORMATEX> closest;
        const HRESULT supported = client->IsFormatSupported(
            shareMode, &format.Format,
            shareMode == AUDCLNT_SHAREMODE_SHARED ? closest.Out() : nullptr);
        if (supported != S_OK) {
            SayWhy(why, L"the render endpoint refuses 44100 Hz, 16-bit, 4 channels in %s mode (hr 0x%08x)",
                   ShareModeName(shareMode), static_cast<unsigned>(supported));
            return false;
        }
    }

    // Shared capture runs on the engine's period, shared render on the ASIO
    // block; an exclusive stream on its endpoint's own shortest period,
    // whatever the host's buffer size (the exchange serves whole periods).
    const bool exclusive = shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE;
    const uint32_t periodFrames = exclusive ? ExclusivePeriodFrames(*client.Get(), true) : 0;
    const LONGLONG duration = exclusive                 ? DurationOf(periodFrames)
                              : !side.isRender          ? kSharedCaptureDuration
                                                        : AsioBlockTime(bufferSize);
    LONGLONG periodicity = duration;

    // Only a fresh client initialises after a refusal or an earlier start.
    // One that cannot be had leaves the old one in place (false), so that
    // the object stays ready for a start that can.
    HRESULT hr = S_OK;
    const auto InitializeOnFreshClient = [&](LONGLONG freshDuration, LONGLONG& freshPeriodicity) {
        WasapiEndpoint old;
        old.TakeAside(endpoint);
        if (!side.find(mode, endpoint, why)) {
            old.PutBack(endpoint);
            return false;
        }
        hr = client ? InitializeClient(*client.Get(), shareMode, freshDuration, freshPeriodicity, format.Format)
                    : E_POINTER;
        return true;
    };
    hr = InitializeClient(*client.Get(), shareMode, duration, periodicity, format.Format);
    // Stopped after an earlier start.
    if (hr == AUDCLNT_E_ALREADY_INITIALIZED && !InitializeOnFreshClient(duration, periodicity))
        return false;
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED && exclusive) {
        // The endpoint wants another buffer: the size it says.
        UINT32 aligned = 0;
        if (SUCCEEDED(client->GetBufferSize(&aligned)) && aligned != 0 && aligned <= kMaxAlignedFrames) {
            const LONGLONG alignedDuration = DurationOf(aligned);
            LONGLONG alignedPeriodicity = alignedDuration;
            if (!InitializeOnFreshClient(alignedDuration, alignedPeriodicity))
                return false;
            if (SUCCEEDED(hr))
                LogLine(L"WASAPI - the %s endpoint takes no buffer of %d frames: %d frames instead", side.name,
                        static_cast<int>(periodFrames), static_cast<int>(aligned));
        }
    } else if (exclusive && (hr == AUDCLNT_E_INVALID_DEVICE_PERIOD || hr == E_INVALIDARG)) {
        // Some endpoints name a minimum they do not take: their default then.
        const uint32_t fallback = ExclusivePeriodFrames(*client.Get(), false);
        if (fallback != periodFrames) {
            const HRESULT refused = hr;
            LONGLONG fallbackPeriodicity = DurationOf(fallback);
            if (!InitializeOnFreshClient(DurationOf(fallback), fallbackPeriodicity))
                return false;
            if (SUCCEEDED(hr))
                LogLine(L"WASAPI - the %s endpoint refused its shortest period (hr 0x%08x): %d frames instead",
                        side.name, static_cast<unsigned>(refused), static_cast<int>(fallback));
        }
    }
    if (FAILED(hr)) {
        LogInitializeFailure(side.failFormat, hr);
        SayWhy(why, L"the %s endpoint refused its stream in %s mode (hr 0x%08x)", side.name,
               ShareModeName(shareMode), static_cast<unsigned>(hr));
        return false;
    }
    hr = client->SetEventHandle(event);
    if (FAILED(hr))
        SayWhy(why, L"the %s stream took no event (hr 0x%08x)", side.name,
               static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
}

}  // namespace

const wchar_t* ShareModeName(AUDCLNT_SHAREMODE mode)
{
    return mode == AUDCLNT_SHAREMODE_SHARED ? L"shared" : L"exclusive";
}

AUDCLNT_SHAREMODE ShareModeOf(WasapiMode mode)
{
    return mode == WASAPI_MODE_SHARED ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
}

LONGLONG AsioBlockTime(long bufferSize)
{
    return static_cast<LONGLONG>(static_cast<double>(bufferSize) / 44100.0 * 10000000.0);
}

uint32_t FramesIn(LONGLONG duration)
{
    return static_cast<uint32_t>((duration * 44100 + 5000000) / 10000000);
}

uint32_t ExclusivePeriodFrames(IAudioClient& client, bool shortest)
{
    REFERENCE_TIME standard = 0, minimum = 0;
    if (FAILED(client.GetDevicePeriod(&standard, &minimum)))
        return kSharedPeriodFrames;
    const REFERENCE_TIME period = shortest && minimum > 0 ? minimum : standard;
    // A period beyond the capture buffer the engine keeps is no answer.
    if (period <= 0 || period > kSharedCaptureDuration)
        return kSharedPeriodFrames;
    return static_cast<uint32_t>((static_cast<unsigned long long>(period) * 44100ull + 9999999) / 10000000);
}

bool OpenCaptureStream(WasapiEndpoint& endpoint, WasapiMode mode, long bufferSize, HANDLE event,
                       FailureCause* why)
{
    return OpenStream(kCaptureStream, endpoint, mode, bufferSize, event, why);
}

bool OpenRenderStream(WasapiEndpoint& endpoint, WasapiMode mode, long bufferSize, HANDLE event,
                      FailureCause* why)
{
    return OpenStream(kRenderStream, endpoint, mode, bufferSize, event, why);
}
