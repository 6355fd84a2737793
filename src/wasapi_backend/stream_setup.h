#pragma once
// Turning the two audio clients into event-driven streams sized from the
// ASIO buffer size. A client initialises once; a later start gets a fresh
// client through discovery.
#include <windows.h>
#include <audioclient.h>

#include <cstdint>

class CGrenlowWASAPI;

constexpr DWORD kWasapiStreamFlags = 0x000C0000;  // EVENTCALLBACK | NOPERSIST
constexpr LONGLONG kSharedCaptureDuration = 200000;  // 20 ms, in 100 ns units

// The audio client's share mode for the settings' WASAPIMode (0 shared, 1
// exclusive); the two enumerations only happen to share their numbers.
AUDCLNT_SHAREMODE ShareModeOf(int32_t wasapiMode);

// bufferSize frames at 44100 Hz in 100 ns units, cut toward zero.
LONGLONG AsioBlockTime(long bufferSize);
// The frames at 44100 Hz in a duration of 100 ns units, to the nearest frame.
uint32_t FramesIn(LONGLONG duration);

// True when the side's stream is initialised and bound to its event. Host
// thread only, from start, before the streaming threads exist.
bool OpenCaptureStream(CGrenlowWASAPI* driver);
bool OpenRenderStream(CGrenlowWASAPI* driver);
