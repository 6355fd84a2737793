#pragma once
// The Kernel Streaming streaming threads and the packet work they share with
// the frame exchange: sixteen requests in flight per direction, filled and
// drained in 1 ms slices (nine of 44 frames, then one of 45).
#include <windows.h>

#include <cstdint>

class CGrenlowDriver;

constexpr int kKsPacketCount = 16;
constexpr DWORD kKsSliceBytes = 360;        // 45 frames
constexpr DWORD kKsShortSliceBytes = 352;   // 44 frames
constexpr DWORD kKsFrameBytes = 8;          // four 16-bit channels
constexpr uint32_t kKsCaptureRingBytes = 14112;  // 1764 frames, 40 ms

// Packet size for the cadence count 0..9 of a thread's submissions.
inline DWORD KsPacketBytes(int cadence)
{
    return cadence == 9 ? kKsSliceBytes : kKsShortSliceBytes;
}

// Fills byteCount bytes of slice (at most one slice) with rendered frames
// through the frame exchange, taking one captured frame from the capture ring
// per rendered frame while the ring has one. Answers the frames filled: fewer
// than asked only when the host ended streaming from inside its bufferSwitch,
// and then the packet must not be sent. Render thread only.
long FillRenderPacket(DWORD byteCount, CGrenlowDriver* driver, int16_t* slice);

// Appends the whole frames of byteCount bytes of slice to the capture ring;
// byteCount is what the device reported and is bounded to one slice. Older
// frames are overwritten when the render side falls 1764 frames behind.
// Capture thread only.
void AppendCapturePacket(CGrenlowDriver* driver, DWORD byteCount, const int16_t* slice);

// Thread routines; each ends with 0 at once when given null.
DWORD KsRenderThreadProc(CGrenlowDriver* driver);
DWORD KsCaptureThreadProc(CGrenlowDriver* driver);
