#include "core/driver_object.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/boundary.h"
#include "base/guids.h"
#include "base/module.h"
#include "core/notify_icon.h"
#include "settings/control_panel.h"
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

CGrenlowDriver::CGrenlowDriver(IUnknown* outer, const BackEndTraits& traits, EventCreation events)
    : CUnknown(outer), m_traits(traits)
{
    m_run.stopEvent.Reset(CommonEvent(events, TRUE));
    m_run.captureEvent.Reset(CommonEvent(events, FALSE));
    m_run.renderEvent.Reset(CommonEvent(events, FALSE));
}

CGrenlowDriver::~CGrenlowDriver()
{
    RemoveNotifyIcon();
    // A host that releases without stop: the threads must not call it again.
    StopRunning();
    EndStreamingThreads();
    // The blocks, the events and the thread handles go with their holders;
    // CUnknown lowers the object count.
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
    StopRunning();
    if (m_run.stopEvent)
        SetEvent(m_run.stopEvent.Get());
}

bool CGrenlowDriver::CreateEventsEx()
{
    HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
    if (kernel == nullptr)
        return false;
    const auto createEventEx = reinterpret_cast<CreateEventExFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "CreateEventExW")));
    if (createEventEx != nullptr) {
        m_run.captureEvent.Reset(createEventEx(nullptr, nullptr, 0, kEventAccess));
        m_run.renderEvent.Reset(createEventEx(nullptr, nullptr, 0, kEventAccess));
        m_run.stopEvent.Reset(createEventEx(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, kEventAccess));
    }
    FreeLibrary(kernel);
    if (m_run.captureEvent && m_run.renderEvent && m_run.stopEvent)
        return true;
    m_run.captureEvent.Reset();
    m_run.renderEvent.Reset();
    m_run.stopEvent.Reset();
    return false;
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
    return m_run.renderThreadId == self || m_run.captureThreadId == self || m_run.hostThreadId == self;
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
        StopRunning();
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

ULONG STDMETHODCALLTYPE CGrenlowDriver::Release()
{
    if (Owner() != reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)))
        return Owner()->Release();  // an aggregate's references are its own
    // A reference of our own for the look below: another thread's hold (a
    // start returning, a start made inside bufferSwitch) may go meanwhile.
    NonDelegatingAddRef();
    const ULONG withOurs = NonDelegatingRelease();
    // The host's last reference went while the driver's own calls still hold
    // the object (start's hold, while its render thread already calls the
    // host): from now on the host is not called, as after a last Release.
    if (withOurs > 1 && static_cast<long>(withOurs - 1) <= m_keepAlives.load())
        RequestStop();
    return NonDelegatingRelease();
}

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
    return AtBoundary(static_cast<HRESULT>(E_FAIL), [size] { return SettingGetDefSampleSize(size); });
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::SetDefSampleSize(int size)
{
    return AtBoundary(static_cast<HRESULT>(E_FAIL), [size] { return SettingSetDefSampleSize(size); });
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::GetKSPackets(int* packets)
{
    return AtBoundary(static_cast<HRESULT>(E_FAIL), [packets] { return SettingGetKSPackets(packets); });
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::SetKSPackets(int packets)
{
    return AtBoundary(static_cast<HRESULT>(E_FAIL), [packets] { return SettingSetKSPackets(packets); });
}

HRESULT STDMETHODCALLTYPE CGrenlowDriver::GetKSLatencies(int bufferSize, int packets, long* input,
                                                         long* output)
{
    if (input == nullptr || output == nullptr)
        return E_POINTER;
    if (bufferSize <= 0 || bufferSize > kMaxSampleSize || packets < kMinKSPackets || packets > kMaxKSPackets)
        return E_INVALIDARG;
    const StreamTiming timing = KsStreamTiming(packets);
    *input = timing.InputLatency(bufferSize);
    *output = timing.OutputLatency(bufferSize);
    return S_OK;
}

void CGrenlowDriver::NoteBoundaryFailure() noexcept
{
    // Called inside the handler: the exception being handled is rethrown
    // only to be told apart.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        SetLastError("out of memory");
    } catch (...) {
        SetLastError("an internal failure ended the call");
    }
}

ASIOBool CGrenlowDriver::init(void*)
{
    return AtBoundary(static_cast<ASIOBool>(ASIOFalse), [this] { return Init(); });
}

void CGrenlowDriver::getDriverName(char* name)
{
    AtBoundaryVoid([name] { CopyDriverName(name); });
}

ASIOError CGrenlowDriver::start()
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [this] { return Start(); });
}

ASIOError CGrenlowDriver::Start()
{
    // The host may release us inside the start-up calls: the reference goes
    // last, after the host calls are let go.
    const KeepAlive hold(this);
    const HostCall call(this);
    if (OnStreamingThread())
        return ASE_InvalidMode;  // from inside bufferSwitch: its own thread has not ended
    FailureCause why;
    if (!IsReadyForBuffers()) {
        SayWhy(&why, L"the device is not open (init did not find it)");
        NoteFailure(L"start", why);
        return ASE_NotPresent;
    }
    if (IsRunning())
        return ASE_OK;  // already streaming: the running streams go on untouched
    // Threads left by a stop from inside bufferSwitch end first; one that
    // does not (stuck in the host's bufferSwitch) keeps the run from starting.
    if (!EndStreamingThreads()) {
        LogThreadLeft(L"start refused");
        return ASE_NotPresent;
    }
    const ASIOError result = StartStreams(hold, why);
    if (result != ASE_OK)
        NoteFailure(L"start", why);
    return result;
}

ASIOError CGrenlowDriver::stop()
{
    return AtBoundary(static_cast<ASIOError>(ASE_OK), [this] { return Stop(); });
}

ASIOError CGrenlowDriver::Stop()
{
    LogLine(L"%s - Stop", LogPrefix());
    const HostCall call(this);
    if (!call.Held()) {
        // Inside a streaming bufferSwitch while another host call
        // runs (it may be waiting for this thread): end without waiting.
        RequestStop();
        return ASE_OK;
    }
    EndCallsToHost();
    return StopStreams(StopRunning());
}

ASIOError CGrenlowDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [&]() -> ASIOError {
        if (inputLatency == nullptr || outputLatency == nullptr)
            return ASE_InvalidParameter;
        const StreamTiming timing = Timing();
        *inputLatency = timing.InputLatency(BufferSize());
        *outputLatency = timing.OutputLatency(BufferSize());
        return ASE_OK;
    });
}

ASIOError CGrenlowDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                        long* granularity)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent),
                      [&] { return ReadBufferSizes(minSize, maxSize, preferredSize, granularity); });
}

ASIOError CGrenlowDriver::ReadBufferSizes(long* minSize, long* maxSize, long* preferredSize,
                                          long* granularity) const
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr ||
        granularity == nullptr)
        return ASE_InvalidParameter;
    const BufferSizeRange& sizes = m_traits.bufferSizes;
    const long stored = ReadSetting(kKeyDefSampleSize, static_cast<int>(sizes.preferred));
    *minSize = sizes.min;
    *maxSize = sizes.max;
    *preferredSize = sizes.Holds(stored) ? stored : sizes.preferred;
    *granularity = sizes.granularity;
    return ASE_OK;
}

ASIOError CGrenlowDriver::controlPanel()
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [this] {
        LogLine(L"%s - controlPanel", LogPrefix());
        return m_traits.controlPanel->Show(static_cast<ISetting*>(this));
    });
}

long CGrenlowDriver::getDriverVersion()
{
    return AtBoundary(0L, [this] { return ReadDriverVersion(); });
}

long CGrenlowDriver::ReadDriverVersion()
{
    const std::wstring path = ModuleFileName(g_hModule, kDriverPathChars);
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
    AtBoundaryVoid([&] {
        if (string == nullptr)
            return;
        const CAutoLock lock(m_errorLock);
        std::memcpy(string, m_lastError, std::strlen(m_lastError) + 1);
    });
}

void CGrenlowDriver::SetLastError(const char* text)
{
    // The host's buffer holds kErrorTextBytes: the text is cut to fit. A host
    // may ask from any thread while a call fails on another: under the lock.
    size_t length = 0;
    if (text != nullptr)
        while (length + 1 < kErrorTextBytes && text[length] != '\0')
            ++length;
    const CAutoLock lock(m_errorLock);
    if (length > 0)
        std::memcpy(m_lastError, text, length);
    m_lastError[length] = '\0';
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
    SetLastError(text);
}

void CGrenlowDriver::CloseEvents()
{
    m_run.stopEvent.Reset();
    m_run.captureEvent.Reset();
    m_run.renderEvent.Reset();
}

ASIOError CGrenlowDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [&]() -> ASIOError {
        if (numInputChannels != nullptr && numOutputChannels != nullptr) {
            *numInputChannels = kInputChannels;
            *numOutputChannels = kOutputChannels;
        }
        return ASE_OK;
    });
}

ASIOError CGrenlowDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NoClock), [&]() -> ASIOError {
        return sampleRate == kSampleRate ? ASE_OK : ASE_NoClock;
    });
}

ASIOError CGrenlowDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent), [&]() -> ASIOError {
        if (sampleRate == nullptr)
            return ASE_InvalidParameter;
        *sampleRate = kSampleRate;
        return ASE_OK;
    });
}

ASIOError CGrenlowDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NoClock), [&]() -> ASIOError {
        return canSampleRate(sampleRate);
    });
}

ASIOError CGrenlowDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    return AtBoundary(static_cast<ASIOError>(ASE_InvalidParameter), [&]() -> ASIOError {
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
    });
}

ASIOError CGrenlowDriver::setClockSource(long reference)
{
    return AtBoundary(static_cast<ASIOError>(ASE_InvalidParameter), [&]() -> ASIOError {
        return reference == 0 ? ASE_OK : ASE_InvalidParameter;
    });
}

ASIOError CGrenlowDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    return AtBoundary(static_cast<ASIOError>(ASE_SPNotAdvancing), [&]() -> ASIOError {
        if (sPos == nullptr || tStamp == nullptr)
            return ASE_InvalidParameter;
        CHostClock::Reading last = {};
        if (!IsRunning() || !m_hostClock.Read(last))
            return ASE_SPNotAdvancing;
        *sPos = CHostClock::Split<ASIOSamples>(last.samplePosition);
        *tStamp = CHostClock::Split<ASIOTimeStamp>(last.systemTimeNs);
        return ASE_OK;
    });
}

void CGrenlowDriver::AskHostWhatItTakes()
{
    // A host that knows the selector may still answer no to the question itself.
    m_hostTakesTimeInfo = AskHost(m_prepared.callbacks, kAsioSelectorSupported, kAsioSupportsTimeInfo) != 0 &&
                          AskHost(m_prepared.callbacks, kAsioSupportsTimeInfo, 0) != 0;
    m_hostTakesResetRequest = AskHost(m_prepared.callbacks, kAsioSelectorSupported, kAsioResetRequest) != 0;
}

void CGrenlowDriver::TellHostLatenciesChanged()
{
    if (AskHost(m_prepared.callbacks, kAsioSelectorSupported, kAsioLatenciesChanged) != 0)
        AskHost(m_prepared.callbacks, kAsioLatenciesChanged, 0);
}

void CGrenlowDriver::RequestHostReset(const wchar_t* why)
{
    // The first report of a run wins: the others say the same stream is lost.
    if (m_resetRequested.exchange(true, std::memory_order_acq_rel))
        return;
    ASIOCallbacks* host = m_prepared.callbacks;
    const bool takesIt = host != nullptr && host->asioMessage != nullptr &&
                         m_hostTakesResetRequest.load(std::memory_order_relaxed);
    // LogLine formats on its own stack and writes one line.
    LogLine(takesIt ? L"%s - stream lost: %s, reset requested"
                    : L"%s - stream lost: %s, the host takes no reset request",
            LogPrefix(), why != nullptr ? why : L"");
    if (takesIt)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

ASIOError CGrenlowDriver::future(long, void*)
{
    return AtBoundary(static_cast<ASIOError>(ASE_NotPresent),
                      []() -> ASIOError { return ASE_NotPresent; });
}

ASIOError CGrenlowDriver::getChannelInfo(ASIOChannelInfo* info)
{
    return AtBoundary(static_cast<ASIOError>(ASE_InvalidParameter), [&]() -> ASIOError {
        if (info == nullptr || info->channel < 0 || info->channel >= kInputChannels)
            return ASE_InvalidParameter;
        const bool isInput = info->isInput != ASIOFalse;
        const SampleBlocks& blocks = isInput ? m_prepared.inputs : m_prepared.outputs;
        info->isActive = ASIOFalse;
        for (long j = 0; j < blocks.Count(); ++j) {
            if (blocks.Channel(j) == info->channel) {
                info->isActive = ASIOTrue;
                break;
            }
        }
        info->channelGroup = 0;
        info->type = ASIOSTInt16LSB;
        std::memset(info->name, 0, sizeof info->name);
        std::snprintf(info->name, sizeof info->name, "%s %ld", isInput ? "IN" : "OUT", info->channel);
        return ASE_OK;
    });
}
static_assert(kFailureCauseChars <= CGrenlowDriver::kErrorTextBytes, "a cause fits the host's buffer whole");
