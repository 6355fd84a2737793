#include "wasapi_backend/wasapi_streaming.h"

#include <audioclient.h>
#include <objbase.h>

#include <cstring>
#include <new>

#include "core/ring_sample.h"
#include "diagnostics/log.h"
#include "platform/device_calls.h"
#include "wasapi_backend/com_holders.h"
#include "wasapi_backend/grenlow_wasapi.h"

namespace {

constexpr long kFrameSamples = 4;
// Frames moved per pass of the frame exchange: the captured copy lives on the stack.
constexpr long kFillChunkFrames = 256;

// The thread's place in the multithreaded apartment, left when it ends.
class CMtaMember {
public:
    CMtaMember() : m_joined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~CMtaMember()
    {
        if (m_joined)
            CoUninitialize();
    }
    CMtaMember(const CMtaMember&) = delete;
    CMtaMember& operator=(const CMtaMember&) = delete;

private:
    bool m_joined;
};

// The thread's registration as a "Pro Audio" task, reverted when it ends.
class CProAudioTask {
public:
    CProAudioTask()
    {
        DWORD index = 0;
        m_task = Device().avSetMmThreadCharacteristics(L"Pro Audio", &index);
    }
    ~CProAudioTask()
    {
        if (m_task != nullptr)
            Device().avRevertMmThreadCharacteristics(m_task);
    }
    CProAudioTask(const CProAudioTask&) = delete;
    CProAudioTask& operator=(const CProAudioTask&) = delete;

    bool Registered() const { return m_task != nullptr; }

private:
    HANDLE m_task = nullptr;
};

// The ring of this run: the old one goes, a zeroed one of the new size comes
// and is published to the render thread whole.
bool RebuildRing(CGrenlowWASAPI& driver, uint32_t blockFrames)
{
    delete[] driver.captureRing;
    driver.captureRing = nullptr;
    const uint32_t bytes = blockFrames * kWasapiFrameBytes;
    driver.captureRingBytes = bytes;
    driver.captureWritePos.store(0, std::memory_order_relaxed);
    int16_t* ring = new (std::nothrow) int16_t[bytes / 2];
    if (ring == nullptr) {
        driver.captureRingBytes = 0;
        return false;
    }
    std::memset(ring, 0, bytes);
    driver.PublishCaptureRing(ring, bytes);
    return true;
}

// A thread's service of its client and the endpoint buffer's size (logged
// with the thread's text); false when either cannot be had, or the size is
// one no endpoint has.
template <class Service>
bool OpenService(IAudioClient* client, CComRef<Service>& service, UINT32& bufferFrames,
                 const wchar_t* sizeLogFormat)
{
    if (FAILED(client->GetService(__uuidof(Service), service.OutVoid())) || !service)
        return false;
    if (FAILED(client->GetBufferSize(&bufferFrames)))
        return false;
    LogLine(sizeLogFormat, static_cast<int>(bufferFrames));
    return bufferFrames != 0 && bufferFrames <= kMaxEndpointFrames;
}

}  // namespace

uint32_t BlockFrames(uint32_t captureBufferFrames)
{
    return captureBufferFrames < kMinBlockFrames / kBlockBuffers ? kMinBlockFrames
                                                                 : kBlockBuffers * captureBufferFrames;
}

long FillRenderBlock(CGrenlowWASAPI* driver, uint32_t byteCount, BYTE* buffer)
{
    const long frames = static_cast<long>(byteCount / kWasapiFrameBytes);
    int16_t* out = reinterpret_cast<int16_t*>(buffer);
    // WASAPI leaves the buffer's contents open: channels without an output
    // buffer must not play what was there.
    std::memset(out, 0, static_cast<size_t>(frames) * kWasapiFrameBytes);
    int16_t captured[kFillChunkFrames * kFrameSamples];
    long done = 0;
    while (done < frames) {
        const long run = frames - done < kFillChunkFrames ? frames - done : kFillChunkFrames;
        // Seen afresh each pass: the ring appears once the capture thread has built it.
        const auto ring = driver->PublishedCaptureRing();
        const long ringSamples = static_cast<long>(ring.bytes / kWasapiFrameBytes) * kFrameSamples;
        if (ring.samples != nullptr && ringSamples >= kFrameSamples) {
            // Not compared with the write position: the inputs trail the
            // capture by where the two positions stand.
            long read = driver->captureReadPos.load(std::memory_order_relaxed);
            if (read < 0 || read >= ringSamples || read % kFrameSamples != 0)
                read = 0;
            for (long f = 0; f < run; ++f) {
                for (long c = 0; c < kFrameSamples; ++c)
                    captured[f * kFrameSamples + c] = LoadRingSample(ring.samples + read + c);
                read += kFrameSamples;
                if (read >= ringSamples)
                    read = 0;
            }
            driver->captureReadPos.store(read, std::memory_order_relaxed);
        } else {
            // No ring of this run yet: the inputs get silence, not what they
            // held from an earlier run.
            std::memset(captured, 0, static_cast<size_t>(run) * kWasapiFrameBytes);
        }
        const long moved = driver->ExchangeFrames(out + kFrameSamples * done, run, captured, run);
        done += moved;
        if (moved < run)
            break;
    }
    return done;
}

void AppendCaptureBlock(CGrenlowWASAPI* driver, uint32_t byteCount, const BYTE* data)
{
    int16_t* ring = driver->captureRing;
    const uint32_t ringBytes = driver->captureRingBytes / kWasapiFrameBytes * kWasapiFrameBytes;
    if (ring == nullptr || ringBytes == 0 || data == nullptr)
        return;
    byteCount -= byteCount % kWasapiFrameBytes;  // whole frames only
    if (byteCount > ringBytes)
        byteCount = ringBytes;
    uint32_t write = static_cast<uint32_t>(driver->captureWritePos.load(std::memory_order_relaxed));
    if (write >= ringBytes || write % kWasapiFrameBytes != 0)
        write = 0;
    for (uint32_t k = 0; k < byteCount; k += sizeof(int16_t)) {
        int16_t sample;
        std::memcpy(&sample, data + k, sizeof sample);
        StoreRingSample(ring + write / sizeof(int16_t), sample);
        write += sizeof(int16_t);
        if (write == ringBytes)
            write = 0;
    }
    driver->captureWritePos.store(static_cast<int32_t>(write), std::memory_order_release);
}

DWORD WasapiCaptureThreadProc(CGrenlowWASAPI* driver)
{
    if (driver == nullptr || !driver->captureClient)
        return 0;
    IAudioClient* client = driver->captureClient.Get();
    const HANDLE waits[2] = {driver->stopEvent.Get(), driver->captureEvent.Get()};
    const CMtaMember apartment;
    const CProAudioTask task;
    if (!task.Registered())
        return 0;
    CComRef<IAudioCaptureClient> service;
    UINT32 bufferFrames = 0;
    if (!OpenService(client, service, bufferFrames, L"WASAPI - Capture Buffer size = %d"))
        return 0;
    const uint32_t blockFrames = BlockFrames(bufferFrames);
    LogLine(L"WASAPI - BlockFrames = %d", static_cast<int>(blockFrames));
    if (!RebuildRing(*driver, blockFrames))
        return 0;
    if (FAILED(client->Start()))
        return 0;

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;  // a wait list that cannot be waited on would spin for ever
        if (woken != WAIT_OBJECT_0 + 1 || !driver->running.load(std::memory_order_acquire))
            continue;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (FAILED(service->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
            continue;
        // No packet is longer than the endpoint buffer.
        const UINT32 kept = frames < bufferFrames ? frames : bufferFrames;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0)
            AppendCaptureBlock(driver, kept * kWasapiFrameBytes, data);
        service->ReleaseBuffer(frames);
    }
    return 0;
}

DWORD WasapiRenderThreadProc(CGrenlowWASAPI* driver)
{
    if (driver == nullptr || !driver->renderClient)
        return 0;
    IAudioClient* client = driver->renderClient.Get();
    const HANDLE waits[2] = {driver->stopEvent.Get(), driver->renderEvent.Get()};
    const CMtaMember apartment;
    const CProAudioTask task;
    if (!task.Registered())
        return 0;
    CComRef<IAudioRenderClient> service;
    UINT32 bufferFrames = 0;
    if (!OpenService(client, service, bufferFrames, L"WASAPI - Render Buffer size = %d"))
        return 0;
    if (FAILED(client->Reset()))
        return 0;
    // The whole endpoint buffer queued as silence before the stream starts.
    BYTE* data = nullptr;
    if (FAILED(service->GetBuffer(bufferFrames, &data)) ||
        FAILED(service->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT)))
        return 0;
    if (FAILED(client->Start()))
        return 0;

    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
            break;
        if (woken != WAIT_OBJECT_0 + 1 || !driver->running.load(std::memory_order_acquire))
            continue;
        UINT32 frames = bufferFrames;
        data = nullptr;
        if (FAILED(service->GetBuffer(frames, &data))) {
            // Shared mode while frames are queued: only the free part.
            UINT32 padding = 0;
            if (FAILED(client->GetCurrentPadding(&padding)))
                padding = 0;
            if (padding == 0 || padding >= bufferFrames)
                continue;
            frames = bufferFrames - padding;
            data = nullptr;
            if (service->GetBuffer(frames, &data) != S_OK)
                continue;
        }
        if (data == nullptr) {
            service->ReleaseBuffer(0, 0);
            continue;
        }
        if (FillRenderBlock(driver, frames * kWasapiFrameBytes, data) < static_cast<long>(frames)) {
            service->ReleaseBuffer(0, 0);  // the host stopped inside bufferSwitch
            continue;
        }
        service->ReleaseBuffer(frames, 0);
    }
    // One endpoint buffer of silence behind the last audio.
    data = nullptr;
    if (service->GetBuffer(bufferFrames, &data) == S_OK)
        service->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
    return 0;
}
