#include "wasapi_backend/stream_setup.h"

#include <audioclient.h>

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
    const LONGLONG periodicity = duration;

    HRESULT hr = client->Initialize(shareMode, kWasapiStreamFlags, duration, periodicity,
                                    &format.Format, nullptr);
    if (hr == AUDCLNT_E_ALREADY_INITIALIZED) {
        // Stopped after an earlier start: only a fresh client initialises.
        // One that cannot be had leaves the used one in place, so that the
        // object stays ready for a start that can.
        WasapiEndpoint used;
        used.TakeAside(endpoint);
        if (!side.find(mode, endpoint, why)) {
            used.PutBack(endpoint);
            return false;
        }
        hr = client ? client->Initialize(shareMode, kWasapiStreamFlags, duration, periodicity,
                                         &format.Format, nullptr)
                    : E_POINTER;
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
