#pragma once
// The Kernel Streaming streaming threads and the packet work they share with
// the frame exchange: a run's requests in flight per direction (2 to 16, the
// settings file's "KSPackets", sixteen unless it says otherwise), filled and
// drained in 1 ms slices (nine of 44 frames, then one of 45).
#include <windows.h>

#include <cstdint>

#include "device/frame_shape.h"
#include "core/stream_latency.h"
#include "device/stream_format.h"

class CGrenlowDriver;
class IDeviceBacklog;

// The packet tables are this size; a run uses the first `packets` of them.
constexpr int kKsPacketCount = 16;
constexpr DWORD kKsSliceBytes = 360;        // 45 frames
constexpr DWORD kKsShortSliceBytes = 352;   // 44 frames
constexpr uint32_t kKsCaptureQueueFrames = 1764;  // 40 ms
// What the two threads hold (KsStreamTiming) counts the longer slice.
static_assert(kKsSliceBytes == kKsPacketFramesMost * kFrameBytes, "the timing's packet is the longer slice");

// Packet size for the cadence count 0..9 of a thread's submissions.
inline DWORD KsPacketBytes(int cadence)
{
    return cadence == 9 ? kKsSliceBytes : kKsShortSliceBytes;
}

// Fills byteCount bytes of slice (at most one slice) with rendered frames
// through the frame exchange, taking one frame from the capture queue per
// rendered frame (silence where none was captured in time); device says how
// long a late host may be waited for. Answers the frames filled: fewer than
// asked only when the host ended streaming, and then the packet must not be
// sent. Render thread only.
long FillRenderPacket(DWORD byteCount, CGrenlowDriver* driver, int16_t* slice,
                      IDeviceBacklog* device = nullptr);

// Appends the whole frames of byteCount bytes of slice to the capture queue;
// byteCount is what the device reported and is bounded to one slice.
// Capture thread only.
void AppendCapturePacket(CGrenlowDriver* driver, DWORD byteCount, const int16_t* slice);

// The loops of the two streaming threads, each with `packets` requests in
// flight (2 to kKsPacketCount); each returns once stopEvent is set.
void KsRenderLoop(CGrenlowDriver& driver, int packets);
void KsCaptureLoop(CGrenlowDriver& driver, int packets);
