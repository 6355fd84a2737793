#include "core/capture_queue.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace {


// The performance counter now, never 0 (which means "not noted").
int64_t Ticks()
{
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    return now.QuadPart != 0 ? now.QuadPart : 1;
}

// a - b on indices that wrap at 2^32.
int32_t Distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

CCaptureQueue::~CCaptureQueue() = default;

bool CCaptureQueue::Reserve(uint32_t capacityFrames)
{
    if (capacityFrames == m_capacity && m_frames != nullptr)
        return true;
    m_frames.reset();
    m_capacity = 0;
    if (capacityFrames == 0)
        return false;
    m_frames.reset(new (std::nothrow) int16_t[static_cast<size_t>(capacityFrames) * kFrameChannels]);
    if (!m_frames)
        return false;
    m_capacity = capacityFrames;
    return true;
}

void CCaptureQueue::BeginRun(uint32_t leadInFrames, uint32_t bound)
{
    m_written.store(0, std::memory_order_relaxed);
    m_writeSlot = 0;
    m_storedTotal.store(0, std::memory_order_relaxed);
    m_passedTotal.store(0, std::memory_order_relaxed);
    m_nextTotal = 0;
    m_overflowed.store(0, std::memory_order_relaxed);
    m_captureStart.store(0, std::memory_order_relaxed);
    m_lossPushed.store(0, std::memory_order_relaxed);
    m_lossesTold.store(false, std::memory_order_relaxed);
    m_lossSeen = 0;
    m_overflowSeen = 0;
    m_unpaid = 0;
    m_renderStart = 0;
    m_awaitPositions = false;
    m_linedUp = false;
    m_floor.store(0, std::memory_order_relaxed);
    m_next = 0;
    m_readSlot = 0;
    m_leadIn = leadInFrames;
    m_pause = 0;
    m_passOwed = 0;
    m_passAt = 0;
    m_cutSinceRead = 0;
    m_overflowAtRead = 0;
    m_bound = bound;
    m_baselineSet = false;
    m_baseline = 0;
    m_settling = false;
    m_settleMin = 0;
    m_windowMin = 0;
    m_windowFrames = 0;
    m_windowSilence = 0;
    m_lastWindowShort = false;
    m_owedInWindow = false;
    m_delivered.store(0, std::memory_order_relaxed);
    m_silenceFilled.store(0, std::memory_order_relaxed);
    m_corrections.store(0, std::memory_order_relaxed);
    m_lowestSpare.store(INT32_MAX, std::memory_order_relaxed);
    // The threads that use the queue are created after this: their creation
    // orders these stores before their first access.
}

void CCaptureQueue::Push(const int16_t* frames, uint32_t count) { Store(frames, count); }

bool CCaptureQueue::Holds(uint32_t count) const
{
    if (m_frames == nullptr)
        return true;  // nothing will come: silence is all there is
    const int64_t backlog = Distance(m_written.load(std::memory_order_acquire), m_next);
    return static_cast<int64_t>(m_leadIn) + m_pause + (backlog > 0 ? backlog : 0) >= count;
}

void CCaptureQueue::PushSilence(uint32_t count) { Store(nullptr, count); }

void CCaptureQueue::PushLoss(uint32_t count)
{
    // Told before the frames are seen: a reader that pays ahead of them
    // passes them over when they come.
    m_lossPushed.store(m_lossPushed.load(std::memory_order_relaxed) + count, std::memory_order_release);
    Store(nullptr, count);
}

void CCaptureQueue::Store(const int16_t* frames, uint32_t count)
{
    if (m_frames == nullptr || count == 0)
        return;
    const uint32_t written = m_written.load(std::memory_order_relaxed);
    // The reader publishes its floor only after it has copied the frames
    // below it: every slot below floor + capacity is free.
    const uint32_t floor = m_floor.load(std::memory_order_acquire);
    const int32_t room = Distance(floor + m_capacity, written);
    uint32_t stored = count;
    if (room <= 0)
        stored = 0;
    else if (static_cast<uint32_t>(room) < count)
        stored = static_cast<uint32_t>(room);
    // In at most two pieces: up to the store's end, then from its start.
    uint32_t left = stored;
    while (left > 0) {
        const uint32_t piece = left < m_capacity - m_writeSlot ? left : m_capacity - m_writeSlot;
        int16_t* to = m_frames.get() + static_cast<size_t>(m_writeSlot) * kFrameChannels;
        if (frames != nullptr) {
            std::memcpy(to, frames, piece * kFrameBytes);
            frames += static_cast<size_t>(piece) * kFrameChannels;
        } else {
            std::memset(to, 0, piece * kFrameBytes);
        }
        left -= piece;
        m_writeSlot += piece;
        if (m_writeSlot == m_capacity)
            m_writeSlot = 0;
    }
    if (stored < count)
        m_overflowed.fetch_add(count - stored, std::memory_order_relaxed);
    m_storedTotal.store(m_storedTotal.load(std::memory_order_relaxed) + stored, std::memory_order_relaxed);
    // The frames are stored before the index that covers them is seen.
    m_written.store(written + stored, std::memory_order_release);
}

void CCaptureQueue::NoteCaptureStart() { m_captureStart.store(Ticks(), std::memory_order_release); }

void CCaptureQueue::NoteRenderStart() { m_renderStart = Ticks(); }

void CCaptureQueue::LineUpStarts()
{
    const int64_t capture = m_captureStart.load(std::memory_order_acquire);
    LARGE_INTEGER frequency = {};
    if (capture == 0 || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        return;  // the capture side has not begun yet
    int64_t skew = (capture - m_renderStart) * kStreamRate / frequency.QuadPart;
    m_renderStart = 0;
    if (skew < 0) {
        // The render side began later: by no more than the capture side has
        // captured meanwhile. (A device that waits for both streams, as the
        // fast simulator does, captured nothing: the clock's time then was
        // no device time.)
        const int32_t came = Distance(m_written.load(std::memory_order_acquire), m_next);
        if (-skew > came)
            skew = came > 0 ? -came : 0;
    }
    ApplySkew(skew);
}

bool CCaptureQueue::LineUpStreams(int32_t captureLater)
{
    if (m_linedUp || m_leadIn == 0)
        return false;
    m_renderStart = 0;
    ApplySkew(captureLater);
    return true;
}

void CCaptureQueue::ApplySkew(int64_t skew)
{
    m_linedUp = true;
    const int64_t leadIn = static_cast<int64_t>(m_leadIn) + skew;
    if (leadIn < 0) {
        // Later than the silence it has already taken allows for (its first
        // requests went out together, once filled): the captured frames of
        // that time are passed over instead.
        m_leadIn = 0;
        Skip(static_cast<uint32_t>(-leadIn));
        return;
    }
    m_leadIn = leadIn >= static_cast<int64_t>(m_capacity) ? m_capacity : static_cast<uint32_t>(leadIn);
}

void CCaptureQueue::PassOver(uint32_t from, uint32_t frames)
{
    // The window rule may have seen the dry spell's frames first, and cut
    // the backlog back for them: by its window's lowest backlog, which may
    // be a few frames off. What it cut beyond them is made good with as
    // much silence (the reader never steps back).
    const uint32_t cut = m_cutSinceRead;
    m_cutSinceRead = 0;
    if (cut >= frames) {
        m_pause += cut - frames;
        return;
    }
    frames -= cut;
    // One owed at a time: a later one joins it, where the first began.
    if (m_passOwed == 0)
        m_passAt = from;
    m_passOwed = frames > UINT32_MAX - m_passOwed ? UINT32_MAX : m_passOwed + frames;
}

void CCaptureQueue::PayPassOver()
{
    if (m_passOwed == 0 || Distance(m_passAt, m_next) > 0)
        return;
    // The frames a dry spell adds to the backlog are passed over. Where some
    // found no room meanwhile (the reader was held up past the queue), they
    // never come: then only down to the usual backlog, and no further.
    const uint64_t overflowed = m_overflowed.load(std::memory_order_relaxed);
    const bool noRoom = overflowed != m_overflowAtRead;
    m_overflowAtRead = overflowed;
    const int32_t usual = noRoom && m_baselineSet && m_baseline > 0 ? m_baseline : 0;
    const int32_t excess = Distance(m_written.load(std::memory_order_acquire), m_next) - usual;
    if (excess > 0)
        Skip(m_passOwed < static_cast<uint32_t>(excess) ? m_passOwed : static_cast<uint32_t>(excess));
    m_passOwed = 0;
}

void CCaptureQueue::Pop(int16_t* out, uint32_t count)
{
    if (m_frames == nullptr) {
        std::memset(out, 0, count * kFrameBytes);
        return;
    }
    if (m_renderStart != 0 && !m_awaitPositions) {
        if (m_leadIn == 0 || m_linedUp)
            m_renderStart = 0;  // too late: the window corrections take over
        else
            LineUpStarts();
    }
    const uint64_t lost = m_lossPushed.load(std::memory_order_acquire);
    if (lost != m_lossSeen) {
        const uint64_t fresh = lost - m_lossSeen;
        m_lossSeen = lost;
        const uint32_t pay = fresh < m_unpaid ? static_cast<uint32_t>(fresh) : m_unpaid;
        Skip(pay);
        m_unpaid -= pay;
    }
    while (count > 0) {
        if (m_leadIn > 0 || m_pause > 0) {
            uint32_t& silence = m_leadIn > 0 ? m_leadIn : m_pause;
            const uint32_t n = count < silence ? count : silence;
            std::memset(out, 0, n * kFrameBytes);
            if (&silence == &m_pause)
                m_silenceFilled.fetch_add(n, std::memory_order_relaxed);
            silence -= n;
            out += static_cast<size_t>(n) * kFrameChannels;
            count -= n;
            continue;
        }
        PayPassOver();
        const uint32_t written = m_written.load(std::memory_order_acquire);
        const int32_t backlog = Distance(written, m_next);
        if (m_windowFrames == 0 || backlog < m_windowMin)
            m_windowMin = backlog;
        const uint32_t left = kWindowFrames - m_windowFrames;
        uint32_t n = count < left ? count : left;
        // Up to where frames are owed a pass-over, then the pass-over.
        const int32_t untilPass = m_passOwed != 0 ? Distance(m_passAt, m_next) : 0;
        if (untilPass > 0 && static_cast<uint32_t>(untilPass) < n)
            n = static_cast<uint32_t>(untilPass);
        const int32_t spare = backlog - static_cast<int32_t>(n);
        if (spare < m_lowestSpare.load(std::memory_order_relaxed))
            m_lowestSpare.store(spare, std::memory_order_relaxed);
        const uint32_t got = Take(out, n, backlog);
        m_windowFrames += n;
        m_windowSilence += n - got;
        out += static_cast<size_t>(n) * kFrameChannels;
        count -= n;
        if (m_windowFrames >= kWindowFrames)
            EndWindow(m_written.load(std::memory_order_acquire));
    }
    // Released after the copies: the writer may now reuse what was read.
    m_passedTotal.store(m_nextTotal, std::memory_order_relaxed);
    m_floor.store(m_next, std::memory_order_release);
}

uint32_t CCaptureQueue::Take(int16_t* out, uint32_t count, int32_t backlog)
{
    uint32_t got = backlog > 0 ? static_cast<uint32_t>(backlog) : 0;
    if (got > count)
        got = count;
    uint32_t left = got;
    int16_t* to = out;
    while (left > 0) {
        const uint32_t piece = left < m_capacity - m_readSlot ? left : m_capacity - m_readSlot;
        std::memcpy(to, m_frames.get() + static_cast<size_t>(m_readSlot) * kFrameChannels,
                    piece * kFrameBytes);
        to += static_cast<size_t>(piece) * kFrameChannels;
        left -= piece;
        m_readSlot += piece;
        if (m_readSlot == m_capacity)
            m_readSlot = 0;
    }
    m_next += got;
    m_nextTotal += got;
    m_delivered.fetch_add(got, std::memory_order_relaxed);
    if (got < count) {
        // Not there in time: silence now, and the frame is passed over when
        // it comes, so that the inputs keep their offset to the outputs. Only
        // one bound is owed, once a window: past that the frames are most
        // likely lost at the device (or the capture side runs short for
        // good), and silence that owes nothing stands in for them, so that no
        // captured frame is thrown away for it; a long stall's backlog is cut
        // back later.
        const uint32_t missing = count - got;
        std::memset(to, 0, missing * kFrameBytes);
        const int32_t owed = backlog < 0 ? -backlog : 0;
        const int32_t room = m_owedInWindow && owed == 0 ? 0 : static_cast<int32_t>(m_bound) - owed;
        m_owedInWindow = true;
        uint32_t passed =
            room <= 0 ? 0 : (static_cast<uint32_t>(room) < missing ? static_cast<uint32_t>(room) : missing);
        if (m_lossesTold.load(std::memory_order_relaxed)) {
            // Not lost at the device (that would have been told): late, and
            // owed in full, but for frames this queue had no room for (a
            // reader held up past its capacity): those never come, and the
            // silence stands for them.
            const uint64_t fresh = m_overflowed.load(std::memory_order_relaxed) - m_overflowSeen;
            const uint32_t gone = fresh < missing ? static_cast<uint32_t>(fresh) : missing;
            m_overflowSeen += gone;
            passed = missing - gone;
        }
        Skip(passed);
        // Silence a later told loss may stand for; where losses are told,
        // none: what was not passed over had no room, and is paid.
        if (!m_lossesTold.load(std::memory_order_relaxed))
            m_unpaid += missing - passed;
        m_silenceFilled.fetch_add(missing, std::memory_order_relaxed);
    }
    return got;
}

void CCaptureQueue::Skip(uint32_t frames)
{
    m_next += frames;
    m_nextTotal += frames;
    m_readSlot = static_cast<uint32_t>((static_cast<uint64_t>(m_readSlot) + frames) % m_capacity);
}

void CCaptureQueue::EndWindow(uint32_t written)
{
    const int32_t bound = static_cast<int32_t>(m_bound);
    if (!m_baselineSet && m_windowSilence == 0) {
        // The backlog this run settles at, which later windows are held to:
        // two whole windows in a row after the lead-in that agree on it. The
        // first may still hold the streams' start-up (a capture side still
        // sending its first requests keeps the backlog low for a moment),
        // and a baseline set low by it would later cut a usual backlog back:
        // real frames lost. The later of the two is the more settled one.
        const int32_t apart = m_windowMin - m_settleMin;
        if (m_settling && apart <= bound && -apart <= bound) {
            m_baseline = m_windowMin;
            m_baselineSet = true;
        } else {
            m_settleMin = m_windowMin;
            m_settling = true;
        }
        m_lastWindowShort = false;  // a shortfall is two short windows running
    } else if (m_baselineSet && m_windowMin > m_baseline + bound) {
        // Larger than usual for the whole window: the oldest frames go.
        int32_t excess = m_windowMin - m_baseline;
        const int32_t now = Distance(written, m_next);
        if (excess > now)
            excess = now > 0 ? now : 0;
        Skip(static_cast<uint32_t>(excess));
        // A pass-over owed, or asked for later, for a dry spell seen only
        // now and then, is as many frames less.
        const uint32_t paid = m_passOwed < static_cast<uint32_t>(excess) ? m_passOwed : static_cast<uint32_t>(excess);
        m_passOwed -= paid;
        m_cutSinceRead += static_cast<uint32_t>(excess) - paid;
        m_corrections.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Smaller than usual for two windows running (frames the device never
        // delivered, or a capture that began late): the usual backlog is
        // built up again with silence. The reader never steps back: the
        // writer may already be storing where it would step.
        if (!m_baselineSet)
            m_settling = false;  // windows that agree come in a row
        const int32_t usual = m_baselineSet ? m_baseline : bound;
        const bool shortNow = m_baselineSet ? m_windowMin < m_baseline - bound : m_windowSilence > 0;
        // Where the capture side tells every loss a shortfall is only frames
        // that are late, passed over when they come; unless a whole window
        // went by without one (the device loses frames it does not tell of:
        // owed, they would keep the inputs silent for good).
        const bool told = m_lossesTold.load(std::memory_order_relaxed);
        const bool nothingCame = m_windowSilence >= kWindowFrames;
        if (shortNow && m_windowMin < usual && (told ? nothingCame : m_lastWindowShort)) {
            m_pause = static_cast<uint32_t>(usual - m_windowMin);
            m_corrections.fetch_add(1, std::memory_order_relaxed);
            m_lastWindowShort = false;
        } else {
            m_lastWindowShort = shortNow;
        }
    }
    // A whole window without silence: the stall is over, and what it did
    // not pass over is no longer owed (the corrections above see to it).
    if (m_windowSilence == 0)
        m_unpaid = 0;
    m_windowFrames = 0;
    m_windowSilence = 0;
    m_owedInWindow = false;
}

CCaptureQueue::Counts CCaptureQueue::Stats() const
{
    Counts counts;
    const uint64_t written = m_storedTotal.load(std::memory_order_relaxed);
    const uint64_t next = m_passedTotal.load(std::memory_order_relaxed);
    counts.written = written;
    counts.delivered = m_delivered.load(std::memory_order_relaxed);
    counts.silenceFilled = m_silenceFilled.load(std::memory_order_relaxed);
    counts.corrections = m_corrections.load(std::memory_order_relaxed);
    counts.lowestSpare = m_lowestSpare.load(std::memory_order_relaxed);
    // Every stored frame below the reader's index was handed out or passed over.
    const uint64_t passed = next <= written ? next : written;
    counts.dropped = (passed > counts.delivered ? passed - counts.delivered : 0) +
                     m_overflowed.load(std::memory_order_relaxed);
    return counts;
}
