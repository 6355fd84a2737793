#include "core/driver_object.h"

#include <cstdio>
#include <cstring>

#include "base/boundary.h"
#include "base/guids.h"
#include "base/module.h"
#include "core/notify_icon.h"
#include "diagnostics/log.h"
#include "settings/setting.h"

namespace {

HANDLE CommonEvent(CGrenlowDriver::EventCreation events, BOOL manualReset)
{
    return events == CGrenlowDriver::EventCreation::Common
               ? CreateEventW(nullptr, manualReset, FALSE, nullptr)
               : nullptr;
}

using CreateEventExFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

// Only waited on and set or reset: no wider access is asked for.
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

// The one clock source: the device's own.
constexpr char kInternalClockName[] = "Internal";

long AskHost(const ASIOCallbacks* host, long selector, long value)
{
    if (host == nullptr || host->asioMessage == nullptr)
        return 0;  // no message callback: the host takes nothing
    return host->asioMessage(selector, value, nullptr, nullptr);
}

}  // namespace

CGrenlowDriver::CGrenlowDriver(IUnknown* outer, EventCreation events)
    : CUnknown(outer),
      callbacks(nullptr),
      inputChannels(),
      outputChannels(),
      bufferSize(512),
      inputCount(0),
      outputCount(0),
      inputBuffers(),
      outputBuffers(),
      running(false),
      renderThreadId(0),
      captureThreadId(0),
      stopEvent(CommonEvent(events, TRUE)),
      bufferPosition(0),
      captureEvent(CommonEvent(events, FALSE)),
      renderEvent(CommonEvent(events, FALSE)),
      iconWindow(nullptr),
      iconData()
{
}

CGrenlowDriver::~CGrenlowDriver()
{
    RemoveNotifyIcon();
    // A host that releases without stop: the threads must not call it again.
    running = false;
    EndStreamingThreads();
    FreeBlocks(inputBuffers, inputCount);
    FreeBlocks(outputBuffers, outputCount);
    // The events close with their holders; CUnknown lowers the object count.
}

bool CGrenlowDriver::EndStreamingThreads()
{
    if (stopEvent)
        SetEvent(stopEvent.Get());
    const DWORD self = GetCurrentThreadId();
    const bool renderIsSelf = renderThread && renderThreadId == self;
    const bool captureIsSelf = captureThread && captureThreadId == self;
    HANDLE threads[2];
    DWORD count = 0;
    if (renderThread && !renderIsSelf)
        threads[count++] = renderThread.Get();
    if (captureThread && !captureIsSelf)
        threads[count++] = captureThread.Get();
    if (count > 0 &&
        WaitForMultipleObjects(count, threads, TRUE, kThreadEndWaitMs) == WAIT_TIMEOUT)
        return false;  // still running: its handle stays, and so does what it uses
    if (!renderIsSelf) {
        renderThread.Reset();
        renderThreadId = 0;
    }
    if (!captureIsSelf) {
        captureThread.Reset();
        captureThreadId = 0;
    }
    return true;
}

bool CGrenlowDriver::StreamingThreadLeft() const
{
    const DWORD self = GetCurrentThreadId();
    return (renderThread && renderThreadId != self) || (captureThread && captureThreadId != self);
}

void CGrenlowDriver::LogThreadLeft(const wchar_t* kept)
{
    LogLine(L"%s - a streaming thread did not end within %d ms: %s", LogPrefix(),
            static_cast<int>(kThreadEndWaitMs), kept);
}

CGrenlowDriver::HostCall::HostCall(CGrenlowDriver* driver) : m_driver(driver), m_held(true)
{
    if (driver->OnStreamingThread())
        m_held = driver->m_hostCalls.TryEnter();
    else
        driver->m_hostCalls.Enter();
}

CGrenlowDriver::HostCall::~HostCall()
{
    if (m_held)
        m_driver->m_hostCalls.Leave();
}

void CGrenlowDriver::RequestStop()
{
    EndCallsToHost();
    running = false;
    if (stopEvent)
        SetEvent(stopEvent.Get());
}

bool CGrenlowDriver::CreateEventsEx()
{
    HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
    if (kernel == nullptr)
        return false;
    const auto createEventEx = reinterpret_cast<CreateEventExFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "CreateEventExW")));
    if (createEventEx != nullptr) {
        captureEvent.Reset(createEventEx(nullptr, nullptr, 0, kEventAccess));
        renderEvent.Reset(createEventEx(nullptr, nullptr, 0, kEventAccess));
        stopEvent.Reset(createEventEx(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, kEventAccess));
    }
    FreeLibrary(kernel);
    if (captureEvent && renderEvent && stopEvent)
        return true;
    captureEvent.Reset();
    renderEvent.Reset();
    stopEvent.Reset();
    return false;
}

HANDLE CGrenlowDriver::CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id)
{
    return CreateThread(nullptr, 0, entry, this, CREATE_SUSPENDED, id);
}

void CGrenlowDriver::CopyDriverName(char* name)
{
    constexpr int kHostNameBytes = 32;
    if (name == nullptr)
        return;
    char converted[4096];
    const int bytes = WideCharToMultiByte(CP_ACP, 0, kDriverName, -1, converted,
                                          sizeof converted, nullptr, nullptr);
    if (bytes <= 0 || bytes > kHostNameBytes) {
        name[0] = '\0';
        return;
    }
    for (int i = 0; i < bytes; ++i)
        name[i] = converted[i];
}

bool CGrenlowDriver::OnStreamingThread() const
{
    // The ids alone: the handles may be closing on another thread.
    const DWORD self = GetCurrentThreadId();
    return renderThreadId == self || captureThreadId == self;
}

bool CGrenlowDriver::StartRenderThread(int priority)
{
    return StartStreamingThread(RenderThreadEntry, priority, renderThread, renderThreadId);
}

bool CGrenlowDriver::StartCaptureThread(int priority)
{
    return StartStreamingThread(CaptureThreadEntry, priority, captureThread, captureThreadId);
}

bool CGrenlowDriver::StartStreamingThread(LPTHREAD_START_ROUTINE entry, int priority,
                                          CHandle& thread, std::atomic<DWORD>& threadId)
{
    // Suspended until its handle and id are stored: the thread compares them
    // with its own when the host calls back into the driver.
    DWORD id = 0;
    HANDLE created = CreateStreamingThread(entry, &id);
    if (created == nullptr)
        return false;
    thread.Reset(created);
    threadId = id;
    ++m_liveThreads;
    if (priority != kKeepPriority)
        SetThreadPriority(created, priority);
    ResumeThread(created);
    return true;
}

DWORD WINAPI CGrenlowDriver::RenderThreadEntry(void* driver)
{
    return RunStreamingThread(static_cast<CGrenlowDriver*>(driver),
                              &CGrenlowDriver::RenderThreadBody);
}

DWORD WINAPI CGrenlowDriver::CaptureThreadEntry(void* driver)
{
    return RunStreamingThread(static_cast<CGrenlowDriver*>(driver),
                              &CGrenlowDriver::CaptureThreadBody);
}

DWORD CGrenlowDriver::RunStreamingThread(CGrenlowDriver* driver, void (CGrenlowDriver::*body)())
{
    // A reference on the module of this code, dropped by the thread's very
    // last call: after the object is gone the thread still runs a few
    // instructions of ours, and nothing may unload the DLL under them.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&CGrenlowDriver::RunStreamingThread), &module);
    if (module == GetModuleHandleW(nullptr)) {
        FreeLibrary(module);  // linked into a program: nothing to hold
        module = nullptr;
    }
    GuardedVoid([&] { (driver->*body)(); });
    // Read before this thread counts itself out: after that another thread
    // may delete the object.
    const bool releasedHere = driver->m_deleteOnThread.load() == GetCurrentThreadId();
    const bool last = --driver->m_liveThreads == 0;
    if (releasedHere) {
        // Released inside bufferSwitch. The other thread uses the object
        // too: it is kept when that one does not end, and that one deletes it.
        if (driver->EndStreamingThreads()) {
            if (driver->ClaimDeletion())
                delete driver;
        } else {
            driver->LogThreadLeft(L"the released object is kept");
            driver->m_abandoned = true;
        }
    } else if (last && driver->m_abandoned.load() && driver->ClaimDeletion()) {
        delete driver;  // released while this thread ran on: nothing uses it now
    }
    if (module != nullptr)
        FreeLibraryAndExitThread(module, 0);
    return 0;
}

void CGrenlowDriver::OnFinalRelease()
{
    if (OnStreamingThread()) {
        m_deleteOnThread = GetCurrentThreadId();
        stop();
        return;
    }
    bool ended = false;
    {
        // A host that releases without stop: the threads must not call it
        // again, and the object stays while one of them runs on.
        const HostCall call(this);
        EndCallsToHost();
        running = false;
        ended = EndStreamingThreads();
    }
    if (!ended) {
        // The last streaming thread to end deletes it.
        LogThreadLeft(L"the released object is kept");
        m_abandoned = true;
        return;
    }
    if (ClaimDeletion())
        delete this;
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::QueryInterface(REFIID iid, void** out)
{
    return Owner()->QueryInterface(iid, out);
}

ULONG STDMETHODCALLTYPE CGrenlowDriver::AddRef() { return Owner()->AddRef(); }

ULONG STDMETHODCALLTYPE CGrenlowDriver::Release() { return Owner()->Release(); }

HRESULT STDMETHODCALLTYPE CGrenlowDriver::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualIID(iid, CLSID_HolbrixASIO) || IsEqualIID(iid, IID_ISetting)) {
        if (out == nullptr)
            return E_POINTER;
        IUnknown* face = IsEqualIID(iid, CLSID_HolbrixASIO)
                             ? static_cast<IUnknown*>(static_cast<IASIO*>(this))
                             : static_cast<IUnknown*>(static_cast<ISetting*>(this));
        *out = face;
        face->AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::GetDefSampleSize(int* size)
{
    return SettingGetDefSampleSize(size);
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::SetDefSampleSize(int size)
{
    return SettingSetDefSampleSize(size);
}

long CGrenlowDriver::getDriverVersion()
{
    return Guarded(0L, [this] { return ReadDriverVersion(); });
}

long CGrenlowDriver::ReadDriverVersion()
{
    const std::wstring path = ModuleFileName(g_hModule, 4095);
    std::wstring text;
    if (path.empty() || !ReadFileVersionText(path.c_str(), text))
        return 0;
    int a = 0, b = 0, c = 0, d = 0;
    swscanf(text.c_str(), L"%d, %d, %d, %d", &a, &b, &c, &d);
    const uint32_t version = ((((static_cast<uint32_t>(a) << 8) | static_cast<uint32_t>(b)) << 8 |
                               static_cast<uint32_t>(c))
                              << 8) |
                             static_cast<uint32_t>(d);
    return static_cast<long>(version);
}

void CGrenlowDriver::getErrorMessage(char* string)
{
    if (string == nullptr)
        return;
    const CAutoLock lock(m_errorLock);
    std::memcpy(string, m_errorMessage, std::strlen(m_errorMessage) + 1);
}

void CGrenlowDriver::NoteFailure(const wchar_t* call, const FailureCause& why)
{
    if (!why.Known())
        return;
    LogLine(L"%s - %s failed: %s", LogPrefix(), call, why.text);
    // Plain ASCII for the host: the causes are, and nothing else may pass.
    char text[kFailureCauseChars];
    size_t i = 0;
    for (; i + 1 < kFailureCauseChars && why.text[i] != L'\0'; ++i)
        text[i] = why.text[i] >= 0x20 && why.text[i] < 0x7f ? static_cast<char>(why.text[i]) : '?';
    text[i] = '\0';
    const CAutoLock lock(m_errorLock);
    std::memcpy(m_errorMessage, text, i + 1);
}

ASIOError CGrenlowDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    if (numInputChannels != nullptr && numOutputChannels != nullptr) {
        *numInputChannels = kInputChannels;
        *numOutputChannels = kOutputChannels;
    }
    return ASE_OK;
}

ASIOError CGrenlowDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return sampleRate == kSampleRate ? ASE_OK : ASE_NoClock;
}

ASIOError CGrenlowDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (sampleRate == nullptr)
        return ASE_InvalidParameter;
    *sampleRate = kSampleRate;
    return ASE_OK;
}

ASIOError CGrenlowDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return canSampleRate(sampleRate);
}

ASIOError CGrenlowDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    // A host that offers no room gets an error and nothing written: the one
    // source written anyway would overrun its array, and a count written
    // beside an error would be read by hosts that ignore the answer.
    if (clocks == nullptr || numSources == nullptr || *numSources < 1)
        return ASE_InvalidParameter;
    ASIOClockSource& source = clocks[0];
    source.index = 0;
    source.associatedChannel = -1;
    source.associatedGroup = -1;
    source.isCurrentSource = ASIOTrue;
    std::memset(source.name, 0, sizeof source.name);
    std::memcpy(source.name, kInternalClockName, sizeof kInternalClockName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError CGrenlowDriver::setClockSource(long reference)
{
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

ASIOError CGrenlowDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (sPos == nullptr || tStamp == nullptr)
        return ASE_InvalidParameter;
    CHostClock::Reading last = {};
    if (!running.load(std::memory_order_acquire) || !m_hostClock.Read(last))
        return ASE_SPNotAdvancing;
    *sPos = CHostClock::Split<ASIOSamples>(last.samplePosition);
    *tStamp = CHostClock::Split<ASIOTimeStamp>(last.systemTimeNs);
    return ASE_OK;
}

void CGrenlowDriver::AskHostWhatItTakes()
{
    // A host that knows the selector may still answer no to the question itself.
    m_hostTakesTimeInfo = AskHost(callbacks, kAsioSelectorSupported, kAsioSupportsTimeInfo) != 0 &&
                          AskHost(callbacks, kAsioSupportsTimeInfo, 0) != 0;
    m_hostTakesResetRequest = AskHost(callbacks, kAsioSelectorSupported, kAsioResetRequest) != 0;
}

void CGrenlowDriver::TellHostLatenciesChanged()
{
    if (AskHost(callbacks, kAsioSelectorSupported, kAsioLatenciesChanged) != 0)
        AskHost(callbacks, kAsioLatenciesChanged, 0);
}

void CGrenlowDriver::SwitchToHost(long half)
{
    ASIOCallbacks* host = callbacks;
    const CHostClock::Reading now = m_hostClock.Advance(bufferSize);
    // Once a stop has begun the host may be freeing what it handed over.
    if (host == nullptr || m_callsToHostEnded.load(std::memory_order_acquire))
        return;
    if (host->bufferSwitchTimeInfo == nullptr ||
        !m_hostTakesTimeInfo.load(std::memory_order_relaxed)) {
        host->bufferSwitch(half, ASIOTrue);
        return;
    }
    m_time = ASIOTime{};
    AsioTimeInfo& info = m_time.timeInfo;
    info.speed = 1.0;
    info.systemTime = CHostClock::Split<ASIOTimeStamp>(now.systemTimeNs);
    info.samplePosition = CHostClock::Split<ASIOSamples>(now.samplePosition);
    info.sampleRate = kSampleRate;
    info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    host->bufferSwitchTimeInfo(&m_time, half, ASIOTrue);
}

void CGrenlowDriver::RequestHostReset(const wchar_t* why)
{
    // The first report of a run wins: the others say the same stream is lost.
    if (m_resetRequested.exchange(true, std::memory_order_acq_rel))
        return;
    ASIOCallbacks* host = callbacks;
    const bool takesIt = host != nullptr && host->asioMessage != nullptr &&
                         m_hostTakesResetRequest.load(std::memory_order_relaxed);
    // LogLine formats on its own stack and writes one line.
    LogLine(takesIt ? L"%s - stream lost: %s, reset requested"
                    : L"%s - stream lost: %s, the host takes no reset request",
            LogPrefix(), why != nullptr ? why : L"");
    if (takesIt)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

ASIOError CGrenlowDriver::future(long, void*) { return ASE_NotPresent; }

ASIOError CGrenlowDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (info == nullptr || info->channel < 0 || info->channel >= kInputChannels)
        return ASE_InvalidParameter;
    const bool isInput = info->isInput != ASIOFalse;
    const long* channels = isInput ? inputChannels : outputChannels;
    const long count = isInput ? inputCount : outputCount;
    info->isActive = ASIOFalse;
    for (long j = 0; j < count; ++j) {
        if (channels[j] == info->channel) {
            info->isActive = ASIOTrue;
            break;
        }
    }
    info->channelGroup = 0;
    info->type = ASIOSTInt16LSB;
    std::memset(info->name, 0, sizeof info->name);
    std::snprintf(info->name, sizeof info->name, "%s %ld", isInput ? "IN" : "OUT", info->channel);
    return ASE_OK;
}
