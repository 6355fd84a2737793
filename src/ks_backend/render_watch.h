#pragma once
// Watches where the device's two streams stand, from a thread of its own:
// both pins' positions run on the device's clock (the capture one counts
// the frames the device lost too), so their distance holds unless the render
// stream ran dry. A reading goes through the device's driver and, under
// Wine, waits a millisecond or more for a kernel driver in another process:
// the render thread, with a few milliseconds of requests out, cannot wait
// for it, and only takes the readings this thread publishes.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "base/handle.h"
#include "ks/position.h"

class CKsRenderWatch {
public:
    struct Reading {
        int64_t apart = 0;      // render position less capture position, in frames
        uint64_t captured = 0;  // the capture position, in frames
    };

    CKsRenderWatch() = default;
    ~CKsRenderWatch() { Stop(); }
    CKsRenderWatch(const CKsRenderWatch&) = delete;
    CKsRenderWatch& operator=(const CKsRenderWatch&) = delete;

    // Render thread, before its stream runs: the thread is made then, and
    // waits. False when it could not be had: the stream is then not watched.
    bool Prepare(HANDLE renderPin, HANDLE capturePin);
    // Render thread, once both streams run: the readings begin. False when
    // no thread was prepared.
    bool Begin();
    // Ends the thread and waits for it (a reading is bounded in time).
    void Stop();
    // Render thread: a reading newer than the last one taken.
    bool Take(Reading* reading);
    // The positions went, or the device holds them: nothing more comes.
    bool Gone() const { return m_gone.load(std::memory_order_acquire); }

private:
    static DWORD WINAPI Main(void* self);
    void Run();
    bool ReadOnce(Reading* reading, LONGLONG* took);
    DWORD SpacingMs() const;

    static constexpr int kAttempts = 8;
    static constexpr DWORD kFewestMs = 32;
    static constexpr DWORD kMostMs = 512;
    HANDLE m_render = nullptr;
    HANDLE m_capture = nullptr;
    CKsPositionQuery m_query;
    CHandle m_stop;
    CHandle m_begin;
    CHandle m_thread;
    LONGLONG m_frequency = 1;
    LONGLONG m_fastest = -1;  // counter ticks of the quickest reading, -1: none yet
    // Published as a sequence: the count made odd, the reading, the count
    // made even again; the render thread takes a reading only where the
    // count was even and the same before and after it.
    std::atomic<int64_t> m_apart{0};
    std::atomic<uint64_t> m_captured{0};
    std::atomic<uint32_t> m_published{0};
    uint32_t m_taken = 0;  // the render thread's
    std::atomic<bool> m_gone{false};
};
