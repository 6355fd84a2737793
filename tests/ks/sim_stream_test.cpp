// The simulated device's stream face, driven as the streaming threads will:
// real OVERLAPPED records and events, waited for with Win32 waits.
#include <array>
#include <memory>

#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks_fixture.h"
#include "platform/device_calls.h"
#include "test_env.h"

using devsim::HolbrixPath;

namespace {

constexpr ULONG kSlice = 360;
constexpr DWORD kWaitMs = 10000;  // only a broken simulator ever reaches it

// One stream request with its own header, event and slice.
struct Packet {
    Packet() : event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Packet() { CloseHandle(event); }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    void Prepare(ULONG bytes, bool render)
    {
        header = {};
        header.Size = sizeof(KSSTREAM_HEADER);
        header.FrameExtent = bytes;
        header.DataUsed = render ? bytes : 0;
        header.Data = data.data();
        overlapped = {};
        overlapped.hEvent = event;
    }
    DWORD Result(DWORD* bytes = nullptr)
    {
        DWORD got = 0;
        const BOOL ok = GetOverlappedResult(nullptr, &overlapped, &got, FALSE);
        if (bytes != nullptr)
            *bytes = got;
        return ok ? ERROR_SUCCESS : GetLastError();
    }

    KSSTREAM_HEADER header = {};
    OVERLAPPED overlapped = {};
    HANDLE event;
    std::array<int16_t, kSlice / 2> data = {};
};

class StreamTest : public ::testing::Test {
protected:
    void Open(devsim::Clock clock)
    {
        sim = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), clock);
        ASSERT_TRUE(OpenCaptureDevice());
        ASSERT_TRUE(OpenRenderDevice());
    }
    void TearDown() override
    {
        ReleaseKsDevice();
        if (sim) {
            EXPECT_EQ(0, sim->OpenHandles());
        }
    }
    void Run(CKsPin* pin)
    {
        ASSERT_EQ(S_OK, pin->SetPinState(KSSTATE_PAUSE));
        ASSERT_EQ(S_OK, pin->SetPinState(KSSTATE_RUN));
    }
    static bool Signalled(const Packet& packet) { return WaitForSingleObject(packet.event, 0) == WAIT_OBJECT_0; }
    std::unique_ptr<devsim::KsDeviceSim> sim;
};

struct Other {
    Packet* packet;
    HANDLE cancel;
};

// Sends one request from its own thread, and cancels it there when told.
DWORD WINAPI SendThenCancel(void* context)
{
    auto* o = static_cast<Other*>(context);
    if (FAILED(g_pRenderPin->WriteData(&o->packet->header, &o->packet->overlapped)))
        return 1;
    WaitForSingleObject(o->cancel, INFINITE);
    return g_pRenderPin->CancelRequests() == S_OK ? 0 : 2;
}

// The device's own answer to a request (the KS trace of the pin's helpers
// would overwrite the thread's last error).
DWORD Send(CKsPin* pin, DWORD code, Packet& packet)
{
    if (Device().deviceIoControl(pin->m_handle.Get(), code, nullptr, 0, &packet.header,
                                 packet.header.Size, nullptr, &packet.overlapped))
        return ERROR_SUCCESS;
    return GetLastError();
}

void Fill(Packet& packet, uint64_t firstSample)
{
    for (size_t i = 0; i < packet.data.size(); ++i)
        packet.data[i] = static_cast<int16_t>(firstSample + i + 1);
}

}  // namespace

TEST_F(StreamTest, RenderRequestsCompleteInOrderAndAreRecorded)
{
    Open(devsim::Clock::Fast);
    std::array<Packet, 16> packets;
    std::vector<int16_t> sent;
    for (size_t k = 0; k < packets.size(); ++k) {
        const ULONG bytes = k % 10 == 9 ? 360 : 352;
        packets[k].Prepare(bytes, true);
        Fill(packets[k], sent.size());
        sent.insert(sent.end(), packets[k].data.begin(), packets[k].data.begin() + bytes / 2);
    }
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_PAUSE));
    for (Packet& packet : packets)
        ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&packet.header, &packet.overlapped));
    Run(g_pRenderPin.get());
    for (Packet& packet : packets) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(packet.event, kWaitMs));
        DWORD bytes = 0;
        EXPECT_EQ(ERROR_SUCCESS, packet.Result(&bytes));
        EXPECT_EQ(sizeof(KSSTREAM_HEADER), bytes);
    }
    EXPECT_EQ(sent, sim->Rendered(HolbrixPath()));
    const devsim::StreamStats stats = sim->Stats(HolbrixPath(), devsim::kHolbrixRenderPin);
    EXPECT_EQ(16u, stats.completed);
    EXPECT_TRUE(std::is_sorted(stats.completionTimes.begin(), stats.completionTimes.end()));
}

TEST_F(StreamTest, PauseHoldsStopCancelsAndStoppedRefuses)
{
    Open(devsim::Clock::Fast);
    std::array<Packet, 4> packets;
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_PAUSE));
    for (Packet& packet : packets) {
        packet.Prepare(352, true);
        ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&packet.header, &packet.overlapped));
    }
    HANDLE events[4] = {packets[0].event, packets[1].event, packets[2].event, packets[3].event};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, events, FALSE, 50));
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_STOP));
    for (Packet& packet : packets) {
        ASSERT_TRUE(Signalled(packet));
        EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), packet.Result());
    }
    packets[0].Prepare(352, true);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_COMMAND),
              Send(g_pRenderPin.get(), IOCTL_KS_WRITE_STREAM, packets[0]));
}

TEST_F(StreamTest, CancelIoEndsOnlyTheCallingThreadsRequests)
{
    Open(devsim::Clock::Fast);
    sim->HoldStreamRequests(true);
    Run(g_pRenderPin.get());
    Packet mine, theirs;
    mine.Prepare(352, true);
    theirs.Prepare(352, true);
    ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&mine.header, &mine.overlapped));
    Other other = {&theirs, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, SendThenCancel, &other, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // Both requests are with the device before the cancel.
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return sim->Stats(HolbrixPath(), devsim::kHolbrixRenderPin).queued == 2; }, kWaitMs));
    EXPECT_EQ(S_OK, g_pRenderPin->CancelRequests());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mine.event, kWaitMs));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), mine.Result());
    EXPECT_FALSE(Signalled(theirs));
    SetEvent(other.cancel);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(theirs.event, kWaitMs));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), theirs.Result());
    WaitForSingleObject(thread, kWaitMs);
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(thread);
    CloseHandle(other.cancel);
}

TEST_F(StreamTest, LoopbackIsBitExactWithItsDelay)
{
    Open(devsim::Clock::Fast);
    const ULONG delay = 100;
    sim->SetLoopback(delay);
    constexpr int kInFlight = 4, kRounds = 40;
    std::array<Packet, kInFlight> render, capture;
    std::vector<int16_t> sent, received;
    Run(g_pRenderPin.get());
    Run(g_pCapturePin);
    int cadence = 0;
    for (int k = 0; k < kInFlight; ++k) {
        const ULONG bytes = cadence++ % 10 == 9 ? 360 : 352;
        render[k].Prepare(bytes, true);
        Fill(render[k], sent.size() * 3);
        sent.insert(sent.end(), render[k].data.begin(), render[k].data.begin() + bytes / 2);
        ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&render[k].header, &render[k].overlapped));
        capture[k].Prepare(bytes, false);
        ASSERT_EQ(S_OK, g_pCapturePin->ReadData(&capture[k].header, &capture[k].overlapped));
    }
    for (int round = 0; round < kRounds; ++round) {
        Packet& r = render[round % kInFlight];
        Packet& c = capture[round % kInFlight];
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.event, kWaitMs));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c.event, kWaitMs));
        ASSERT_EQ(ERROR_SUCCESS, c.Result());
        ASSERT_EQ(c.header.FrameExtent, c.header.DataUsed);  // a whole request of frames
        received.insert(received.end(), c.data.begin(), c.data.begin() + c.header.DataUsed / 2);
        const ULONG bytes = cadence++ % 10 == 9 ? 360 : 352;
        r.Prepare(bytes, true);
        Fill(r, sent.size() * 3);
        sent.insert(sent.end(), r.data.begin(), r.data.begin() + bytes / 2);
        ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&r.header, &r.overlapped));
        c.Prepare(bytes, false);
        ASSERT_EQ(S_OK, g_pCapturePin->ReadData(&c.header, &c.overlapped));
    }
    // Both pins started at the same device frame: capture frame t is render frame t - delay.
    ASSERT_GT(received.size(), delay * 4 + 1000);
    for (size_t i = 0; i < delay * 4; ++i)
        ASSERT_EQ(0, received[i]) << i;
    for (size_t i = delay * 4; i < received.size(); ++i)
        ASSERT_EQ(sent[i - delay * 4], received[i]) << i;
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_PAUSE));
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_STOP));
    ASSERT_EQ(S_OK, g_pCapturePin->SetPinState(KSSTATE_PAUSE));
    ASSERT_EQ(S_OK, g_pCapturePin->SetPinState(KSSTATE_STOP));
}

TEST_F(StreamTest, RealTimeClockIsNeverFasterThanTheDevice)
{
    Open(devsim::Clock::RealTime);
    constexpr int kPackets = 50;  // 2200 frames: 49.9 ms of audio
    std::array<Packet, kPackets> packets;
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_PAUSE));
    for (Packet& packet : packets) {
        packet.Prepare(352, true);
        ASSERT_EQ(S_OK, g_pRenderPin->WriteData(&packet.header, &packet.overlapped));
    }
    QueryPerformanceCounter(&begin);
    ASSERT_EQ(S_OK, g_pRenderPin->SetPinState(KSSTATE_RUN));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(packets.back().event, kWaitMs));
    QueryPerformanceCounter(&end);
    const double ms = 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    EXPECT_GE(ms, 2200.0 * 1000.0 / 44100.0 - 1.5);  // one clock tick of slack
    for (int k = 0; k + 1 < kPackets; ++k)  // the last one was taken by the wait
        EXPECT_TRUE(Signalled(packets[k])) << k;
}

TEST_F(StreamTest, FaultsOnTheStreamFace)
{
    Open(devsim::Clock::Fast);
    Run(g_pRenderPin.get());
    Packet packet;
    packet.Prepare(352, true);
    sim->FailStreamRequests(1, ERROR_GEN_FAILURE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE),
              Send(g_pRenderPin.get(), IOCTL_KS_WRITE_STREAM, packet));

    // Requests a real pin would not take.
    struct Case {
        const char* what;
        void (*spoil)(Packet&);
    } cases[] = {
        {"header size", [](Packet& p) { p.header.Size = 40; }},
        {"partial frame", [](Packet& p) { p.header.DataUsed = 350; }},
        {"more used than the extent", [](Packet& p) { p.header.DataUsed = 360; p.header.FrameExtent = 352; }},
        {"no data", [](Packet& p) { p.header.Data = nullptr; }},
    };
    for (const Case& c : cases) {
        packet.Prepare(352, true);
        c.spoil(packet);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
                  Send(g_pRenderPin.get(), IOCTL_KS_WRITE_STREAM, packet))
            << c.what;
    }
    // Reads go to the capture pin only.
    packet.Prepare(352, false);
    EXPECT_EQ(E_FAIL, g_pRenderPin->ReadData(&packet.header, &packet.overlapped));
}

TEST_F(StreamTest, UnpluggedMidStream)
{
    Open(devsim::Clock::Fast);
    sim->HoldStreamRequests(true);
    Run(g_pCapturePin);
    std::array<Packet, 3> packets;
    for (Packet& packet : packets) {
        packet.Prepare(352, false);
        ASSERT_EQ(S_OK, g_pCapturePin->ReadData(&packet.header, &packet.overlapped));
    }
    sim->Unplug(HolbrixPath());
    for (Packet& packet : packets) {
        ASSERT_TRUE(Signalled(packet));
        EXPECT_EQ(static_cast<DWORD>(ERROR_DEV_NOT_EXIST), packet.Result());
    }
    // Every later call on its handles fails; closing them still works.
    packets[0].Prepare(352, false);
    EXPECT_EQ(E_FAIL, g_pCapturePin->ReadData(&packets[0].header, &packets[0].overlapped));
    EXPECT_EQ(E_FAIL, g_pCapturePin->SetPinState(KSSTATE_STOP));
    ULONG count = 0;
    EXPECT_EQ(E_FAIL, g_pCaptureFilter->QueryPinValue(0, KSPROPERTY_PIN_CTYPES, &count, sizeof(count)));
    // It has left the system's list too.
    HDEVINFO set = Device().getClassDevs(&KSCATEGORY_CAPTURE, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    EXPECT_TRUE(Device().enumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 0, &data));
    EXPECT_FALSE(Device().enumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, 1, &data));
    Device().destroyDeviceInfoList(set);
}
