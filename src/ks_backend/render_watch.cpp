#include "ks_backend/render_watch.h"

#include "device/frame_shape.h"

bool CKsRenderWatch::Prepare(HANDLE renderPin, HANDLE capturePin)
{
    if (m_thread || renderPin == nullptr || capturePin == nullptr || !m_query.Usable())
        return false;
    m_render = renderPin;
    m_capture = capturePin;
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    m_frequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_begin.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_stop || !m_begin)
        return false;
    m_thread.Reset(CreateThread(nullptr, 0, Main, this, 0, nullptr));
    if (!m_thread)
        return false;
    // Three requests in a row are taken only when no tick of the device came
    // between them: ahead of a busy machine's ordinary threads, behind the
    // streaming and host-callback ones.
    SetThreadPriority(m_thread.Get(), THREAD_PRIORITY_ABOVE_NORMAL);
    return true;
}

bool CKsRenderWatch::Begin()
{
    return m_thread && SetEvent(m_begin.Get()) != FALSE;
}

void CKsRenderWatch::Stop()
{
    if (!m_thread)
        return;
    SetEvent(m_stop.Get());
    WaitForSingleObject(m_thread.Get(), INFINITE);
    m_thread.Reset();
}

bool CKsRenderWatch::Take(Reading* reading)
{
    // The count is odd while a reading is being published; one published
    // between the two loads of the count is taken at the next wake.
    const uint32_t published = m_published.load(std::memory_order_acquire);
    if (published == m_taken || (published & 1) != 0)
        return false;
    const int64_t apart = m_apart.load(std::memory_order_relaxed);
    const uint64_t captured = m_captured.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_published.load(std::memory_order_relaxed) != published)
        return false;
    m_taken = published;
    reading->apart = apart;
    reading->captured = captured;
    return true;
}

DWORD WINAPI CKsRenderWatch::Main(void* self)
{
    static_cast<CKsRenderWatch*>(self)->Run();
    return 0;
}

void CKsRenderWatch::Run()
{
    const HANDLE waits[] = {m_stop.Get(), m_begin.Get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
        return;
    for (;;) {
        Reading reading;
        LONGLONG took = 0;
        bool read = false;
        for (int attempt = 0; attempt < kAttempts && !read; ++attempt) {
            if (!ReadOnce(&reading, &took)) {
                m_gone.store(true, std::memory_order_release);
                return;
            }
            read = took >= 0;
        }
        if (read) {
            m_published.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            m_apart.store(reading.apart, std::memory_order_relaxed);
            m_captured.store(reading.captured, std::memory_order_relaxed);
            m_published.fetch_add(1, std::memory_order_release);
        }
        if (WaitForSingleObject(m_stop.Get(), SpacingMs()) != WAIT_TIMEOUT)
            return;
    }
}

// False when the positions went; took is -1 when a tick of the device came
// between the two render readings (the capture one is then not exact).
bool CKsRenderWatch::ReadOnce(Reading* reading, LONGLONG* took)
{
    uint64_t before = 0, capture = 0, after = 0;
    LARGE_INTEGER sent = {}, answered = {};
    QueryPerformanceCounter(&sent);
    if (!m_query.Read(m_render, &before) || !m_query.Read(m_capture, &capture) || !m_query.Read(m_render, &after))
        return false;
    QueryPerformanceCounter(&answered);
    *took = -1;
    if (before != after)
        return true;
    *took = answered.QuadPart - sent.QuadPart;
    // The quickest reading is the device's cost; a slower one was this
    // thread held up.
    if (m_fastest < 0 || *took < m_fastest)
        m_fastest = *took;
    reading->captured = capture / kFrameBytes;
    reading->apart = static_cast<int64_t>(before / kFrameBytes) - static_cast<int64_t>(reading->captured);
    return true;
}

// Half a millisecond between readings for every microsecond one costs the
// device's driver, so that they take a two-thousandth of its time: on two
// cores, eight readings a second through Wine's kernel-driver path starved
// the test device, where two cost nothing that shows.
DWORD CKsRenderWatch::SpacingMs() const
{
    if (m_fastest < 0)
        return kFewestMs;
    const LONGLONG ms = m_fastest * 500 / (m_frequency / 1000 > 0 ? m_frequency / 1000 : 1);
    return ms < kFewestMs ? kFewestMs : ms > kMostMs ? kMostMs : static_cast<DWORD>(ms);
}
