#include "wasapi_backend/stream_setup.h"

#include <audioclient.h>

#include "diagnostics/failure_cause.h"
#include "diagnostics/format_text.h"
#include "diagnostics/log.h"
#include "device/stream_format.h"
#include "settings/setting.h"
#include "wasapi_backend/endpoint_discovery.h"
#include "wasapi_backend/grenlow_wasapi.h"


namespace {

struct StreamSide {
    CComRef<IAudioClient> CGrenlowWASAPI::*client;
    uint32_t CGrenlowWASAPI::*mask;
    bool (*find)(CGrenlowWASAPI*, FailureCause*);
    HANDLE (CGrenlowDriver::*event)() const;
    const wchar_t* failFormat;
    const wchar_t* name;  // "render", "capture"
    bool isRender;
};

const StreamSide kCaptureStream = {&CGrenlowWASAPI::captureClient,
                                   &CGrenlowWASAPI::captureChannelMask, FindCaptureEndpoint,
                                   &CGrenlowDriver::CaptureEvent,
                                   L"Capture Initialize fail hr = 0x%08x", L"capture", false};
const StreamSide kRenderStream = {&CGrenlowWASAPI::renderClient,
                                  &CGrenlowWASAPI::renderChannelMask, FindRenderEndpoint,
                                  &CGrenlowDriver::RenderEvent,
                                  L"Render Initialize fail hr = 0x%08x", L"render", true};

void LogInitializeFailure(const wchar_t* format, HRESULT hr)
{
    wchar_t line[kShortTextChars];
    FormatText(line, kShortTextChars, format, static_cast<unsigned>(hr));
    LogLine(L"%s", line);
}

bool OpenStream(CGrenlowWASAPI& driver, const StreamSide& side, FailureCause* why)
{
    CComRef<IAudioClient>& client = driver.*side.client;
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

    WAVEFORMATEXTENSIBLE format = StreamFormat(driver.*side.mask);
    const auto shareMode = ShareModeOf(driver.wasapiMode);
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

    LONGLONG duration = 0;
    LONGLONG periodicity = 0;
    if (driver.wasapiMode == 0 && !side.isRender) {
        duration = periodicity = kSharedCaptureDuration;
    } else if (driver.wasapiMode == 0 || driver.wasapiMode == 1) {
        duration = periodicity = AsioBlockTime(driver.BufferSize());
    }

    HRESULT hr = client->Initialize(shareMode, kWasapiStreamFlags, duration, periodicity,
                                    &format.Format, nullptr);
    if (hr == AUDCLNT_E_ALREADY_INITIALIZED) {
        // Stopped after an earlier start: only a fresh client initialises.
        // One that cannot be had leaves the used one in place, so that the
        // object stays ready for a start that can.
        CComRef<IAudioClient> used;
        used.Swap(client);
        const uint32_t usedMask = driver.*side.mask;
        if (!side.find(&driver, why)) {
            client.Swap(used);
            driver.*side.mask = usedMask;
            return false;
        }
        hr = driver.*side.client ? (driver.*side.client)->Initialize(
                                       shareMode, kWasapiStreamFlags, duration, periodicity,
                                       &format.Format, nullptr)
                                 : E_POINTER;
    }
    if (FAILED(hr)) {
        LogInitializeFailure(side.failFormat, hr);
        SayWhy(why, L"the %s endpoint refused its stream in %s mode (hr 0x%08x)", side.name,
               ShareModeName(shareMode), static_cast<unsigned>(hr));
        return false;
    }
    hr = (driver.*side.client)->SetEventHandle((driver.*side.event)());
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

AUDCLNT_SHAREMODE ShareModeOf(int32_t wasapiMode)
{
    return wasapiMode == WASAPI_MODE_SHARED ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
}

LONGLONG AsioBlockTime(long bufferSize)
{
    return static_cast<LONGLONG>(static_cast<double>(bufferSize) / 44100.0 * 10000000.0);
}

uint32_t FramesIn(LONGLONG duration)
{
    return static_cast<uint32_t>((duration * 44100 + 5000000) / 10000000);
}

bool OpenCaptureStream(CGrenlowWASAPI* driver, FailureCause* why)
{
    return driver != nullptr && OpenStream(*driver, kCaptureStream, why);
}

bool OpenRenderStream(CGrenlowWASAPI* driver, FailureCause* why)
{
    return driver != nullptr && OpenStream(*driver, kRenderStream, why);
}
