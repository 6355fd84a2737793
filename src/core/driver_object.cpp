#include "core/driver_object.h"

#include <cstdio>
#include <cstring>

#include "base/boundary.h"
#include "base/guids.h"
#include "base/module.h"
#include "core/notify_icon.h"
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

}  // namespace

CGrenlowDriver::CGrenlowDriver(IUnknown* outer, EventCreation events)
    : CUnknown(outer),
      errorMessage("Error"),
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

void CGrenlowDriver::EndStreamingThreads()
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
    if (count > 0)
        WaitForMultipleObjects(count, threads, TRUE, INFINITE);
    if (!renderIsSelf) {
        renderThread.Reset();
        renderThreadId = 0;
    }
    if (!captureIsSelf) {
        captureThread.Reset();
        captureThreadId = 0;
    }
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
    const DWORD self = GetCurrentThreadId();
    return (renderThread && renderThreadId == self) || (captureThread && captureThreadId == self);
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
    if (driver->m_deleteOnThread.load() == GetCurrentThreadId())
        delete driver;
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
    if (string != nullptr)
        std::memcpy(string, errorMessage.c_str(), errorMessage.size() + 1);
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

ASIOError CGrenlowDriver::getClockSources(ASIOClockSource*, long*) { return ASE_NotPresent; }

ASIOError CGrenlowDriver::setClockSource(long) { return ASE_NotPresent; }

ASIOError CGrenlowDriver::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) { return ASE_NotPresent; }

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
