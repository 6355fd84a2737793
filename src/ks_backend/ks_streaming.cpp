#include "ks_backend/ks_streaming.h"

#include <cstring>

#include "core/driver_object.h"

long FillRenderPacket(DWORD byteCount, CGrenlowDriver* driver, int16_t* slice)
{
    if (byteCount > kKsSliceBytes)
        byteCount = kKsSliceBytes;
    const long frames = static_cast<long>((byteCount / 2 + 3) / 4);
    long done = 0;
    while (done < frames) {
        // The write position is seen before the ring it covers: the capture
        // thread stores samples (and the ring itself) before it moves it.
        const long write = driver->captureWritePos.load(std::memory_order_acquire);
        long read = driver->captureReadPos.load(std::memory_order_relaxed);
        const int16_t* ring = nullptr;
        long ringSamples = 0;
        long available = 0;
        if (write != read) {
            ring = driver->captureRing;
            ringSamples = static_cast<long>(driver->captureRingBytes / 2);
            if (ring != nullptr && read >= 0 && read < ringSamples && write >= 0 &&
                write <= ringSamples)
                available = ((write > read ? write : ringSamples) - read) / 4;
        }
        const long wanted = frames - done;
        const long withCapture = available < wanted ? available : wanted;
        const long run = withCapture > 0 ? withCapture : wanted;
        const long moved = driver->ExchangeFrames(slice + 4 * done, run,
                                                  withCapture > 0 ? ring + read : nullptr,
                                                  withCapture);
        if (withCapture > 0) {
            read += 4 * (moved < withCapture ? moved : withCapture);
            if (read >= ringSamples)
                read = 0;
            driver->captureReadPos.store(read, std::memory_order_release);
        }
        done += moved;
        if (moved < run)
            break;  // the host ended streaming inside bufferSwitch
    }
    return done;
}

void AppendCapturePacket(CGrenlowDriver* driver, DWORD byteCount, const int16_t* slice)
{
    int16_t* ring = driver->captureRing;
    const long ringSamples = static_cast<long>(driver->captureRingBytes / 2);
    if (ring == nullptr || ringSamples < 4)
        return;
    // What the device reports is bounded by the slice, and only whole frames
    // go in: a position between frames would shift every channel after it.
    if (byteCount > kKsSliceBytes)
        byteCount = kKsSliceBytes;
    const long samples = static_cast<long>(byteCount / kKsFrameBytes) * 4;
    long write = driver->captureWritePos.load(std::memory_order_relaxed);
    if (write < 0 || write >= ringSamples)
        write = 0;
    // In at most two pieces: up to the ring's end, then from its start.
    long left = samples;
    const int16_t* from = slice;
    while (left > 0) {
        const long piece = left < ringSamples - write ? left : ringSamples - write;
        std::memcpy(ring + write, from, static_cast<size_t>(piece) * sizeof(int16_t));
        from += piece;
        left -= piece;
        write += piece;
        if (write == ringSamples)
            write = 0;
    }
    driver->captureWritePos.store(write, std::memory_order_release);
}

DWORD KsRenderThreadProc(CGrenlowDriver*) { return 0; }
DWORD KsCaptureThreadProc(CGrenlowDriver*) { return 0; }
