#pragma once
// What the driver holds between a frame's capture or exchange and the device,
// and the latencies it tells the host from it. Every figure is in frames.
//
// The host writes output half h in the bufferSwitch that hands it over; the
// frame exchange copies that half into device frames only once the other
// half has gone, bufferSize frames later, and the device plays a frame
// renderLead frames after its exchange. So
//     output latency = bufferSize + renderLead.
// A frame captured at the device reaches the exchange captureLead frames
// later (the capture packet it travels in, and the cushion kept in the
// capture queue), and the host sees it in the bufferSwitch that completes
// its half, up to bufferSize frames after that. So
//     input latency = bufferSize + captureLead,
// and an impulse looped back from an output to an input shows up
// input + output latency frames after the buffer it was written to, plus the
// loopback's own delay, which is the cable's and not the driver's.
//
// The capture queue pairs exchanged frame G with captured frame
// G - leadIn: the render stream's frame r carries exchanged frame r - preRoll
// (the silence a stream plays before the first exchanged frame), so for the
// round trip above to hold, leadIn = renderLead + captureLead - preRoll.
#include <cstdint>

struct StreamTiming {
    uint32_t renderLead = 0;
    uint32_t captureLead = 0;
    uint32_t preRoll = 0;
    // Measured once a run streams: how many frames later than the render
    // stream the capture stream began, by the endpoints' own clocks. The
    // capture queue pairs frames by their place in each stream, so every
    // input comes that much sooner than two streams begun together would
    // bring it; the pairing itself (LeadIn) does not change.
    int32_t startOffset = 0;

    uint32_t LeadIn() const
    {
        const uint32_t total = renderLead + captureLead;
        return total > preRoll ? total - preRoll : 0;
    }
    // Clocks that put the capture stream's beginning later than the inputs'
    // whole latency (Wine's PulseAudio endpoints do, by most of an engine
    // period) would make it negative: it is 0 then, and the output latency
    // takes the rest, so that the round trip a host compensates stays whole.
    long InputLatency(long bufferSize) const
    {
        const long latency = RawInputLatency(bufferSize);
        return latency > 0 ? latency : 0;
    }
    long OutputLatency(long bufferSize) const
    {
        const long latency = bufferSize + static_cast<long>(renderLead);
        const long input = RawInputLatency(bufferSize);
        return input < 0 ? latency + input : latency;
    }
    // How far the capture backlog may stray from its usual size before the
    // capture queue corrects it: one capture packet and the cushion.
    uint32_t BacklogBound() const { return captureLead; }

private:
    long RawInputLatency(long bufferSize) const
    {
        return bufferSize + static_cast<long>(captureLead) - static_cast<long>(startOffset);
    }
};

// The capture cushion: how late the capture side may deliver, against the
// render side's fill, before an input frame is missing. It is what the
// benches measured (their "capture cushion" lines: the fewest captured frames
// a run had to spare beyond a fill) plus a margin, and no more:
//  - Kernel Streaming: the capture thread's wake-ups against the render
//    thread's, a 1 ms packet each. Under the benches' load most 10 s runs
//    used at most 30 frames of it, one in five 96-270: 4 ms, and not less.
//  - WASAPI exclusive: the capture packet of the render wake's own period
//    boundary comes a moment before or after that wake, and the fill waits
//    for it (up to half a period). A cushion of a period or more held
//    enough frames without it, so the fill never waited and that period
//    went to the cushion in every run (with 4 ms: 133 frames of it, 43 to
//    spare). With the wait, what is left to cover is the packets' rounding
//    (132 or 133 frames) and the streams' phase: 1 ms.
//  - WASAPI shared: the capture packet is a whole engine period, and a fill
//    takes the packet of the period before its own (see WasapiStreamTiming:
//    on Wine's PulseAudio a packet came a whole period late on a loaded
//    machine). It was in the queue before every fill, on the simulator and
//    on that stack: every run had the whole cushion to spare. 2 ms stay for
//    the wake-ups of a loaded machine.
//  Both WASAPI modes: where the capture packets come more than a quarter
//  period later than that from the start (a capture stream that began
//  later), the pairing takes the packets of whole periods before, as the
//  first fills that need them find (SettleCaptureLead), and the latencies
//  grow by as much.
constexpr uint32_t kCaptureCushionFrames = 176;
constexpr uint32_t kExclusiveCaptureCushionFrames = 44;
constexpr uint32_t kSharedCaptureCushionFrames = 88;

// Kernel Streaming: requests of 44 or 45 frames (1 ms), `packets` in flight
// per direction. A frame is exchanged when its packet goes out behind the
// others in flight and played once they have: renderLead is the frames of
// all the run's packets, at most (44.1 a packet on average, rounded up: 706
// for sixteen). A captured frame waits for the rest of its packet, then the
// cushion. The first packets carry exchanged frames: no pre-roll.
constexpr uint32_t kKsPacketFramesMost = 45;
constexpr uint32_t KsRenderLeadFrames(int packets)
{
    return (static_cast<uint32_t>(packets) * 441u + 9u) / 10u;
}
inline StreamTiming KsStreamTiming(int packets)
{
    StreamTiming timing;
    timing.renderLead = KsRenderLeadFrames(packets);
    timing.captureLead = kKsPacketFramesMost + kCaptureCushionFrames;
    timing.preRoll = 0;
    return timing;
}
