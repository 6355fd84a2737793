#pragma once
// The two WASAPI streaming threads: capture copies every packet into the
// capture ring; render fills the render endpoint's buffer through the frame
// exchange, feeding the inputs from the ring, and so calls the host.
#include <windows.h>
#include <audioclient.h>

#include <cstdint>

#include "device/frame_shape.h"
#include "core/stream_latency.h"
#include "device/stream_format.h"
#include "settings/setting.h"

class CGrenlowWASAPI;
class IDeviceBacklog;

// The ring holds eight capture endpoint buffers, and never less than 80 ms.
constexpr uint32_t kMinBlockFrames = 3528;  // 8 x 441
constexpr uint32_t kBlockBuffers = 8;
// An endpoint buffer longer than this (ten seconds) is taken as a broken answer.
constexpr uint32_t kMaxEndpointFrames = 441000;

uint32_t BlockFrames(uint32_t captureBufferFrames);

// The engine's period in shared mode, when the endpoint does not say (10 ms).
constexpr uint32_t kSharedPeriodFrames = 441;

// How full a shared-mode render thread keeps its endpoint buffer: the engine
// takes one period at each pass, and one period more is the room for the
// render thread's wake after it, which may wait for a host that computes
// most of a buffer shorter than the period. (Half a period let the audio
// server under the engine run short with such a host, and every output
// after played late.) Never more than the buffer. Topped up to full
// instead, every frame of the rest would only wait in the buffer.
uint32_t SharedRenderFill(uint32_t bufferFrames, uint32_t periodFrames);
// The engine's period of a shared-mode client, in frames (its default device
// period; 10 ms when it does not say, or says something no engine has).
uint32_t EnginePeriodFrames(IAudioClient& client);

// What the two streams hold: the render endpoint's buffer (shared mode: as
// far as SharedRenderFill), queued as silence before the first exchanged
// frame and kept that full from then on, and the
// capture packet (the endpoint's buffer in exclusive mode, the engine's
// period in shared mode) with the mode's cushion behind it.
StreamTiming WasapiStreamTiming(WasapiMode mode, uint32_t renderBufferFrames, uint32_t capturePacketFrames);
// The same before the streams are set up: from the buffer size and mode, and
// in exclusive mode the endpoints' periods (ExclusivePeriodFrames).
StreamTiming ExpectedWasapiTiming(long bufferSize, WasapiMode mode, uint32_t renderPeriodFrames,
                                  uint32_t capturePeriodFrames);

// Runs the frame exchange for byteCount / 8 frames into buffer; device
// channels without an output buffer carry silence. Answers the frames filled:
// fewer only when the host ended streaming, and then
// nothing of the buffer may be sent. Render thread only.
long FillRenderBlock(CGrenlowWASAPI* driver, uint32_t byteCount, BYTE* buffer,
                     IDeviceBacklog* device = nullptr);

// Appends the whole frames of byteCount bytes to the capture queue.
// Capture thread only.
void AppendCaptureBlock(CGrenlowWASAPI* driver, uint32_t byteCount, const BYTE* data);

// The loops of the two streaming threads (which the launcher registered with
// the scheduler, in the multithreaded apartment); each returns once stopEvent
// is set, or at once when its stream cannot be had.
void WasapiCaptureLoop(CGrenlowWASAPI& driver);
void WasapiRenderLoop(CGrenlowWASAPI& driver);
