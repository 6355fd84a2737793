#include "test_backend.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "base/guids.h"
#include "diagnostics/log.h"
#include "settings/control_panel.h"

namespace {

CControlPanel g_testPanel;

const BackEndTraits kKsTestTraits = {L"KS", kKsBufferSizes, L"KS - numChannels = %d, bufferSize = %d",
                                     &g_testPanel, {THREAD_PRIORITY_TIME_CRITICAL, false}};
const BackEndTraits kWasapiTestTraits = {L"WASAPI", kWasapiBufferSizes,
                                         L"WASAPI - numChannels = %d, bufferSize = %d",
                                         &g_testPanel, {THREAD_PRIORITY_TIME_CRITICAL, false}};

bool IsKs(BackendForm form) { return form == BackendForm::KernelStreaming; }

constexpr size_t kPageBytes = 4096;

// A block whose last sample is the last byte before a no-access page.
int16_t* AllocateFenced(size_t samples)
{
    const size_t bytes = samples * sizeof(int16_t);
    const size_t dataPages = (bytes + kPageBytes - 1) / kPageBytes;
    BYTE* base = static_cast<BYTE*>(
        VirtualAlloc(nullptr, (dataPages + 1) * kPageBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr)
        return nullptr;
    DWORD old = 0;
    VirtualProtect(base + dataPages * kPageBytes, kPageBytes, PAGE_NOACCESS, &old);
    return reinterpret_cast<int16_t*>(base + dataPages * kPageBytes - bytes);
}

void FreeFenced(int16_t* block)
{
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(block, &info, sizeof info) != 0)
        VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

}  // namespace

std::atomic<int> CTestDriver::liveObjects{0};

CTestDriver::CTestDriver(BackendForm form, IUnknown* outer, EventCreation events)
    : CGrenlowDriver(outer, IsKs(form) ? kKsTestTraits : kWasapiTestTraits, events), m_form(form)
{
    ++liveObjects;
    AddNotifyIcon();
}

CTestDriver::~CTestDriver()
{
    // The thread runs this object's body, and the blocks are ours to free.
    StopRunning();
    EndStreamingThreads();
    FreeAllBlocks();
    --liveObjects;
}

void CTestDriver::ThrowIfAsked() const
{
    if (partsThrow)
        throw std::runtime_error("test back end");
}

ASIOBool CTestDriver::Init()
{
    ThrowIfAsked();
    return ready ? ASIOTrue : ASIOFalse;
}

ASIOError CTestDriver::Start()
{
    // Lighter than the back ends' start: no host-call lock, no ready check.
    ThrowIfAsked();
    if (OnStreamingThread())
        return ASE_InvalidMode;  // its own thread has not ended yet
    if (IsRunning())
        return ASE_OK;
    const KeepAlive hold(this);  // the host may release us inside the start-up calls
    FailureCause why;
    return StartStreams(hold, why);
}

ASIOError CTestDriver::StartStreams(const KeepAlive&, FailureCause&)
{
    EndStreamingThreads();  // one left by a stop from inside bufferSwitch
    ResetEvent(StopEvent());
    StartRunning();
    BeginStreaming();
    if (!IsRunning())
        return ASE_OK;  // stopped from inside the start-up calls
    m_capturedFrames = 0;
    if (!launchThreads)
        return ASE_OK;
    if (!LaunchStreamingThread(StreamSide::Render)) {
        StopRunning();
        return ASE_NotPresent;
    }
    if (holdStartAfterLaunch != nullptr)
        WaitForSingleObject(holdStartAfterLaunch, 10000);
    return ASE_OK;
}

ASIOError CTestDriver::Stop()
{
    // Lighter than the back ends' stop: no host-call lock, and the host may
    // still be called by a thread that is ending.
    ++stopCalls;
    ThrowIfAsked();
    LogLine(L"%s - Stop", LogPrefix());
    return StopStreams(StopRunning());
}

ASIOError CTestDriver::StopStreams(bool)
{
    EndStreamingThreads();
    return ASE_OK;
}

HANDLE CTestDriver::CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id)
{
    if (failThreadCreation) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CGrenlowDriver::CreateStreamingThread(entry, id);
}

int16_t CTestDriver::CapturedSample(long frame, long channel)
{
    return static_cast<int16_t>((frame * 4 + channel) & 0x7fff);
}

void CTestDriver::StreamLoop(StreamSide side)
{
    if (side != StreamSide::Render)
        return;  // only a render thread is started
    int16_t packet[kPacketFrames * kFrameChannels];
    int16_t captured[kPacketFrames * kFrameChannels];
    CHandle timer(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (tickMs > 0) {
        LARGE_INTEGER due;
        due.QuadPart = -10000LL * tickMs;
        SetWaitableTimer(timer.Get(), &due, static_cast<LONG>(tickMs), nullptr, nullptr, FALSE);
    }
    const HANDLE waits[2] = {StopEvent(), timer.Get()};
    // Unpaced, the stop event is looked at only every kUnpacedPollPackets: each
    // look is a Wine server round trip, which on a loaded two-core machine
    // paced the loop at milliseconds a packet.
    constexpr unsigned kUnpacedPollPackets = 64;
    for (unsigned packetCount = 0;; ++packetCount) {
        DWORD woken = WAIT_TIMEOUT;
        if (tickMs > 0)
            woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        else if (packetCount % kUnpacedPollPackets == 0 || !IsRunning())
            woken = WaitForSingleObject(StopEvent(), 0);
        if (woken == WAIT_OBJECT_0)
            return;
        if (!IsRunning())
            continue;
        std::memset(packet, 0, sizeof packet);
        for (long f = 0; f < kPacketFrames; ++f)
            for (long c = 0; c < kFrameChannels; ++c)
                captured[f * kFrameChannels + c] = CapturedSample(m_capturedFrames + f, c);
        m_capturedFrames += kPacketFrames;
        if (ExchangeFrames(packet, kPacketFrames, captured, kPacketFrames) == kPacketFrames)
            ++packetsFilled;
        if (loseStreamAfter >= 0 && packetsFilled >= loseStreamAfter)
            RequestHostReset(L"test device gone");
    }
}

StreamTiming CTestDriver::Timing() const
{
    ThrowIfAsked();
    StreamTiming timing;
    timing.captureLead = 441;
    return timing;
}

const wchar_t* CTestDriver::AudioPathText() const
{
    switch (m_form) {
    case BackendForm::KernelStreaming:
        return L"-KS";
    case BackendForm::WasapiShared:
        return L"-WASAPI(S)";
    default:
        return L"-WASAPI(E)";
    }
}

int16_t* CTestDriver::AllocateBlock(size_t samples)
{
    const int index = allocations++;
    if (index == failAllocationAt)
        return nullptr;
    if (allocationThrows || index == throwAllocationAt)
        throw std::bad_alloc();
    int16_t* block = fenceBlocks ? AllocateFenced(samples) : CGrenlowDriver::AllocateBlock(samples);
    if (ledger != nullptr && block != nullptr) {
        ledger->live.insert(block);
        ++ledger->handedOut;
    }
    return block;
}

void CTestDriver::FreeBlock(int16_t* block)
{
    if (block == nullptr)
        return;
    if (ledger != nullptr) {
        if (ledger->live.erase(block) == 0) {
            ++ledger->unknownFrees;
            return;  // not ours to free again
        }
        ++ledger->givenBack;
    }
    if (fenceBlocks)  // set before the first allocation
        FreeFenced(block);
    else
        CGrenlowDriver::FreeBlock(block);
}

IASIO* CreateTestDriver(BackendForm form)
{
    CTestDriver* driver = new CTestDriver(form);
    IASIO* face = nullptr;
    driver->NonDelegatingQueryInterface(CLSID_HolbrixASIO, reinterpret_cast<void**>(&face));
    return face;
}
