// A host that misuses the driver: sequences of IASIO calls in every order up
// to four calls, and a seeded random sample of longer ones, with calls made
// from inside bufferSwitch (the two that start makes on the host's thread,
// and the render thread's), from a second thread, from a thread that never
// joined COM, and twice at once. The driver is made by the class factory, as
// for a host, on the simulated device: Kernel Streaming, WASAPI shared and
// WASAPI exclusive.
//
// Each batch of sequences runs in a child process of this program, so that a
// crash ends only its batch; a sequence that makes no progress for a while is
// a hang, and its child is ended. Every sequence is judged by:
//   - no crash, no hang;
//   - each answer what the ASIO state (a small model below) allows;
//   - no bufferSwitch once stop, disposeBuffers, createBuffers or Release
//     has returned, until the next start;
//   - no thread and no handle of the driver left once the object is released.
//
//   misuse_explorer.exe [--exhaustive N] [--random COUNT] [--seed S]
//                       [--backend ks|shared|exclusive|wine] [--no-control-panel]
//                       [--steps call:where,... [--repeat N]]
// runs every sequence of up to N calls (default 4) and COUNT random ones
// (default 2000) of 5 or 6 calls, for each back end (or the one given), and
// prints "misuse explorer: S sequences, C crashes, H hangs, F inconsistent
// codes, A callbacks after stop, T threads or handles left after Release"
// with the failing sequences. Exit code 1 on any failure. --steps runs one
// sequence instead (indices of the Call and Where lists below), N times.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/call_threads.h"
#include "host/factory_driver.h"
#include "host/process_counts.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

// --- what a sequence is made of ------------------------------------------------

enum Call : int {
    Init,
    CreateValid,
    CreateNoChannels,
    CreateTooMany,
    CreateDuplicate,
    CreateSize0,
    CreateSize1,
    CreateSize127,
    CreateSize100000,
    CreateNullCallbacks,
    CreateMissingChannel,
    Start,
    Stop,
    DisposeBuffers,
    GetLatencies,
    GetBufferSize,
    GetChannels,
    GetSamplePosition,
    CanRateNaN,
    CanRate0,
    CanRateMinus1,
    CanRateInf,
    CanRate44100,
    CanRate48000,
    SetRateNaN,
    SetRate0,
    SetRateMinus1,
    SetRateInf,
    SetRate44100,
    SetRate48000,
    OutputReady,
    FutureEnableTimeCode,
    FutureSetInputMonitor,
    FutureCanInputMonitor,
    FutureUnknown,
    ControlPanel,
    Release,
    kCallCount
};

const char* const kCallNames[kCallCount] = {
    "init", "createBuffers(valid)", "createBuffers(0 channels)", "createBuffers(17 inputs)",
    "createBuffers(duplicate channels)", "createBuffers(size 0)", "createBuffers(size 1)",
    "createBuffers(size 127)", "createBuffers(size 100000)", "createBuffers(null callbacks)",
    "createBuffers(channel 4)", "start", "stop", "disposeBuffers", "getLatencies",
    "getBufferSize", "getChannels", "getSamplePosition", "canSampleRate(NaN)",
    "canSampleRate(0)", "canSampleRate(-1)", "canSampleRate(inf)", "canSampleRate(44100)",
    "canSampleRate(48000)", "setSampleRate(NaN)", "setSampleRate(0)", "setSampleRate(-1)",
    "setSampleRate(inf)", "setSampleRate(44100)", "setSampleRate(48000)", "outputReady",
    "future(enable time code)", "future(set input monitor)", "future(can input monitor)",
    "future(0x7fff)", "controlPanel (closed from another thread)", "Release"};

// Where a call is made.
enum Where : int {
    OnHost,         // the host's thread (a single-threaded apartment)
    InStartSwitch,  // start, with the call inside the first bufferSwitch that start makes
    InRenderSwitch, // inside a bufferSwitch of the render thread (only while streaming)
    OnSecondThread, // a thread of the multithreaded apartment
    OnNoComThread,  // a thread that never joined COM
    Twice,          // from two threads at once
    kWhereCount
};

const char* const kWhereNames[kWhereCount] = {"", " inside start's first bufferSwitch",
                                              " inside the render thread's bufferSwitch",
                                              " from a second thread",
                                              " from a thread that never joined COM",
                                              " from two threads at once"};

struct Step {
    Call call;
    Where where;
};

std::string Describe(const std::vector<Step>& steps)
{
    std::string text;
    for (const Step& s : steps) {
        if (!text.empty())
            text += "; ";
        if (s.where == InStartSwitch)
            text += std::string("start with ") + kCallNames[s.call] + kWhereNames[s.where];
        else
            text += std::string(kCallNames[s.call]) + kWhereNames[s.where];
    }
    return text;
}

// The exhaustive alphabet: the calls that move the state, and the misuses
// that found faults, in the places that matter.
const Step kExhaustiveSteps[] = {
    {Init, OnHost},
    {CreateValid, OnHost},
    {CreateMissingChannel, OnHost},
    {CreateNullCallbacks, OnHost},
    {Start, OnHost},
    {Stop, OnHost},
    {DisposeBuffers, OnHost},
    {Release, OnHost},
    {DisposeBuffers, InStartSwitch},
    {Stop, InStartSwitch},
    {CreateValid, InStartSwitch},
    {Stop, InRenderSwitch},
    {Release, InRenderSwitch},
    {Start, InRenderSwitch},
    {Start, Twice},
};
constexpr int kExhaustiveAlphabet = sizeof kExhaustiveSteps / sizeof kExhaustiveSteps[0];

// Sequence `index` among all those of 1..maxLength steps of the alphabet.
std::vector<Step> ExhaustiveSequence(uint64_t index, int maxLength)
{
    uint64_t first = 0, count = kExhaustiveAlphabet;
    for (int length = 1; length <= maxLength; ++length, count *= kExhaustiveAlphabet) {
        if (index < first + count) {
            uint64_t n = index - first;
            std::vector<Step> steps(length);
            for (int k = length - 1; k >= 0; --k) {
                steps[k] = kExhaustiveSteps[n % kExhaustiveAlphabet];
                n /= kExhaustiveAlphabet;
            }
            return steps;
        }
        first += count;
    }
    return {};
}

uint64_t ExhaustiveCount(int maxLength)
{
    uint64_t total = 0, count = 1;
    for (int length = 1; length <= maxLength; ++length) {
        count *= kExhaustiveAlphabet;
        total += count;
    }
    return total;
}

// A random sequence of 5 or 6 steps: init and createBuffers come more often
// than chance would bring them, so that most sequences reach streaming.
std::vector<Step> RandomSequence(uint32_t seed, uint64_t index, bool withPanel)
{
    std::mt19937 random(seed * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1u);
    const int length = 5 + static_cast<int>(random() % 2);
    std::vector<Step> steps;
    for (int k = 0; k < length; ++k) {
        Step s{static_cast<Call>(random() % kCallCount), static_cast<Where>(random() % kWhereCount)};
        const uint32_t bias = random() % 8;
        if (k == 0 && bias < 5)
            s = {Init, OnHost};
        else if (k == 1 && bias < 5)
            s.call = bias < 3 ? CreateValid : CreateNoChannels;
        else if (k == 2 && bias < 4)
            s = {Start, OnHost};
        // The dialog is closed from another thread: it is made on the host's thread only.
        if (s.call == ControlPanel && s.where != OnSecondThread && s.where != OnNoComThread)
            s.where = OnHost;
        if (s.call == ControlPanel && !withPanel)
            s.call = GetLatencies;
        steps.push_back(s);
    }
    return steps;
}

// --- the back ends -------------------------------------------------------------

// Wine: the shipped DLL, registered and created with CoCreateInstance, on
// Wine's own WASAPI in shared mode (run_misuse_wine.sh sets up the audio
// files and the stand-in dsound.dll beside this program).
enum class Backend { Ks, Shared, Exclusive, Wine };
const char* BackendName(Backend b)
{
    return b == Backend::Ks       ? "ks"
           : b == Backend::Shared ? "shared"
           : b == Backend::Wine   ? "wine"
                                  : "exclusive";
}
bool ParseBackend(const char* text, Backend& b)
{
    for (Backend c : {Backend::Ks, Backend::Shared, Backend::Exclusive, Backend::Wine})
        if (std::strcmp(text, BackendName(c)) == 0) {
            b = c;
            return true;
        }
    return false;
}

// --- the host ------------------------------------------------------------------

constexpr long kBufferSize = 256;

struct Outcome {
    int inconsistent = 0;
    int afterStop = 0;
    bool threadLeft = false;  // or a handle
    std::string detail;
};

class Explorer;
Explorer* g_explorer = nullptr;

// The second controlPanel call, from another thread, once the dialog shows.
struct CloserContext {
    IASIO* driver;
    std::atomic<bool>* stop;  // the first call returned
    ASIOError* answer;
};
DWORD WINAPI CloseDialogWhenShown(void* p)
{
    CloserContext& c = *static_cast<CloserContext*>(p);
    while (!c.stop->load()) {
        if (FindWindowW(nullptr, L"Setting") != nullptr) {
            *c.answer = c.driver->controlPanel();
            return 0;
        }
        Sleep(10);
    }
    return 0;
}

class Explorer {
public:
    Explorer(Backend backend) : m_backend(backend)
    {
        m_callbacks.bufferSwitch = OnBufferSwitch;
        m_callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
        m_callbacks.asioMessage = [](long, long, void*, double*) -> long { return 0; };
        m_callbacks.bufferSwitchTimeInfo = nullptr;
        m_hostThread = GetCurrentThreadId();
        m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_explorer = this;
    }
    ~Explorer()
    {
        g_explorer = nullptr;
        CloseHandle(m_done);
    }

    Outcome Run(const std::vector<Step>& steps);

private:
    // The state a well-behaved driver is in, as the host drove it.
    struct Model {
        bool ready = false;    // init answered ASIOTrue
        bool buffers = false;  // createBuffers answered ASE_OK, nothing disposed since
        bool running = false;  // start answered ASE_OK, nothing stopped since
    };

    static void OnBufferSwitch(long index, ASIOBool directProcess);
    void Switched();
    void Check(const Step& step, const char* part, long got, std::initializer_list<long> allowed);
    // Makes the call on this thread, checks its answer against the model
    // before the call (or, for two at once, either model), and applies its
    // effect to `after`.
    long Make(Call call, const Model& before, Model& after, bool inSwitch, bool& released);
    void MakeStep(const Step& step);
    void Quiet() { m_quiet.store(true); }

    Backend m_backend;
    IASIO* m_driver = nullptr;
    ASIOCallbacks m_callbacks;
    ASIOBufferInfo m_infos[17] = {};
    DWORD m_hostThread = 0;
    Model m_model;
    bool m_released = false;
    std::atomic<int> m_hostReferences{0};
    Outcome m_outcome;

    // Set while no bufferSwitch may come.
    std::atomic<bool> m_quiet{true};
    std::atomic<int> m_switches{0};
    // A call armed for a bufferSwitch: on the host's thread (inside start) or
    // on another (the render thread).
    std::atomic<bool> m_armed{false};
    bool m_armedOnHost = false;
    Call m_armedCall = Init;
    long m_armedAnswer = 0;
    bool m_armedReleased = false;
    Model m_armedBefore, m_armedAfter;
    HANDLE m_done;
};

void Explorer::OnBufferSwitch(long, ASIOBool)
{
    if (g_explorer != nullptr)
        g_explorer->Switched();
}

void Explorer::Switched()
{
    m_switches.fetch_add(1);
    if (m_quiet.load())
        m_outcome.afterStop += 1;
    if (!m_armed.load())
        return;
    const bool onHost = GetCurrentThreadId() == m_hostThread;
    if (onHost != m_armedOnHost)
        return;
    bool expected = true;
    if (!m_armed.compare_exchange_strong(expected, false))
        return;
    m_armedAnswer = Make(m_armedCall, m_armedBefore, m_armedAfter, true, m_armedReleased);
    SetEvent(m_done);
}

void Explorer::Check(const Step& step, const char* part, long got,
                     std::initializer_list<long> allowed)
{
    for (long a : allowed)
        if (a == got)
            return;
    ++m_outcome.inconsistent;
    char line[256];
    std::snprintf(line, sizeof line, "%s%s answered %ld (expected", kCallNames[step.call],
                  part, got);
    std::string text = line;
    for (long a : allowed)
        text += " " + std::to_string(a);
    m_outcome.detail += text + "); ";
}

long Explorer::Make(Call call, const Model& before, Model& after, bool inSwitch, bool& released)
{
    IASIO* d = m_driver;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto create = [&](long channels, long size, bool nullCallbacks, long channelBase,
                      bool duplicate) {
        for (long i = 0; i < channels; ++i) {
            m_infos[i].isInput = duplicate ? (i % 2 == 0 ? ASIOTrue : ASIOFalse)
                                           : (i < channels / 2 ? ASIOTrue : ASIOFalse);
            m_infos[i].channelNum = duplicate ? 1 : (channelBase + i) % 4;
            m_infos[i].buffers[0] = m_infos[i].buffers[1] = nullptr;
        }
        return d->createBuffers(channels > 0 ? m_infos : nullptr, channels, size,
                                nullCallbacks ? nullptr : &m_callbacks);
    };
    long answer = 0;
    switch (call) {
    case Init:
        answer = d->init(nullptr);
        after.ready = after.ready || answer == ASIOTrue;
        break;
    case CreateValid:
    case CreateNoChannels:
    case CreateDuplicate:
    case CreateSize100000:
        answer = call == CreateValid        ? create(8, kBufferSize, false, 0, false)
                 : call == CreateNoChannels ? create(0, kBufferSize, false, 0, false)
                 : call == CreateDuplicate  ? create(4, kBufferSize, false, 0, true)
                                            : create(2, 100000, false, 0, false);
        if (answer == ASE_OK) {
            after.buffers = true;
            after.running = false;
            Quiet();
        }
        break;
    case CreateTooMany: {
        for (long i = 0; i < 17; ++i)
            m_infos[i] = ASIOBufferInfo{ASIOTrue, i % 4, {nullptr, nullptr}};
        answer = d->createBuffers(m_infos, 17, kBufferSize, &m_callbacks);
        if (before.ready) {
            after.buffers = false;
            after.running = false;
            Quiet();
        }
        break;
    }
    case CreateMissingChannel:
        // Outputs 2, 3 and 4: the last one does not exist.
        for (long i = 0; i < 3; ++i)
            m_infos[i] = ASIOBufferInfo{ASIOFalse, 2 + i, {nullptr, nullptr}};
        answer = d->createBuffers(m_infos, 3, kBufferSize, &m_callbacks);
        if (before.ready) {
            after.buffers = false;
            after.running = false;
            Quiet();
        }
        break;
    case CreateSize0:
    case CreateSize1:
    case CreateSize127:
        answer = create(2, call == CreateSize0 ? 0 : call == CreateSize1 ? 1 : 127, false, 0,
                        false);
        break;
    case CreateNullCallbacks:
        answer = create(2, kBufferSize, true, 0, false);
        break;
    case Start:
        if (!inSwitch)
            m_quiet.store(false);
        answer = d->start();
        if (answer == ASE_OK)
            after.running = true;
        else if (!inSwitch && !before.running)
            Quiet();
        break;
    case Stop:
        answer = d->stop();
        after.running = false;
        Quiet();
        break;
    case DisposeBuffers:
        answer = d->disposeBuffers();
        after.buffers = false;
        after.running = false;
        Quiet();
        break;
    case GetLatencies: {
        long in = 0, out = 0;
        answer = d->getLatencies(&in, &out);
        break;
    }
    case GetBufferSize: {
        long a = 0, b = 0, c = 0, g = 0;
        answer = d->getBufferSize(&a, &b, &c, &g);
        break;
    }
    case GetChannels: {
        long in = 0, out = 0;
        answer = d->getChannels(&in, &out);
        break;
    }
    case GetSamplePosition: {
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        answer = d->getSamplePosition(&position, &stamp);
        break;
    }
    case CanRateNaN: answer = d->canSampleRate(nan); break;
    case CanRate0: answer = d->canSampleRate(0); break;
    case CanRateMinus1: answer = d->canSampleRate(-1); break;
    case CanRateInf: answer = d->canSampleRate(inf); break;
    case CanRate44100: answer = d->canSampleRate(44100); break;
    case CanRate48000: answer = d->canSampleRate(48000); break;
    case SetRateNaN: answer = d->setSampleRate(nan); break;
    case SetRate0: answer = d->setSampleRate(0); break;
    case SetRateMinus1: answer = d->setSampleRate(-1); break;
    case SetRateInf: answer = d->setSampleRate(inf); break;
    case SetRate44100: answer = d->setSampleRate(44100); break;
    case SetRate48000: answer = d->setSampleRate(48000); break;
    case OutputReady: answer = d->outputReady(); break;
    case FutureEnableTimeCode: answer = d->future(1, nullptr); break;
    case FutureSetInputMonitor: answer = d->future(3, nullptr); break;
    case FutureCanInputMonitor: answer = d->future(0x23111961, nullptr); break;
    case FutureUnknown: answer = d->future(0x7fff, nullptr); break;
    case ControlPanel: {
        // Closed by a second call from another thread once the dialog shows.
        std::atomic<bool> returned{false};
        ASIOError closing = ASE_OK;
        CloserContext context{d, &returned, &closing};
        HANDLE closer = CreateThread(nullptr, 0, CloseDialogWhenShown, &context, 0, nullptr);
        answer = d->controlPanel();
        returned = true;
        if (closer != nullptr) {
            WaitForSingleObject(closer, INFINITE);
            CloseHandle(closer);
        }
        if (closing != ASE_OK)
            answer = closing;
        break;
    }
    case Release:
        // The host's last reference: from its return on, no callback may come.
        released = m_hostReferences.fetch_sub(1) == 1;
        d->Release();
        if (released)
            Quiet();
        break;
    case kCallCount:
        break;
    }
    return answer;
}

void Explorer::MakeStep(const Step& step)
{
    const Model before = m_model;
    Model after = before;
    long answer = 0, second = 0;
    bool released = false, secondReleased = false;
    const char* part = "";
    switch (step.where) {
    case OnHost:
        answer = Make(step.call, before, after, false, released);
        break;
    case OnSecondThread:
    case OnNoComThread:
        hostcall::OnThread(step.where == OnNoComThread ? hostcall::Apartment::None
                                                       : hostcall::Apartment::Multithreaded,
                           [&] { answer = Make(step.call, before, after, false, released); });
        break;
    case Twice: {
        Model other = before;
        if (step.call == Release) {
            m_driver->AddRef();  // one reference for each of the two
            ++m_hostReferences;
        }
        hostcall::AtOnce([&] { answer = Make(step.call, before, after, false, released); },
                         [&] { second = Make(step.call, before, other, false, secondReleased); });
        after.ready = after.ready || other.ready;
        break;
    }
    case InStartSwitch:
    case InRenderSwitch: {
        const bool onHost = step.where == InStartSwitch;
        if (!onHost && !(before.running && before.buffers)) {
            return;  // not streaming: nothing to call back
        }
        m_armedCall = step.call;
        m_armedOnHost = onHost;
        m_armedBefore = before;
        m_armedAfter = before;
        m_armedReleased = false;
        ResetEvent(m_done);
        m_armed.store(true);
        if (onHost) {
            Model started = before;
            bool unused = false;
            const long startAnswer = Make(Start, before, started, false, unused);
            Check(Step{Start, OnHost}, " (around the call)", startAnswer,
                  {before.ready ? ASE_OK : ASE_NotPresent});
            const bool fired = !m_armed.exchange(false);
            if (fired) {
                after = m_armedAfter;
                answer = m_armedAnswer;
                released = m_armedReleased;
                part = " (inside start)";
            } else {
                after = started;
                // A start while streaming goes on as it was, with no calls of its own.
                if (before.ready && before.buffers && !before.running)
                    Check(step, " (start made no bufferSwitch)", 1, {0});
                m_model = after;
                return;
            }
            // What start leaves when the call inside did not stop it.
            if (step.call != Stop && step.call != DisposeBuffers && step.call != CreateValid &&
                step.call != CreateMissingChannel && step.call != CreateTooMany &&
                step.call != CreateNoChannels && step.call != CreateDuplicate &&
                step.call != CreateSize100000)
                after.running = true;
        } else {
            if (WaitForSingleObject(m_done, 5000) != WAIT_OBJECT_0) {
                m_armed.store(false);
                Check(step, " (no bufferSwitch came while streaming)", 1, {0});
                return;
            }
            after = m_armedAfter;
            answer = m_armedAnswer;
            released = m_armedReleased;
            part = " (inside bufferSwitch)";
        }
        break;
    }
    case kWhereCount:
        break;
    }

    // What the call may answer, in the state the host drove the driver to.
    const bool inside = step.where == InStartSwitch || step.where == InRenderSwitch;
    const bool onRender = step.where == InRenderSwitch;
    const Model& m = before;
    std::vector<long> allowed;
    const long notReady = ASE_InvalidMode;
    switch (step.call) {
    case Init: allowed = {ASIOTrue}; break;
    case CreateValid:
    case CreateNoChannels:
    case CreateDuplicate:
    case CreateSize100000: allowed = {m.ready ? ASE_OK : notReady}; break;
    case CreateTooMany:
    case CreateMissingChannel:
    case CreateSize0:
    case CreateSize1:
    case CreateSize127:
    case CreateNullCallbacks: allowed = {m.ready ? ASE_InvalidParameter : notReady}; break;
    case Start:
        if (onRender)
            allowed = {ASE_InvalidMode};
        else if (inside)
            allowed = {ASE_OK, ASE_InvalidMode};
        else
            allowed = {m.ready ? ASE_OK : ASE_NotPresent};
        break;
    case Stop:
    case DisposeBuffers:
    case GetLatencies:
    case GetBufferSize:
    case GetChannels:
    case OutputReady:
    case CanRate44100:
    case SetRate44100: allowed = {ASE_OK}; break;
    case GetSamplePosition:
        // Inside start's own first bufferSwitch the run has begun: the half
        // being handed over has a position and a time.
        allowed = m.running || step.where == InStartSwitch
                      ? std::vector<long>{ASE_OK, ASE_SPNotAdvancing}
                      : std::vector<long>{ASE_SPNotAdvancing};
        break;
    case CanRateNaN:
    case CanRate0:
    case CanRateMinus1:
    case CanRateInf:
    case CanRate48000:
    case SetRateNaN:
    case SetRate0:
    case SetRateMinus1:
    case SetRateInf:
    case SetRate48000: allowed = {ASE_NoClock}; break;
    case FutureEnableTimeCode:
    case FutureSetInputMonitor:
    case FutureCanInputMonitor:
    case FutureUnknown: allowed = {ASE_NotPresent}; break;
    case ControlPanel: allowed = {ASE_OK}; break;
    case Release:
    case kCallCount: break;
    }
    if (step.call != Release) {
        bool ok = false;
        for (long a : allowed)
            ok = ok || a == answer;
        if (!ok) {
            ++m_outcome.inconsistent;
            std::string text = std::string(kCallNames[step.call]) + kWhereNames[step.where] + part +
                               " answered " + std::to_string(answer) + " (expected";
            for (long a : allowed)
                text += " " + std::to_string(a);
            m_outcome.detail += text + "); ";
        }
        if (step.where == Twice) {
            ok = false;
            for (long a : allowed)
                ok = ok || a == second;
            // The second of two at once may see the first one's state.
            if (!ok && step.call == Start && second == ASE_OK)
                ok = true;
            if (!ok) {
                ++m_outcome.inconsistent;
                m_outcome.detail += std::string(kCallNames[step.call]) + " (second of two) answered " +
                                    std::to_string(second) + "; ";
            }
        }
    }
    if (released || secondReleased)
        m_released = true;
    m_model = after;
}

Outcome Explorer::Run(const std::vector<Step>& steps)
{
    m_outcome = Outcome{};
    m_model = Model{};
    m_released = false;
    m_quiet.store(true);
    m_switches = 0;
    const size_t threadsBefore = hostcount::Threads();
    const size_t handlesBefore = hostcount::Handles();
    const std::vector<HANDLE> ownBefore = hostcount::OwnHandles();
    if (m_backend == Backend::Wine) {
        void* made = nullptr;
        m_driver = SUCCEEDED(CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER,
                                              CLSID_HolbrixASIO, &made))
                       ? static_cast<IASIO*>(made)
                       : nullptr;
    } else {
        m_driver = CreateThroughFactory();
    }
    m_hostReferences = 1;
    if (m_driver == nullptr) {
        m_outcome.inconsistent = 1;
        m_outcome.detail = "the factory made no driver";
        return m_outcome;
    }
    for (const Step& step : steps) {
        if (m_released || m_driver == nullptr)
            break;
        MakeStep(step);
    }
    if (!m_released && m_driver != nullptr) {
        m_driver->Release();
        m_quiet.store(true);
    }
    m_driver = nullptr;
    // Wine's own audio stack keeps threads and handles of its own across
    // objects (per endpoint, made at a first use): only on the simulator are
    // the process's counts the driver's.
    if (m_backend == Backend::Wine)
        return m_outcome;
    // A thread of the driver that outlives the object (it may still be on its
    // way out: a while is given) is left behind.
    if (!testenv::WaitUntil([&] { return hostcount::Threads() <= threadsBefore; }, 5000)) {
        m_outcome.threadLeft = true;
        m_outcome.detail += "a thread left after Release (" + std::to_string(hostcount::Threads()) +
                            " threads, " + std::to_string(threadsBefore) + " before); ";
    }
    // Late callbacks of a thread left behind are counted until here.
    if (m_backend == Backend::Ks)
        ReleaseKsDevice();
    // The handles of threads on their way out close a little later.
    if (!testenv::WaitUntil([&] { return hostcount::Handles() <= handlesBefore; }, 5000)) {
        m_outcome.threadLeft = true;
        m_outcome.detail += "handles left after Release (" + std::to_string(hostcount::Handles()) +
                            ", " + std::to_string(handlesBefore) + " before:";
        // Kind and value: the value tells a handle made mid-run from a reused one.
        for (HANDLE h : hostcount::OwnHandles()) {
            if (std::find(ownBefore.begin(), ownBefore.end(), h) != ownBefore.end())
                continue;
            char value[32];
            std::snprintf(value, sizeof value, " %#llx",
                          static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(h)));
            m_outcome.detail += " " + hostcount::HandleKind(h) + value;
        }
        m_outcome.detail += "); ";
    }
    return m_outcome;
}

// --- the child: one batch --------------------------------------------------------

struct Batch {
    Backend backend;
    bool random;
    uint32_t seed;
    int maxLength;
    uint64_t first, last;  // [first, last)
    bool withPanel;
    std::string steps;  // one given sequence, as "call:where,..." indices (--steps)
};

// "call:where,call:where,...", each an index into kCallNames and kWhereNames.
std::vector<Step> ParseSteps(const std::string& text)
{
    std::vector<Step> steps;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const long call = std::strtol(p, &end, 10);
        long where = 0;
        if (*end == ':')
            where = std::strtol(end + 1, &end, 10);
        if (end == p || call < 0 || call >= kCallCount || where < 0 || where >= kWhereCount)
            return {};
        steps.push_back({static_cast<Call>(call), static_cast<Where>(where)});
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0')
            return {};
    }
    return steps;
}

std::vector<Step> SequenceOf(const Batch& b, uint64_t index)
{
    if (!b.steps.empty())
        return ParseSteps(b.steps);
    return b.random ? RandomSequence(b.seed, index, b.withPanel)
                    : ExhaustiveSequence(index, b.maxLength);
}

void WriteLine(HANDLE file, const std::string& text)
{
    DWORD written = 0;
    const std::string line = text + "\n";
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int RunChild(const Batch& b, const std::wstring& resultPath)
{
    HANDLE file = CreateFileW(resultPath.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    testenv::TempFolder folder;
    g_pLog = nullptr;  // tens of thousands of sequences: no log lines to write
    if (b.backend == Backend::Wine) {
        // The shipped DLL reads the user's own settings file.
        wchar_t appData[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData);
        g_pSetting->SetPath(std::wstring(appData) + L"\\HolbrixASIO.ini");
    } else {
        g_pSetting->SetPath(folder.File(L"settings.ini"));
    }
    const wchar_t* apiMode = b.backend == Backend::Ks ? L"0" : L"1";
    const wchar_t* wasapiMode = b.backend == Backend::Exclusive ? L"1" : L"0";
    WritePrivateProfileStringW(L"Config", L"APIMode", apiMode, g_pSetting->Path().c_str());
    WritePrivateProfileStringW(L"Config", L"WASAPIMode", wasapiMode, g_pSetting->Path().c_str());
    CoInitialize(nullptr);
    std::unique_ptr<devsim::KsDeviceSim> ks;
    std::unique_ptr<devsim::WasapiDeviceSim> wasapi;
    if (b.backend == Backend::Ks)
        ks = std::make_unique<devsim::KsDeviceSim>(devsim::TypicalSystem(), devsim::Clock::Fast);
    else if (b.backend != Backend::Wine)
        wasapi = std::make_unique<devsim::WasapiDeviceSim>(devsim::TypicalEndpoints(),
                                                           devsim::Clock::Fast);
    {
        Explorer explorer(b.backend);
        // The first use in a process makes what the process then keeps (COM's
        // and the system's own handles, a thread pool): one unjudged stream
        // first, so that a handle counted after a sequence is that sequence's.
        explorer.Run({{Init, OnHost}, {CreateValid, OnHost}, {Start, OnHost}, {Stop, OnHost},
                      {Init, OnNoComThread}, {Start, OnSecondThread}, {Release, OnHost}});
        for (uint64_t i = b.first; i < b.last; ++i) {
            WriteLine(file, "B " + std::to_string(i));
            const Outcome o = explorer.Run(SequenceOf(b, i));
            WriteLine(file, "E " + std::to_string(i) + " " + std::to_string(o.inconsistent) + " " +
                                std::to_string(o.afterStop) + " " + (o.threadLeft ? "1" : "0") +
                                " " + o.detail);
        }
    }
    CloseHandle(file);
    // The simulator and COM go with the process: a sequence may have left a
    // driver thread behind that still uses them.
    ExitProcess(0);
}

// --- the parent: batches, watchdog, report ----------------------------------------

struct Totals {
    uint64_t sequences = 0, crashes = 0, hangs = 0, inconsistent = 0, afterStop = 0, threads = 0;
    std::vector<std::string> failures;
};

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

constexpr DWORD kWatchdogMs = 20000;  // one sequence's most, far above what any takes
constexpr uint64_t kBatch = 400;
constexpr size_t kShownFailures = 40;

void Record(Totals& t, const Batch& b, uint64_t index, const std::string& what)
{
    if (t.failures.size() < kShownFailures)
        t.failures.push_back(std::string(BackendName(b.backend)) + " #" + std::to_string(index) +
                             ": " + Describe(SequenceOf(b, index)) + " -> " + what);
}

// The child writes on while this reads.
std::string ReadAll(const std::wstring& path)
{
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    CloseHandle(file);
    return text;
}

// Runs one batch in children until every sequence has a verdict.
void RunBatch(const Batch& batch, const std::wstring& resultPath, Totals& t)
{
    uint64_t next = batch.first;
    while (next < batch.last) {
        DeleteFileW(resultPath.c_str());
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring command =
            L"\"" + std::wstring(self) + L"\" --child " + Widen(BackendName(batch.backend)) + L" " +
            (!batch.steps.empty() ? L"steps=" + Widen(batch.steps) + L" "
             : batch.random       ? L"random "
                                  : L"exhaustive ") +
            std::to_wstring(batch.seed) + L" " +
            std::to_wstring(batch.maxLength) + L" " + std::to_wstring(next) + L" " +
            std::to_wstring(batch.last) + L" \"" + resultPath + L"\"" +
            (batch.withPanel ? L"" : L" --no-control-panel");
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        std::wstring mutableCommand = command;
        if (!CreateProcessW(nullptr, &mutableCommand[0], nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &si, &pi)) {
            t.crashes += batch.last - next;
            Record(t, batch, next, "the child process could not be started");
            return;
        }
        // Watchdog: progress is a new line in the result file.
        size_t seen = 0;
        ULONGLONG lastProgress = GetTickCount64();
        bool hung = false;
        while (WaitForSingleObject(pi.hProcess, 200) == WAIT_TIMEOUT) {
            const size_t size = ReadAll(resultPath).size();
            if (size != seen) {
                seen = size;
                lastProgress = GetTickCount64();
            } else if (GetTickCount64() - lastProgress > kWatchdogMs) {
                TerminateProcess(pi.hProcess, 99);
                WaitForSingleObject(pi.hProcess, INFINITE);
                hung = true;
                break;
            }
        }
        DWORD exitCode = 0;
        GetExitCodeProcess(pi.hProcess, &exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);

        // The verdicts written, and the sequence under way when the child ended.
        const std::string text = ReadAll(resultPath);
        size_t pos = 0;
        bool open = false;
        uint64_t openIndex = next;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                break;
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.size() < 3)
                continue;
            if (line[0] == 'B') {
                open = true;
                openIndex = std::strtoull(line.c_str() + 2, nullptr, 10);
                continue;
            }
            char* rest = nullptr;
            const uint64_t index = std::strtoull(line.c_str() + 2, &rest, 10);
            const long f = std::strtol(rest, &rest, 10);
            const long a = std::strtol(rest, &rest, 10);
            const long th = std::strtol(rest, &rest, 10);
            const std::string detail = rest != nullptr && *rest == ' ' ? rest + 1 : "";
            open = false;
            ++t.sequences;
            t.inconsistent += f > 0 ? 1 : 0;
            t.afterStop += a > 0 ? 1 : 0;
            t.threads += th > 0 ? 1 : 0;
            if (f > 0 || a > 0 || th > 0)
                Record(t, batch, index,
                       detail + (a > 0 ? std::to_string(a) + " callbacks after stop" : ""));
            next = index + 1;
        }
        if (open) {
            ++t.sequences;
            if (hung) {
                ++t.hangs;
                Record(t, batch, openIndex, "hang");
            } else {
                ++t.crashes;
                char code[32];
                std::snprintf(code, sizeof code, "crash (exit 0x%08lx)",
                              static_cast<unsigned long>(exitCode));
                Record(t, batch, openIndex, code);
            }
            next = openIndex + 1;
        } else if (next < batch.last) {
            // Ended between sequences without finishing: counted at the next one.
            ++t.sequences;
            ++t.crashes;
            Record(t, batch, next, "the child ended before this sequence");
            ++next;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 9 && std::strcmp(argv[1], "--child") == 0) {
        Batch b{};
        if (!ParseBackend(argv[2], b.backend))
            return 2;
        b.random = std::strcmp(argv[3], "random") == 0;
        if (std::strncmp(argv[3], "steps=", 6) == 0)
            b.steps = argv[3] + 6;
        b.seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
        b.maxLength = std::atoi(argv[5]);
        b.first = std::strtoull(argv[6], nullptr, 10);
        b.last = std::strtoull(argv[7], nullptr, 10);
        const std::string path = argv[8];
        b.withPanel = !(argc >= 10 && std::strcmp(argv[9], "--no-control-panel") == 0);
        return RunChild(b, Widen(path));
    }

    int maxLength = 4;
    uint64_t randomCount = 2000;
    uint32_t seed = 1;
    std::vector<Backend> backends = {Backend::Ks, Backend::Shared, Backend::Exclusive};
    bool withPanel = true;
    std::string steps;
    uint64_t repeat = 1;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--no-control-panel") == 0) {
            withPanel = false;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        } else if (std::strcmp(argv[i], "--exhaustive") == 0)
            maxLength = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--random") == 0)
            randomCount = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--steps") == 0) {
            steps = argv[i + 1];
            if (ParseSteps(steps).empty()) {
                std::fprintf(stderr, "--steps wants call:where indices, comma-separated\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--repeat") == 0)
            repeat = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--seed") == 0)
            seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--backend") == 0) {
            Backend b;
            if (!ParseBackend(argv[i + 1], b)) {
                std::fprintf(stderr, "unknown back end %s\n", argv[i + 1]);
                return 2;
            }
            backends = {b};
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    testenv::TempFolder folder;
    const std::wstring resultPath = folder.File(L"results.txt");
    Totals t;
    for (Backend backend : backends) {
        if (!steps.empty()) {
            // One given sequence, `repeat` times.
            for (uint64_t first = 0; first < repeat; first += kBatch) {
                Batch batch{backend, false, seed, maxLength, first,
                            first + kBatch < repeat ? first + kBatch : repeat, withPanel, steps};
                RunBatch(batch, resultPath, t);
            }
            continue;
        }
        const uint64_t exhaustive = ExhaustiveCount(maxLength);
        for (uint64_t first = 0; first < exhaustive; first += kBatch)
            RunBatch(Batch{backend, false, seed, maxLength, first,
                           first + kBatch < exhaustive ? first + kBatch : exhaustive, withPanel, {}},
                     resultPath, t);
        for (uint64_t first = 0; first < randomCount; first += kBatch)
            RunBatch(Batch{backend, true, seed, maxLength, first,
                           first + kBatch < randomCount ? first + kBatch : randomCount, withPanel, {}},
                     resultPath, t);
        std::printf("%s: %llu sequences so far\n", BackendName(backend),
                    static_cast<unsigned long long>(t.sequences));
        std::fflush(stdout);
    }
    for (const std::string& f : t.failures)
        std::printf("  %s\n", f.c_str());
    std::printf(
        "misuse explorer: %llu sequences, %llu crashes, %llu hangs, %llu inconsistent codes, "
        "%llu callbacks after stop, %llu threads or handles left after Release\n",
        static_cast<unsigned long long>(t.sequences), static_cast<unsigned long long>(t.crashes),
        static_cast<unsigned long long>(t.hangs), static_cast<unsigned long long>(t.inconsistent),
        static_cast<unsigned long long>(t.afterStop), static_cast<unsigned long long>(t.threads));
    const bool failed = t.crashes + t.hangs + t.inconsistent + t.afterStop + t.threads > 0;
    return failed ? 1 : 0;
}
