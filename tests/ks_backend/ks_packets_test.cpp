// The packet work of the Kernel Streaming threads: render packets filled
// through the frame exchange in the 44/45-frame cadence, captured packets
// through the capture queue into the inputs, frame-locked to the render side.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "base/guids.h"
#include "driver_inspector.h"
#include "host/test_host.h"
#include "ks_backend/ks_streaming.h"
#include "test_backend.h"

namespace {

class KsPackets : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_driver = new CTestDriver(BackendForm::KernelStreaming);
        IASIO* face = nullptr;
        m_driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
        m_host = std::make_unique<TestHost>(face);
        ASSERT_TRUE(m_driver->CaptureQueue().Reserve(kKsCaptureQueueFrames));
        m_driver->CaptureQueue().BeginRun(0, kKsCaptureQueueFrames);
    }
    void TearDown() override { m_host.reset(); }
    // One captured packet of frames whose samples are base + frame * 4 + channel.
    static std::vector<int16_t> CapturedPacket(DWORD bytes, int base)
    {
        std::vector<int16_t> slice(kKsSliceBytes / 2, -1);
        for (DWORD i = 0; i < bytes / 2; ++i)
            slice[i] = static_cast<int16_t>(base + static_cast<int>(i));
        return slice;
    }

    CTestDriver* m_driver = nullptr;
    std::unique_ptr<TestHost> m_host;
};

}  // namespace

TEST_F(KsPackets, CadenceIsNineShortThenOneLongAndTheFirstSwitchComesInTheTwelfthPacket)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0}, {0, 1, 2, 3}, 512));
    m_driver->BeginStreaming();
    m_host->ClearSwitches();
    int packet = 0;
    std::vector<int> switchPackets;
    std::vector<long> packetStarts;
    m_host->onSwitch = [&](long, size_t) { switchPackets.push_back(packet); };
    std::vector<int16_t> slice(kKsSliceBytes / 2);
    long frames = 0;
    for (int cadence = 0; packet < 40; ++packet, cadence = (cadence + 1) % 10) {
        const DWORD bytes = KsPacketBytes(cadence);
        EXPECT_EQ(packet % 10 == 9 ? 360u : 352u, bytes) << packet;
        packetStarts.push_back(frames);
        EXPECT_EQ(static_cast<long>(bytes / 8), FillRenderPacket(bytes, m_driver, slice.data()));
        frames += bytes / 8;
    }
    EXPECT_EQ(4 * 441, frames) << "441 frames per ten packets";
    ASSERT_GE(switchPackets.size(), 3u);
    EXPECT_EQ(11, switchPackets[0]) << "frames 485 to 528 hold frame 512";
    EXPECT_EQ(485, packetStarts[11]);
    EXPECT_EQ(0, m_host->Switch(0).index);
    EXPECT_EQ(1, m_host->Switch(1).index);
    EXPECT_EQ(static_cast<size_t>(frames / 512), m_host->SwitchCount());
}

// Output channels go to their device channels; channels with no output
// buffer stay as the slice was (zero in the threads' zeroed blocks).
TEST_F(KsPackets, OutputsReachTheirChannelsAndUnusedChannelsStayZero)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({}, {2, 0}, 128));
    for (long k = 0; k < 128; ++k) {
        m_host->SetSample(0, 0, k, static_cast<int16_t>(1000 + k));  // output 2
        m_host->SetSample(1, 0, k, static_cast<int16_t>(-1000 - k));  // output 0
    }
    m_driver->BeginStreaming();
    std::vector<int16_t> slice(kKsSliceBytes / 2, 0);
    ASSERT_EQ(44, FillRenderPacket(352, m_driver, slice.data()));
    for (long f = 0; f < 44; ++f) {
        EXPECT_EQ(-1000 - f, slice[4 * f + 0]) << f;
        EXPECT_EQ(0, slice[4 * f + 1]) << f;
        EXPECT_EQ(1000 + f, slice[4 * f + 2]) << f;
        EXPECT_EQ(0, slice[4 * f + 3]) << f;
    }
}

// Captured frames reach the inputs one per rendered frame, in order, also
// across the queue's end; with nothing captured the inputs get silence, not
// the samples of the cycle before.
TEST_F(KsPackets, CapturedFramesReachTheInputsInOrderAndSilenceWhereNoneCame)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({0, 3}, {0}, 256));
    m_driver->BeginStreaming();
    std::vector<int16_t> render(kKsSliceBytes / 2);
    // Past the queue's end, so that packets straddle it.
    constexpr int kPackets = 2 * kKsCaptureQueueFrames / 44;
    int captured = 0;  // frames appended so far
    for (int p = 0; p < kPackets; ++p) {
        const auto slice = CapturedPacket(352, captured * 4);
        AppendCapturePacket(m_driver, 352, slice.data());
        const long first = captured;
        captured += 44;
        ASSERT_EQ(44, FillRenderPacket(352, m_driver, render.data()));
        // Frame f of the stream sits at f mod 512 of the double buffer.
        for (long k = first; k < captured; ++k) {
            const long at = k % 512;
            ASSERT_EQ(static_cast<int16_t>(k * 4 + 0), m_host->Sample(0, at / 256, at % 256)) << k;
            ASSERT_EQ(static_cast<int16_t>(k * 4 + 3), m_host->Sample(1, at / 256, at % 256)) << k;
        }
    }
    // Nothing captured: rendering goes on, the inputs are silence.
    const long at = captured % 512;
    m_host->SetSample(0, at / 256, at % 256, 777);
    ASSERT_EQ(44, FillRenderPacket(352, m_driver, render.data()));
    EXPECT_EQ(0, m_host->Sample(0, at / 256, at % 256));
    const CCaptureQueue::Counts counts = m_driver->CaptureQueue().Stats();
    EXPECT_EQ(static_cast<uint64_t>(captured), counts.delivered);
    EXPECT_EQ(44u, counts.silenceFilled);
}

// What the device reports as used is bounded by the slice and taken in whole
// frames only; an empty completion appends nothing.
TEST_F(KsPackets, DeviceByteCountsAreBoundedAndTakenInWholeFrames)
{
    const struct {
        DWORD reported;
        uint64_t appendedFrames;
    } cases[] = {{0, 0}, {8, 1}, {13, 1}, {351, 43}, {360, 45}, {361, 45}, {0xFFFFFFFF, 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        m_driver->CaptureQueue().BeginRun(0, kKsCaptureQueueFrames);
        const auto slice = CapturedPacket(kKsSliceBytes, 0);
        AppendCapturePacket(m_driver, c.reported, slice.data());
        EXPECT_EQ(c.appendedFrames, m_driver->CaptureQueue().Stats().written);
    }
    // A render request larger than a slice fills one slice and no more.
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({}, {0}, 128));
    m_driver->BeginStreaming();
    std::vector<int16_t> slice(kKsSliceBytes / 2 + 8, 0x5A5A);
    EXPECT_EQ(45, FillRenderPacket(100000, m_driver, slice.data()));
    for (size_t i = kKsSliceBytes / 2; i < slice.size(); ++i)
        EXPECT_EQ(0x5A5A, slice[i]) << "written past the slice at " << i;
}

// The host stopping inside bufferSwitch ends the fill: the packet is not sent.
TEST_F(KsPackets, AStopInsideBufferSwitchEndsTheFill)
{
    ASSERT_EQ(ASE_OK, m_host->CreateBuffers({}, {0}, 128));
    m_driver->BeginStreaming();
    m_host->ClearSwitches();
    CDriverInspector::SetRunning(*m_driver, true);
    m_host->onSwitch = [&](long, size_t) { CDriverInspector::SetRunning(*m_driver, false); };
    std::vector<int16_t> slice(kKsSliceBytes / 2);
    EXPECT_EQ(44, FillRenderPacket(352, m_driver, slice.data()));
    EXPECT_EQ(44, FillRenderPacket(352, m_driver, slice.data()));
    EXPECT_EQ(128 - 2 * 44, FillRenderPacket(352, m_driver, slice.data()))
        << "the third packet ends at frame 128, where the host stopped";
    EXPECT_EQ(1u, m_host->SwitchCount());
}
