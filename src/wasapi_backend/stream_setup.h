#pragma once
// Turning the two audio clients into event-driven streams sized from the
// ASIO buffer size. A client initialises once; a later start gets a fresh
// client through discovery.
#include <windows.h>
#include <audioclient.h>

#include <cstdint>

#include "settings/setting.h"
#include "wasapi_backend/wasapi_endpoint.h"

constexpr DWORD kWasapiStreamFlags = 0x000C0000;  // EVENTCALLBACK | NOPERSIST
constexpr LONGLONG kSharedCaptureDuration = 200000;  // 20 ms, in 100 ns units

// The audio client's share mode for the settings' WASAPIMode; the two
// enumerations only happen to share their numbers.
AUDCLNT_SHAREMODE ShareModeOf(WasapiMode mode);
// "shared" or "exclusive", for the causes of failures.
const wchar_t* ShareModeName(AUDCLNT_SHAREMODE mode);

// bufferSize frames at 44100 Hz in 100 ns units, cut toward zero.
LONGLONG AsioBlockTime(long bufferSize);
// The frames at 44100 Hz in a duration of 100 ns units, to the nearest frame.
uint32_t FramesIn(LONGLONG duration);
// The period an exclusive stream on the client's endpoint runs on, in whole
// frames (rounded up): the endpoint's shortest, or its default one.
uint32_t ExclusivePeriodFrames(IAudioClient& client, bool shortest);

// True when the side's stream is initialised in the mode, sized for
// bufferSize, and bound to event; a client used by an earlier start is
// replaced through discovery, and kept when no fresh one can be had. On
// failure why (when given) says what refused. Host thread only, from start,
// before the streaming threads exist.
struct FailureCause;
bool OpenCaptureStream(WasapiEndpoint& endpoint, WasapiMode mode, long bufferSize, HANDLE event,
                       FailureCause* why = nullptr);
bool OpenRenderStream(WasapiEndpoint& endpoint, WasapiMode mode, long bufferSize, HANDLE event,
                      FailureCause* why = nullptr);
