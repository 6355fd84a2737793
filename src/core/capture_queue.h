#pragma once
// Captured device frames on their way from a capture thread to the frame
// exchange: one writer, one reader, no lock.
//
// The reader hands out exactly one frame per rendered frame, so the inputs
// stay at one fixed offset to the outputs:
//  - a run begins with a lead-in of silence, long enough for the first
//    captured frames to be there when the render side needs them;
//  - a frame that has not arrived in time is delivered as silence and counted,
//    and when it arrives it is dropped, so the offset holds after a stall;
//  - the usual backlog is what two whole windows in a row agree on once the
//    lead-in is over;
//  - a backlog that stays larger than usual for a whole window (render late,
//    or frames the device delivered early) is cut back to the usual size;
//  - a shortfall that lasts (frames the device never delivered) is made up
//    with silence until the usual backlog is back, unless the capture side
//    tells every frame the device lost (PushLoss after LossesTold): a
//    shortfall is then only late frames, passed over when they come.
// Nothing from an earlier run is ever handed out: every run starts empty.
#include <atomic>
#include <cstdint>
#include <memory>

#include "device/stream_format.h"

#include "device/frame_shape.h"

class CCaptureQueue {
public:
    // How long the reader watches the backlog before it corrects it (93 ms).
    static constexpr uint32_t kWindowFrames = 4096;

    struct Counts {
        uint64_t written = 0;        // frames the capture side stored
        uint64_t delivered = 0;      // captured frames handed to the inputs
        uint64_t silenceFilled = 0;  // frames handed out as silence after the lead-in
        uint64_t dropped = 0;        // frames captured but never handed out
        uint64_t corrections = 0;    // times the backlog was cut back or made up
        // The fewest captured frames there were beyond what a fill took, once
        // the lead-in was over: how much of the cushion the capture side's
        // lateness never used (negative: frames came too late). INT32_MAX
        // until a fill took captured frames.
        int32_t lowestSpare = INT32_MAX;
    };

    CCaptureQueue() = default;
    ~CCaptureQueue();
    CCaptureQueue(const CCaptureQueue&) = delete;
    CCaptureQueue& operator=(const CCaptureQueue&) = delete;

    // Host thread, no streaming thread running. Reserve keeps the store when
    // the capacity is unchanged; false when the memory cannot be had.
    bool Reserve(uint32_t capacityFrames);
    // Empties the queue for a new run: leadIn frames of silence first, then
    // captured frames. bound is how far the backlog may grow past its usual
    // size before it is cut back (at least one capture packet plus one fill).
    void BeginRun(uint32_t leadInFrames, uint32_t bound);
    uint32_t Capacity() const { return m_capacity; }

    // Capture thread: whole frames in order. Frames that find no room (the
    // reader has stopped taking) are dropped and counted.
    void Push(const int16_t* frames, uint32_t count);
    void PushSilence(uint32_t count);
    // Frames the device says it lost (its position moved past them), as
    // silence in their place. The silence the reader handed out while it
    // waited for them is then passed over in full, beyond the once-a-window
    // bound: these frames are known to stand for it.
    void PushLoss(uint32_t count);
    // Capture thread, once it knows its device says what it loses (every
    // loss comes to PushLoss): a frame not there in time is then only late,
    // and when it comes it is passed over in full, however long it was late.
    void LossesTold() { m_lossesTold.store(true, std::memory_order_relaxed); }

    // Render thread: from the captured frame `from` on (its index in the
    // stream, frames since the run began), the outputs play `frames` later
    // than they did (the device ran dry and played silence): as many captured
    // frames are passed over there, so that the inputs keep their offset to
    // the outputs. At once when the reader is past that frame already. None
    // the window rule has cut back since the positions were last read, and
    // where frames found no room since, only what the queue holds beyond
    // its usual backlog.
    void PassOver(uint32_t from, uint32_t frames);
    // Render thread: the streams' positions were read and showed no dry
    // spell since the last reading.
    void PositionsAgree()
    {
        m_cutSinceRead = 0;
        m_overflowAtRead = m_overflowed.load(std::memory_order_relaxed);
    }

    // Render thread: exactly count frames into out, captured ones or silence.
    void Pop(int16_t* out, uint32_t count);
    // Render thread: whether the next count frames are all there, captured or
    // due as silence (the lead-in, a rebuilt backlog).
    bool Holds(uint32_t count) const;
    // Frames the capture side has stored since the run began (wraps at 2^32).
    uint32_t Stored() const { return m_written.load(std::memory_order_acquire); }

    // Where the two streams begin on the device's clock, for a back end whose
    // device begins each stream at its first request: each side calls its
    // one right after that request went out (the performance counter is read
    // then). A capture that begins s frames after the render side carries
    // every frame s frames later, so the lead-in grows by s. Each once per
    // run, on its own side's thread; too late to matter once the lead-in has
    // run out.
    void NoteCaptureStart();
    void NoteRenderStart();
    // Render thread. A back end that reads where both streams stand on the
    // device (their positions at one moment) says so at its thread's start:
    // the time stamps above are then not used. LineUpStreams gives what it
    // read: the capture stream began captureLater frames after the render
    // stream (negative: before it). Once per run, and only while the lead-in
    // lasts; false when too late. A back end whose positions fail later
    // calls AwaitPositions(false), and the time stamps line the run up.
    void AwaitPositions(bool awaiting) { m_awaitPositions = awaiting; }
    bool LineUpStreams(int32_t captureLater);

    // Exact once the threads have ended; a close reading while they run.
    Counts Stats() const;

private:
    void Store(const int16_t* frames, uint32_t count);
    void LineUpStarts();
    void ApplySkew(int64_t skew);
    uint32_t Take(int16_t* out, uint32_t count, int32_t backlog);
    void EndWindow(uint32_t written);
    void Skip(uint32_t frames);
    void PayPassOver();

    std::unique_ptr<int16_t[]> m_frames;
    uint32_t m_capacity = 0;

    // Writer's side. Indices count frames since the run began and wrap at 2^32.
    std::atomic<uint32_t> m_written{0};  // published with release
    uint32_t m_writeSlot = 0;
    // The counts go on past the wrap: the frames stored, and the frames the
    // reader's index has passed (as of its floor), in 64 bits.
    std::atomic<uint64_t> m_storedTotal{0};
    std::atomic<uint64_t> m_passedTotal{0};
    uint64_t m_nextTotal = 0;  // the reader's own
    std::atomic<uint64_t> m_overflowed{0};
    uint64_t m_overflowSeen = 0;  // the reader's: overflowed frames its silence stood for
    std::atomic<int64_t> m_captureStart{0};
    std::atomic<uint64_t> m_lossPushed{0};  // frames PushLoss stood in for
    std::atomic<bool> m_lossesTold{false};

    // Reader's side. m_floor is the lowest index the reader may still read
    // (m_next as of its last Pop): the writer never stores at or beyond
    // m_floor + capacity.
    std::atomic<uint32_t> m_floor{0};
    uint32_t m_next = 0;
    uint32_t m_readSlot = 0;
    uint32_t m_leadIn = 0;
    uint32_t m_pause = 0;  // silence that rebuilds the backlog after a lasting shortfall
    uint32_t m_passOwed = 0;  // frames PassOver has yet to pass over, from m_passAt on
    uint32_t m_passAt = 0;
    uint32_t m_cutSinceRead = 0;  // frames the window rule cut since the positions were last read
    uint64_t m_overflowAtRead = 0;  // frames without room, as of then
    int64_t m_renderStart = 0;  // 0: not noted, or already lined up
    bool m_awaitPositions = false;
    bool m_linedUp = false;
    uint32_t m_bound = 0;
    bool m_baselineSet = false;
    int32_t m_baseline = 0;
    bool m_settling = false;  // m_settleMin is the last window's, which had no silence
    int32_t m_settleMin = 0;
    int32_t m_windowMin = 0;
    uint32_t m_windowFrames = 0;
    uint32_t m_windowSilence = 0;
    bool m_lastWindowShort = false;
    bool m_owedInWindow = false;  // this window has had its one stall
    // Silence handed out for frames not there in time and not passed over
    // (past the bound); a loss the writer reports pays it off.
    uint32_t m_unpaid = 0;
    uint64_t m_lossSeen = 0;
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint64_t> m_silenceFilled{0};
    std::atomic<uint64_t> m_corrections{0};
    std::atomic<int32_t> m_lowestSpare{INT32_MAX};
};
