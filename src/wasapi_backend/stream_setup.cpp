#include "wasapi_backend/stream_setup.h"

#include <audioclient.h>

#include <atomic>

#include "diagnostics/failure_cause.h"
#include "diagnostics/format_text.h"
#include "diagnostics/log.h"
#include "device/stream_format.h"
#include "settings/setting.h"
#include "wasapi_backend/endpoint_discovery.h"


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

    // Shared capture runs on the engine's period; everything else on the ASIO block.
    const LONGLONG duration = mode == WASAPI_MODE_SHARED && !side.isRender ? kSharedCaptureDuration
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
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED && shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
        // The endpoint wants another buffer: the size it says.
        UINT32 aligned = 0;
        if (SUCCEEDED(client->GetBufferSize(&aligned)) && aligned != 0 && aligned <= kMaxAlignedFrames) {
            const LONGLONG alignedDuration = static_cast<LONGLONG>(10000000.0 / 44100.0 * aligned + 0.5);
            LONGLONG alignedPeriodicity = alignedDuration;
            if (!InitializeOnFreshClient(alignedDuration, alignedPeriodicity))
                return false;
            if (SUCCEEDED(hr))
                LogLine(L"WASAPI - the %s endpoint takes no buffer of %d frames: %d frames instead", side.name,
                        static_cast<int>(bufferSize), static_cast<int>(aligned));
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
