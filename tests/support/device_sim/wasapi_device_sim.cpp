#include "device_sim/wasapi_device_sim.h"

#include <dsound.h>
#include <dsconf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "device_sim/sim_clock.h"
#include "device_sim/sim_lock.h"
#include "platform/device_binding.h"
#include "wasapi_backend/wasapi_ids.h"

namespace devsim {

namespace {

constexpr UINT32 kRate = 44100;
constexpr int kChannels = 4;
constexpr UINT32 kSharedPeriodFrames = 441;  // the engine's 10 ms

UINT32 FramesOf(LONGLONG hns)
{
    return static_cast<UINT32>((hns * kRate + 5000000) / 10000000);
}

WAVEFORMATEXTENSIBLE DeviceFormat(DWORD mask)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = kRate;
    f.Format.nAvgBytesPerSec = kRate * 8;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 16;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = mask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

bool IsStreamFormat(const WAVEFORMATEX* f)
{
    return f != nullptr && f->nChannels == kChannels && f->nSamplesPerSec == kRate &&
           f->wBitsPerSample == 16 && f->nBlockAlign == 8 &&
           (f->wFormatTag == WAVE_FORMAT_PCM ||
            (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22));
}

// Reference counting shared by every simulated COM object.
template <class... Interfaces>
class SimObject : public Interfaces... {
public:
    explicit SimObject(std::atomic<int>& live) : m_live(live) { ++m_live; }
    virtual ~SimObject() { --m_live; }
    ULONG AddRefImpl() { return static_cast<ULONG>(++m_ref); }
    ULONG ReleaseImpl()
    {
        const long left = --m_ref;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<long> m_ref{1};
    std::atomic<int>& m_live;
};

#define SIM_UNKNOWN(Interface)                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override         \
    {                                                                                 \
        if (out == nullptr)                                                           \
            return E_POINTER;                                                         \
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {  \
            *out = static_cast<Interface*>(this);                                     \
            AddRefImpl();                                                             \
            return S_OK;                                                              \
        }                                                                             \
        *out = nullptr;                                                               \
        return E_NOINTERFACE;                                                         \
    }                                                                                 \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }                \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

}  // namespace

struct Endpoint {
    EndpointSpec desc;
    bool removed = false;
};

struct Client;

struct WasapiDeviceSim::State {
    explicit State(Clock kind) : clock(kind) {}

    SimClock clock;
    mutable SimLock lock;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<std::unique_ptr<Endpoint>> gone;  // removed and replaced: their clients still point here
    bool recording = true;  // false: nothing kept per frame or per event (long runs)
    std::vector<Client*> clients;  // alive client objects
    DeviceCalls table = {};
    const DeviceCalls* previous = nullptr;
    std::atomic<int> live{0};
    int activations = 0;
    int dsoundLoaded = 0;
    int registrations = 0;
    uintptr_t nextTask = 0x100;
    HRESULT enumeratorFailure = S_OK;
    bool dsoundPresent = true;
    bool schedulerPresent = true;
    DescriptionAnswer description = DescriptionAnswer::Normal;
    UINT32 bufferFrames[2] = {0, 0};
    HRESULT formatAnswer[2] = {S_OK, S_OK};
    HRESULT initializeFailure[2] = {S_OK, S_OK};
    bool refuseSharedPeriodicity = false;
    UINT32 exclusiveAlignment = 0;  // frames an exclusive buffer must be a multiple of (0: any)
    UINT32 exclusiveShortest = 0;   // the shortest exclusive period taken, in frames (0: any)
    int getBufferFailures[2] = {0, 0};
    uint64_t holdRelease = 0;
    DWORD holdReleaseMs = 0;
    uint64_t holdPadding = 0;
    DWORD holdPaddingMs = 0;
    HRESULT getBufferFailure[2] = {S_OK, S_OK};
    DWORD captureServiceDelay = 0;
    uint64_t captureStartDelay = 0;  // device frames between a capture Start and its stream
    uint64_t silentFirst = 0, silentCount = 0;
    uint64_t lostFirst = 0, lostCount = 0;  // capture packet numbers the endpoint loses
    CaptureGenerator generator;
    bool loopback = false;
    ULONG loopbackDelay = 0;
    std::vector<int16_t> rendered;
    std::vector<RenderPacket> renderPackets;
    std::vector<int16_t> played;
    uint64_t captureFrames = 0;
    // What the render endpoint played, by device frame, for the loopback: a
    // capture at device frame t hears what was played at t - delay.
    static constexpr uint64_t kLoopFrames = 1u << 17;
    std::vector<int16_t> loopSamples = std::vector<int16_t>(kLoopFrames * 4, 0);
    std::vector<uint64_t> loopFrameOf = std::vector<uint64_t>(kLoopFrames, UINT64_MAX);
    uint64_t heardUpTo = 0;  // the loopback has heard every device frame below
    std::vector<InitializeCall> initializes;
    EndpointStats stats[2];
    UINT32 lastBufferFrames[2] = {0, 0};
    // The fast clock's device time: a second in when the first stream
    // starts, as a device's has run before, so that no packet is stamped at
    // time 0 (which the platform's callers take for no time).
    uint64_t fastFrame = kRate;
    // Fast clock: since when it waits for the running streams' answers (it
    // last moved then).
    FastWait fastWait;
    uint64_t unansweredMoves = 0;
    uint64_t stalledFrames = 0;  // real-time clock: device time that stood (see ClockStep)
    uint64_t clockStalls = 0;
    std::wstring outsideStrings[3];

    // Device time on the performance counter's scale, in 100 ns units, as
    // the endpoints' positions carry it.
    static UINT64 TimeOf(uint64_t frame) { return static_cast<UINT64>(frame * 10000000ull / kRate); }
    uint64_t DeviceFrameLocked() const
    {
        if (clock.Kind() == Clock::Fast)
            return fastFrame;
        return clock.RealTimeFrame() - stalledFrames;
    }
    void Tick(Client& c);
    // The render client's next period: taken from its queue to play, the
    // frames it lacks counted as starved.
    void TakeForPlay(Client& c);
    // Notes where the render client's queued frames from `from` on will be
    // played, by device frame, for the loopback: a shared stream plays the
    // period under way (nextTick - period .. nextTick - 1) from the queue's
    // front; an exclusive one has taken that period already and plays its
    // queue from the next tick. A frame queued after a capture already heard
    // its device frame came too late for the loopback: it counts as played
    // late.
    void Hear(Client& c, UINT32 from);
    // One step of the clock thread: every stream whose period is due ticks;
    // answers the wait before the next step.
    DWORD ClockStep();
};

namespace {

WasapiDeviceSim::State* g_wasapiSim = nullptr;

int FlowIndex(EDataFlow flow) { return flow == eCapture ? 1 : 0; }

}  // namespace

// One IAudioClient with its render or capture service state.
struct Client : SimObject<IAudioClient> {
    WasapiDeviceSim::State& s;
    Endpoint* endpoint;
    bool initialized = false;
    bool running = false;
    AUDCLNT_SHAREMODE mode = AUDCLNT_SHAREMODE_SHARED;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
    HANDLE event = nullptr;
    uint64_t nextTick = 0;
    uint64_t startFrame = 0;  // the device frame the stream's first frame was at
    UINT32 notAlignedFrames = 0;  // what a refused exclusive Initialize left to GetBufferSize
    uint64_t stopPosition = 0;
    bool answered = true;
    // render
    std::deque<int16_t> queued;
    std::vector<int16_t> staging;
    UINT32 held = 0;  // frames handed out by GetBuffer, not yet released
    uint64_t releases = 0;  // of frames, since Start
    uint64_t paddingCalls = 0;  // render, since Start
    bool holding = false;
    // capture
    struct Packet {
        std::vector<int16_t> samples;
        DWORD flags;
        uint64_t position;     // of its first frame in the stream
        uint64_t deviceFrame;  // when that frame was captured
    };
    std::deque<Packet> packets;
    uint64_t packetNumber = 0;
    bool discontinuity = false;  // a packet was lost since the last one queued

    Client(WasapiDeviceSim::State& state, Endpoint* e) : SimObject(state.live), s(state), endpoint(e)
    {
        s.clients.push_back(this);
    }
    ~Client() override
    {
        std::lock_guard<SimLock> guard(s.lock);
        s.clients.erase(std::find(s.clients.begin(), s.clients.end(), this));
    }
    bool IsRender() const { return endpoint->desc.flow == eRender; }
    // An event-driven exclusive render stream is double-buffered, as the
    // platform documents it: the device plays one buffer while the client
    // fills the next, which it takes whole at the next period's start.
    bool DoubleBuffered() const { return IsRender() && mode == AUDCLNT_SHAREMODE_EXCLUSIVE; }
    // The device frame at which the queue's front frame plays.
    uint64_t QueueBase() const { return DoubleBuffered() ? nextTick : nextTick - periodFrames; }
    // Frames of the stream the device has played or captured (under the lock).
    uint64_t Position() const
    {
        if (!running)
            return stopPosition;
        const uint64_t now = s.DeviceFrameLocked();
        return now > startFrame ? now - startFrame : 0;
    }
    int Flow() const { return FlowIndex(endpoint->desc.flow); }
    UINT32 QueuedFrames() const
    {
        if (IsRender())
            return static_cast<UINT32>(queued.size() / kChannels);
        UINT32 frames = 0;
        for (const Packet& p : packets)
            frames += static_cast<UINT32>(p.samples.size() / kChannels);
        return frames;
    }
    // The common checks of a call: the endpoint still there, the client initialised.
    HRESULT Usable(bool needInit) const
    {
        if (endpoint->removed)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (needInit && !initialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        return S_OK;
    }

    SIM_UNKNOWN(IAudioClient)

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD flags,
                                         REFERENCE_TIME duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        InitializeCall call = {endpoint->desc.id, shareMode, flags, duration, periodicity, 0, S_OK};
        if (format != nullptr && format->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            call.channelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->dwChannelMask;
        HRESULT hr = Usable(false);
        if (SUCCEEDED(hr) && initialized)
            hr = AUDCLNT_E_ALREADY_INITIALIZED;
        if (SUCCEEDED(hr) && FAILED(s.initializeFailure[Flow()]))
            hr = s.initializeFailure[Flow()];
        if (SUCCEEDED(hr) && !IsStreamFormat(format))
            hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (SUCCEEDED(hr) && (duration <= 0 || periodicity < 0))
            hr = E_INVALIDARG;
        if (SUCCEEDED(hr) && shareMode == AUDCLNT_SHAREMODE_SHARED && periodicity != 0 &&
            s.refuseSharedPeriodicity)
            hr = E_INVALIDARG;
        if (SUCCEEDED(hr) && shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE &&
            (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 && duration != periodicity)
            hr = AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        if (SUCCEEDED(hr) && shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE && FramesOf(periodicity) < s.exclusiveShortest)
            hr = AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (SUCCEEDED(hr) && shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE && s.exclusiveAlignment != 0 &&
            FramesOf(periodicity) % s.exclusiveAlignment != 0) {
            // As the platform does: GetBufferSize then answers the next
            // aligned size, and only a new client may be initialised.
            const UINT32 align = s.exclusiveAlignment;
            notAlignedFrames = (FramesOf(periodicity) + align - 1) / align * align;
            hr = AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        if (SUCCEEDED(hr)) {
            initialized = true;
            mode = shareMode;
            if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
                periodFrames = FramesOf(periodicity);
                bufferFrames = periodFrames;
            } else {
                periodFrames = kSharedPeriodFrames;
                bufferFrames = std::max(FramesOf(duration), 2 * kSharedPeriodFrames);
            }
            if (s.bufferFrames[Flow()] != 0)
                bufferFrames = s.bufferFrames[Flow()];
            if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE || periodFrames > bufferFrames)
                periodFrames = std::min(periodFrames, bufferFrames);
            staging.assign(static_cast<size_t>(bufferFrames) * kChannels, 0);
            s.lastBufferFrames[Flow()] = bufferFrames;
        }
        call.result = hr;
        s.initializes.push_back(call);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (!initialized && notAlignedFrames != 0 && frames != nullptr) {
            *frames = notAlignedFrames;
            return S_OK;
        }
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (frames == nullptr)
            return E_POINTER;
        *frames = bufferFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override
    {
        if (latency == nullptr)
            return E_POINTER;
        *latency = static_cast<REFERENCE_TIME>(periodFrames) * 10000000 / kRate;
        return Usable(true);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* padding) override
    {
        DWORD holdMs = 0;
        {
            std::lock_guard<SimLock> guard(s.lock);
            if (running && IsRender() && ++paddingCalls == s.holdPadding)
                holdMs = s.holdPaddingMs;
        }
        if (holdMs != 0)
            Sleep(holdMs);  // outside the lock: the device's clock goes on
        std::lock_guard<SimLock> guard(s.lock);
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (padding == nullptr)
            return E_POINTER;
        *padding = QueuedFrames();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (closest != nullptr)
            *closest = nullptr;
        HRESULT hr = Usable(false);
        if (FAILED(hr))
            return hr;
        if (format == nullptr || (shareMode == AUDCLNT_SHAREMODE_SHARED && closest == nullptr))
            return E_POINTER;
        hr = IsStreamFormat(format) ? s.formatAnswer[Flow()] : S_FALSE;
        if (hr == S_FALSE) {
            if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE)
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            // The closest match: the endpoint's own format.
            auto* match = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
            if (match == nullptr)
                return E_OUTOFMEMORY;
            *match = DeviceFormat(endpoint->desc.deviceMask);
            match->Format.nChannels = 2;
            *closest = &match->Format;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override
    {
        if (format == nullptr)
            return E_POINTER;
        auto* f = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (f == nullptr)
            return E_OUTOFMEMORY;
        *f = DeviceFormat(endpoint->desc.deviceMask);
        *format = &f->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                              REFERENCE_TIME* minimumPeriod) override
    {
        if (defaultPeriod != nullptr)
            *defaultPeriod = 100000;
        if (minimumPeriod != nullptr)
            *minimumPeriod = 30000;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        std::lock_guard<SimLock> guard(s.lock);
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (running)
            return AUDCLNT_E_NOT_STOPPED;
        if (event == nullptr)
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        running = true;
        answered = true;
        releases = 0;
        paddingCalls = 0;
        // A capture stream may begin a moment after its Start, as real
        // endpoints' streams begin apart.
        startFrame = s.DeviceFrameLocked() + (IsRender() ? 0 : s.captureStartDelay);
        nextTick = startFrame + periodFrames;
        if (DoubleBuffered()) {
            // The buffer queued before Start plays at once, and the client is
            // asked for the next right away.
            nextTick = startFrame;
            s.Hear(*this, 0);
            s.TakeForPlay(*this);
            nextTick = startFrame + periodFrames;
            answered = false;
            ++s.stats[Flow()].events;
            SetEvent(event);
        } else if (IsRender()) {
            s.Hear(*this, 0);
        }
        s.clock.Wake();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        std::lock_guard<SimLock> guard(s.lock);
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (!running)
            return S_FALSE;
        running = false;
        stopPosition = Position();
        if (IsRender()) {
            // What was queued past this moment is never played.
            const uint64_t from = nextTick - periodFrames;
            for (uint64_t& frame : s.loopFrameOf)
                if (frame != UINT64_MAX && frame >= from)
                    frame = UINT64_MAX;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        std::lock_guard<SimLock> guard(s.lock);
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (running)
            return AUDCLNT_E_NOT_STOPPED;
        if (holding)
            return AUDCLNT_E_BUFFER_OPERATION_PENDING;
        queued.clear();
        packets.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE handle) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        const HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (handle == nullptr)
            return E_INVALIDARG;
        event = handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override;

    // --- the services' halves
    HRESULT RenderGetBuffer(UINT32 frames, BYTE** data)
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (data == nullptr)
            return E_POINTER;
        *data = nullptr;
        HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (s.getBufferFailures[0] > 0) {
            --s.getBufferFailures[0];
            answered = true;  // the thread woke and asked: the fast clock need not wait for it
            return s.getBufferFailure[0];
        }
        if (holding)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (frames > bufferFrames - QueuedFrames())
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        // What was there before: the driver must write every sample it sends.
        std::fill(staging.begin(), staging.end(), static_cast<int16_t>(0x5A5A));
        holding = true;
        held = frames;
        *data = reinterpret_cast<BYTE*>(staging.data());
        return S_OK;
    }
    HRESULT RenderReleaseBuffer(UINT32 frames, DWORD flags)
    {
        DWORD holdMs = 0;
        {
            std::lock_guard<SimLock> guard(s.lock);
            if (running && holding && frames > 0 && ++releases == s.holdRelease)
                holdMs = s.holdReleaseMs;
        }
        if (holdMs != 0)
            Sleep(holdMs);  // outside the lock: the device's clock goes on
        std::lock_guard<SimLock> guard(s.lock);
        if (!holding)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (frames > held)
            return AUDCLNT_E_INVALID_SIZE;
        holding = false;
        answered = true;
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        const UINT32 before = QueuedFrames();
        for (size_t k = 0; k < static_cast<size_t>(frames) * kChannels; ++k) {
            const int16_t v = silent ? 0 : staging[k];
            queued.push_back(v);
            if (s.recording)
                s.rendered.push_back(v);
        }
        if (running)
            s.Hear(*this, before);
        if (frames > 0 && s.recording)
            s.renderPackets.push_back({frames, silent});
        s.clock.Wake();
        return S_OK;
    }
    HRESULT CaptureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                             UINT64* qpcPosition)
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (data == nullptr || frames == nullptr || flags == nullptr)
            return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        HRESULT hr = Usable(true);
        if (FAILED(hr))
            return hr;
        if (s.getBufferFailures[1] > 0) {
            --s.getBufferFailures[1];
            answered = true;  // the thread woke and asked: the fast clock need not wait for it
            return s.getBufferFailure[1];
        }
        if (holding)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (packets.empty()) {
            answered = true;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        Packet& p = packets.front();
        if (devicePosition != nullptr)
            *devicePosition = p.position;
        if (qpcPosition != nullptr)
            *qpcPosition = WasapiDeviceSim::State::TimeOf(p.deviceFrame);
        holding = true;
        held = static_cast<UINT32>(p.samples.size() / kChannels);
        *data = reinterpret_cast<BYTE*>(p.samples.data());
        *frames = held;
        *flags = p.flags;
        return S_OK;
    }
    HRESULT CaptureReleaseBuffer(UINT32 frames)
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (!holding)
            return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        if (frames != 0 && frames != held)
            return AUDCLNT_E_INVALID_SIZE;
        holding = false;
        answered = true;  // only now is there room for the next packet
        if (frames != 0)
            packets.pop_front();
        s.clock.Wake();
        return S_OK;
    }
};

namespace {

struct RenderService : SimObject<IAudioRenderClient> {
    Client* client;
    RenderService(std::atomic<int>& live, Client* c) : SimObject(live), client(c) { client->AddRef(); }
    ~RenderService() override { client->Release(); }
    SIM_UNKNOWN(IAudioRenderClient)
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override
    {
        return client->RenderGetBuffer(frames, data);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override
    {
        return client->RenderReleaseBuffer(frames, flags);
    }
};

// The stream's clock: frames at the device (frequency: the frame rate), and
// when, on the scale of the capture packets' times.
struct StreamClock : SimObject<IAudioClock> {
    Client* client;
    StreamClock(std::atomic<int>& live, Client* c) : SimObject(live), client(c) { client->AddRef(); }
    ~StreamClock() override { client->Release(); }
    SIM_UNKNOWN(IAudioClock)
    HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* frequency) override
    {
        if (frequency == nullptr)
            return E_POINTER;
        *frequency = kRate;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPosition(UINT64* position, UINT64* qpcPosition) override
    {
        std::lock_guard<SimLock> guard(client->s.lock);
        if (position == nullptr)
            return E_POINTER;
        const HRESULT hr = client->Usable(true);
        if (FAILED(hr))
            return hr;
        *position = client->Position();
        if (qpcPosition != nullptr)
            *qpcPosition = WasapiDeviceSim::State::TimeOf(client->s.DeviceFrameLocked());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override
    {
        if (characteristics == nullptr)
            return E_POINTER;
        *characteristics = 0;
        return S_OK;
    }
};

struct CaptureService : SimObject<IAudioCaptureClient> {
    Client* client;
    CaptureService(std::atomic<int>& live, Client* c) : SimObject(live), client(c) { client->AddRef(); }
    ~CaptureService() override { client->Release(); }
    SIM_UNKNOWN(IAudioCaptureClient)
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override
    {
        if (devicePosition != nullptr)
            *devicePosition = 0;
        if (qpcPosition != nullptr)
            *qpcPosition = 0;
        return client->CaptureGetBuffer(data, frames, flags, devicePosition, qpcPosition);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override
    {
        return client->CaptureReleaseBuffer(frames);
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override
    {
        std::lock_guard<SimLock> guard(client->s.lock);
        if (frames == nullptr)
            return E_POINTER;
        *frames = client->packets.empty()
                      ? 0
                      : static_cast<UINT32>(client->packets.front().samples.size() / kChannels);
        return S_OK;
    }
};

}  // namespace

HRESULT STDMETHODCALLTYPE Client::GetService(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsRender() && s.captureServiceDelay > 0)
        Sleep(s.captureServiceDelay);  // outside the lock: the clock runs on
    std::lock_guard<SimLock> guard(s.lock);
    const HRESULT hr = Usable(true);
    if (FAILED(hr))
        return hr;
    if (IsEqualIID(iid, __uuidof(IAudioRenderClient))) {
        if (!IsRender())
            return E_NOINTERFACE;
        *out = static_cast<IAudioRenderClient*>(new RenderService(s.live, this));
        return S_OK;
    }
    if (IsEqualIID(iid, __uuidof(IAudioClock))) {
        *out = static_cast<IAudioClock*>(new StreamClock(s.live, this));
        return S_OK;
    }
    if (IsEqualIID(iid, __uuidof(IAudioCaptureClient))) {
        if (IsRender())
            return E_NOINTERFACE;
        *out = static_cast<IAudioCaptureClient*>(new CaptureService(s.live, this));
        return S_OK;
    }
    return E_NOINTERFACE;
}

// --- the clock ------------------------------------------------------------------

void WasapiDeviceSim::State::Hear(Client& c, UINT32 from)
{
    const UINT32 queuedFrames = c.QueuedFrames();
    for (UINT32 q = from; q < queuedFrames; ++q) {
        const uint64_t frame = c.QueueBase() + q;
        if (frame < heardUpTo)
            ++stats[0].lateFrames;
        const size_t slot = static_cast<size_t>(frame % kLoopFrames);
        for (int ch = 0; ch < kChannels; ++ch)
            loopSamples[slot * kChannels + static_cast<size_t>(ch)] =
                c.queued[static_cast<size_t>(q) * kChannels + static_cast<size_t>(ch)];
        loopFrameOf[slot] = frame;
    }
}

void WasapiDeviceSim::State::TakeForPlay(Client& c)
{
    const UINT32 take = std::min<UINT32>(c.periodFrames, c.QueuedFrames());
    for (UINT32 k = 0; k < take * kChannels; ++k) {
        if (recording)
            played.push_back(c.queued.front());
        c.queued.pop_front();
    }
    if (recording)
        played.insert(played.end(), static_cast<size_t>(c.periodFrames - take) * kChannels, 0);
    // What the client wrote after this moment plays a period later than
    // it was meant to: the outputs move on by that much.
    stats[c.Flow()].starvedFrames += c.periodFrames - take;
}

void WasapiDeviceSim::State::Tick(Client& c)
{
    EndpointStats& st = stats[c.Flow()];
    if (c.IsRender()) {
        TakeForPlay(c);
    } else {
        Client::Packet p;
        p.samples.resize(static_cast<size_t>(c.periodFrames) * kChannels);
        for (UINT32 f = 0; f < c.periodFrames; ++f) {
            const uint64_t frame = captureFrames + f;
            int16_t samples[kChannels] = {0, 0, 0, 0};
            if (loopback) {
                // Captured at device frame nextTick - period + f.
                const uint64_t now = c.nextTick - c.periodFrames + f;
                if (now >= loopbackDelay) {
                    const uint64_t heard = now - loopbackDelay;
                    const size_t slot = static_cast<size_t>(heard % kLoopFrames);
                    if (loopFrameOf[slot] == heard)
                        std::memcpy(samples, &loopSamples[slot * kChannels], sizeof samples);
                    heardUpTo = std::max(heardUpTo, heard + 1);  // silence, if nothing was there
                }
            } else if (generator) {
                generator(frame, samples);
            } else {
                for (int ch = 0; ch < kChannels; ++ch)
                    samples[ch] = PatternSample(frame, ch);
            }
            std::memcpy(&p.samples[static_cast<size_t>(f) * kChannels], samples, sizeof samples);
        }
        captureFrames += c.periodFrames;
        p.deviceFrame = c.nextTick - c.periodFrames;
        p.position = p.deviceFrame - c.startFrame;
        const uint64_t number = c.packetNumber++;
        p.flags = number >= silentFirst && number < silentFirst + silentCount
                      ? AUDCLNT_BUFFERFLAGS_SILENT
                      : 0;
        // A packet lost at the endpoint leaves a gap in the positions, and
        // the next one says so, as the platform flags it.
        if (number >= lostFirst && number < lostFirst + lostCount) {
            st.droppedFrames += c.periodFrames;
            c.discontinuity = true;
        } else if (c.QueuedFrames() + c.periodFrames <= c.bufferFrames) {
            if (c.discontinuity)
                p.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
            c.discontinuity = false;
            c.packets.push_back(std::move(p));
        } else {
            st.lostFrames += c.periodFrames;
            c.discontinuity = true;
        }
    }
    if (!c.answered)
        ++st.missedEvents;
    c.answered = false;
    ++st.events;
    if (recording)
        st.eventTimes.push_back(SimClock::Stamp());
    SetEvent(c.event);
}

DWORD WasapiDeviceSim::State::ClockStep()
{
    std::lock_guard<SimLock> guard(lock);
    std::vector<Client*> running;
    for (Client* c : clients)
        if (c->running && !c->endpoint->removed && c->periodFrames > 0)
            running.push_back(c);
    RenderFirst(running);
    if (clock.Kind() == Clock::Fast && !running.empty()) {
        // Device time moves on once every running stream has answered its
        // last event (or seems gone for good): nothing is lost.
        bool ready = true;
        uint64_t next = UINT64_MAX;
        for (Client* c : running) {
            next = std::min(next, c->nextTick);
            if (!c->answered)
                ready = false;
        }
        // Nor while a stream set up to run has not started yet: its Start
        // comes a moment after the other's, in which a device's time would
        // have moved by next to nothing.
        for (Client* c : clients)
            if (c->initialized && c->event != nullptr && !c->running && !c->endpoint->removed)
                ready = false;
        const bool giveUp = !ready && fastWait.Waited(GetTickCount64()) > kFastWaitMs;
        if (ready || giveUp) {
            if (giveUp)
                ++unansweredMoves;
            fastFrame = std::max(fastFrame, next);
            fastWait.Begin(GetTickCount64());
        }
    }
    uint64_t now = DeviceFrameLocked();
    if (clock.Kind() == Clock::RealTime) {
        // A clock thread the machine held up past a whole period would tick a
        // stream twice in one step: its client never had the first event, and
        // a real device's time does not wait on a scheduler. Device time stands
        // for the hold-up instead, so that what is lost or starved is what the
        // driver's own threads were late for.
        uint64_t due = UINT64_MAX;
        bool behind = false;
        for (Client* c : running) {
            due = std::min(due, c->nextTick);
            behind = behind || now >= c->nextTick + c->periodFrames;
        }
        if (behind) {
            stalledFrames += now - due;
            ++clockStalls;
            now = due;
        }
    }
    uint64_t earliest = UINT64_MAX;
    for (Client* c : running) {
        while (c->nextTick <= now) {
            Tick(*c);
            c->nextTick += c->periodFrames;
        }
        earliest = std::min(earliest, c->nextTick);
    }
    if (running.empty())
        return INFINITE;
    if (clock.Kind() == Clock::Fast)
        return 1;
    return static_cast<DWORD>((earliest - now) * 1000 / kRate);
}

// --- endpoints, collections, property stores --------------------------------------

namespace {

using State = WasapiDeviceSim::State;

struct PropertyStore : SimObject<IPropertyStore> {
    State& s;
    Endpoint* endpoint;
    PropertyStore(State& state, Endpoint* e) : SimObject(state.live), s(state), endpoint(e) {}
    SIM_UNKNOWN(IPropertyStore)
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (value == nullptr)
            return E_POINTER;
        PropVariantInit(value);
        const EndpointSpec& desc = endpoint->desc;
        auto same = [&](const PROPERTYKEY& k) {
            return IsEqualGUID(key.fmtid, k.fmtid) && key.pid == k.pid;
        };
        if (same(kPkeyAudioEndpointGuid)) {
            if (desc.guidText.empty())
                return S_OK;  // missing: an empty value
            const size_t bytes = (desc.guidText.size() + 1) * sizeof(wchar_t);
            auto* text = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
            if (text == nullptr)
                return E_OUTOFMEMORY;
            std::memcpy(text, desc.guidText.c_str(), bytes);
            value->vt = VT_LPWSTR;
            value->pwszVal = text;
            return S_OK;
        }
        if (same(kPkeyAudioEngineDeviceFormat)) {
            if (!desc.hasDeviceFormat)
                return E_FAIL;
            const WAVEFORMATEXTENSIBLE f = DeviceFormat(desc.deviceMask);
            const ULONG bytes = std::min<ULONG>(desc.deviceFormatBytes, sizeof f);
            value->vt = VT_BLOB;
            value->blob.cbSize = bytes;
            value->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(bytes > 0 ? bytes : 1));
            if (value->blob.pBlobData == nullptr)
                return E_OUTOFMEMORY;
            std::memcpy(value->blob.pBlobData, &f, bytes);
            return S_OK;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override
    {
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }
};

struct SimDevice : SimObject<IMMDevice> {
    State& s;
    Endpoint* endpoint;
    SimDevice(State& state, Endpoint* e) : SimObject(state.live), s(state), endpoint(e) {}
    SIM_UNKNOWN(IMMDevice)
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (endpoint->removed)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!IsEqualIID(iid, __uuidof(IAudioClient)))
            return E_NOINTERFACE;
        ++s.activations;
        *out = static_cast<IAudioClient*>(new Client(s, endpoint));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override
    {
        if (store == nullptr)
            return E_POINTER;
        *store = new PropertyStore(s, endpoint);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override
    {
        if (id == nullptr)
            return E_POINTER;
        const size_t bytes = (endpoint->desc.id.size() + 1) * sizeof(wchar_t);
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*id == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(*id, endpoint->desc.id.c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        if (state == nullptr)
            return E_POINTER;
        *state = endpoint->removed ? DEVICE_STATE_NOTPRESENT : endpoint->desc.state;
        return S_OK;
    }
};

struct Collection : SimObject<IMMDeviceCollection> {
    State& s;
    std::vector<Endpoint*> items;
    Collection(State& state, std::vector<Endpoint*> list)
        : SimObject(state.live), s(state), items(std::move(list)) {}
    SIM_UNKNOWN(IMMDeviceCollection)
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<UINT>(items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override
    {
        if (device == nullptr)
            return E_POINTER;
        *device = nullptr;
        if (index >= items.size())
            return E_INVALIDARG;
        *device = new SimDevice(s, items[index]);
        return S_OK;
    }
};

struct Enumerator : SimObject<IMMDeviceEnumerator> {
    State& s;
    explicit Enumerator(State& state) : SimObject(state.live), s(state) {}
    SIM_UNKNOWN(IMMDeviceEnumerator)
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** out) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (out == nullptr)
            return E_POINTER;
        std::vector<Endpoint*> list;
        for (const auto& e : s.endpoints) {
            const DWORD state = e->removed ? DEVICE_STATE_NOTPRESENT : e->desc.state;
            if ((flow == eAll || e->desc.flow == flow) && (state & stateMask) != 0)
                list.push_back(e.get());
        }
        *out = new Collection(s, std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return E_NOTIMPL;
    }
};

// --- the DirectSound private property set ------------------------------------------

using DescriptionRecord = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;

struct PropertySet : SimObject<IKsPropertySet> {
    State& s;
    explicit PropertySet(State& state) : SimObject(state.live), s(state) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kIidKsPropertySet))
            return E_NOINTERFACE;
        *out = static_cast<IKsPropertySet*>(this);
        AddRefImpl();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID, ULONG, LPVOID data, ULONG size,
                                  ULONG* returned) override
    {
        std::lock_guard<SimLock> guard(s.lock);
        if (returned != nullptr)
            *returned = 0;
        if (!IsEqualGUID(set, kPropsetDirectSoundDevice) || id != kDescriptionWProperty)
            return E_NOTIMPL;
        if (data == nullptr || size < sizeof(DescriptionRecord))
            return E_INVALIDARG;
        auto* record = static_cast<DescriptionRecord*>(data);
        const Endpoint* found = nullptr;
        for (const auto& e : s.endpoints) {
            GUID guid;
            if (!e->desc.guidText.empty() &&
                SUCCEEDED(CLSIDFromString(e->desc.guidText.c_str(), &guid)) &&
                IsEqualGUID(guid, record->DeviceId))
                found = e.get();
        }
        if (found == nullptr)
            return DSERR_NODRIVER;
        const std::wstring strings[3] = {L"Holbrix " + found->desc.id, L"holbrix.sys",
                                         found->desc.interfacePath};
        ULONG needed = sizeof(DescriptionRecord);
        for (const std::wstring& t : strings)
            needed += static_cast<ULONG>((t.size() + 1) * sizeof(wchar_t));
        if (s.description == DescriptionAnswer::ZeroSize)
            return E_FAIL;
        if (s.description == DescriptionAnswer::HugeSize) {
            if (returned != nullptr)
                *returned = 0x80000000u;
            return E_OUTOFMEMORY;
        }
        if (s.description == DescriptionAnswer::Unterminated)
            needed = sizeof(DescriptionRecord) + 64;
        if (returned != nullptr)
            *returned = needed;
        if (size < needed)
            return E_OUTOFMEMORY;  // the probe: only the size is told
        record->Type = DIRECTSOUNDDEVICE_TYPE_WDM;
        record->DataFlow = found->desc.flow == eRender ? DIRECTSOUNDDEVICE_DATAFLOW_RENDER
                                                       : DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE;
        record->WaveDeviceId = 3;
        record->Description = record->Module = record->Interface = nullptr;
        BYTE* behind = static_cast<BYTE*>(data) + sizeof(DescriptionRecord);
        switch (s.description) {
        case DescriptionAnswer::Normal: {
            LPWSTR* members[3] = {&record->Description, &record->Module, &record->Interface};
            for (int k = 0; k < 3; ++k) {
                const size_t bytes = (strings[k].size() + 1) * sizeof(wchar_t);
                std::memcpy(behind, strings[k].c_str(), bytes);
                *members[k] = reinterpret_cast<LPWSTR>(behind);
                behind += bytes;
            }
            break;
        }
        case DescriptionAnswer::OutsideStrings:
            for (int k = 0; k < 3; ++k)
                s.outsideStrings[k] = strings[k];
            record->Description = &s.outsideStrings[0][0];
            record->Module = &s.outsideStrings[1][0];
            record->Interface = &s.outsideStrings[2][0];
            break;
        case DescriptionAnswer::Unterminated: {
            // The path's start, then letters up to the last byte, no terminator.
            std::wstring text = found->desc.interfacePath + std::wstring(64, L'x');
            std::memcpy(behind, text.c_str(), 64);
            record->Interface = reinterpret_cast<LPWSTR>(behind);
            break;
        }
        default:
            break;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID, ULONG, LPVOID, ULONG, LPVOID, ULONG) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID, ULONG, ULONG*) override { return E_NOTIMPL; }
};

struct PrivateFactory : SimObject<IClassFactory> {
    State& s;
    explicit PrivateFactory(State& state) : SimObject(state.live), s(state) {}
    SIM_UNKNOWN(IClassFactory)
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        if (!IsEqualIID(iid, kIidKsPropertySet))
            return E_NOINTERFACE;
        *out = static_cast<IKsPropertySet*>(new PropertySet(s));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// --- the seam's entries ----------------------------------------------------------

// What COM answers a thread that joined no apartment (there is no implicit
// one either): CO_E_NOTINITIALIZED for every object it asks for.
bool InComApartment()
{
    using GetApartmentTypeFn = HRESULT(WINAPI*)(int*, int*);
    static const auto getApartmentType = reinterpret_cast<GetApartmentTypeFn>(
        reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"ole32.dll"), "CoGetApartmentType")));
    int type = 0, qualifier = 0;
    return getApartmentType == nullptr ||
           getApartmentType(&type, &qualifier) != CO_E_NOTINITIALIZED;
}

HRESULT SimCreateEnumerator(IMMDeviceEnumerator** out)
{
    State& s = *g_wasapiSim;
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!InComApartment())
        return CO_E_NOTINITIALIZED;
    if (FAILED(s.enumeratorFailure))
        return s.enumeratorFailure;
    *out = new Enumerator(s);
    return S_OK;
}

HRESULT STDAPICALLTYPE SimDllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kClsidDirectSoundPrivate))
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!IsEqualIID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(new PrivateFactory(*g_wasapiSim));
    return S_OK;
}

HMODULE SimLoadDirectSound(DllGetClassObjectFn* entry)
{
    State& s = *g_wasapiSim;
    std::lock_guard<SimLock> guard(s.lock);
    *entry = nullptr;
    if (!s.dsoundPresent)
        return nullptr;
    ++s.dsoundLoaded;
    *entry = SimDllGetClassObject;
    return reinterpret_cast<HMODULE>(&s);  // a token: never used as a module
}

void SimFreeDirectSound(HMODULE module)
{
    State& s = *g_wasapiSim;
    std::lock_guard<SimLock> guard(s.lock);
    if (module == reinterpret_cast<HMODULE>(&s))
        --s.dsoundLoaded;
}

HANDLE SimAvSet(LPCWSTR task, LPDWORD index)
{
    State& s = *g_wasapiSim;
    std::lock_guard<SimLock> guard(s.lock);
    if (!s.schedulerPresent || task == nullptr || std::wcscmp(task, L"Pro Audio") != 0 ||
        index == nullptr)
        return nullptr;
    ++s.registrations;
    *index = 1;
    return reinterpret_cast<HANDLE>(s.nextTask++);
}

BOOL SimAvRevert(HANDLE task)
{
    State& s = *g_wasapiSim;
    std::lock_guard<SimLock> guard(s.lock);
    if (task == nullptr)
        return FALSE;
    --s.registrations;
    return TRUE;
}

}  // namespace

// --- the public face ---------------------------------------------------------------

std::wstring EndpointGuidText(int n)
{
    wchar_t text[64];
    swprintf(text, 64, L"{%08X-1234-4321-ABCD-0000000000%02X}", 0x5A000000u + static_cast<unsigned>(n),
             static_cast<unsigned>(n & 0xff));
    return text;
}

std::vector<EndpointSpec> TypicalEndpoints(DWORD renderMask, DWORD captureMask)
{
    std::vector<EndpointSpec> list;
    EndpointSpec codecOut;
    codecOut.flow = eRender;
    codecOut.id = L"codec-out";
    codecOut.guidText = EndpointGuidText(1);
    codecOut.interfacePath = CodecPath(L"speakerwave");
    codecOut.deviceMask = 0x3;
    EndpointSpec codecIn = codecOut;
    codecIn.flow = eCapture;
    codecIn.id = L"codec-in";
    codecIn.guidText = EndpointGuidText(2);
    codecIn.interfacePath = CodecPath(L"micwave");
    EndpointSpec out;
    out.flow = eRender;
    out.id = L"holbrix-out";
    out.guidText = EndpointGuidText(3);
    out.interfacePath = HolbrixPath();
    out.deviceMask = renderMask;
    EndpointSpec in = out;
    in.flow = eCapture;
    in.id = L"holbrix-in";
    in.guidText = EndpointGuidText(4);
    in.deviceMask = captureMask;
    list.push_back(codecOut);
    list.push_back(codecIn);
    list.push_back(out);
    list.push_back(in);
    return list;
}

WasapiDeviceSim::WasapiDeviceSim(Clock clock) : WasapiDeviceSim(std::vector<EndpointSpec>(), clock) {}

WasapiDeviceSim::WasapiDeviceSim(std::vector<EndpointSpec> endpoints, Clock clock)
    : m_state(std::make_unique<State>(clock))
{
    if (g_wasapiSim != nullptr)
        throw std::logic_error("one simulated WASAPI system at a time");
    State& s = *m_state;
    for (EndpointSpec& desc : endpoints)
        AddEndpoint(std::move(desc));
    g_wasapiSim = &s;
    s.previous = g_pDeviceCalls;
    s.table = *g_pDeviceCalls;  // the KS entries stay as they are
    s.table.createDeviceEnumerator = SimCreateEnumerator;
    s.table.loadDirectSound = SimLoadDirectSound;
    s.table.freeDirectSound = SimFreeDirectSound;
    s.table.avSetMmThreadCharacteristics = SimAvSet;
    s.table.avRevertMmThreadCharacteristics = SimAvRevert;
    // The clock's first step comes at once: the wait for the streams'
    // answers counts from the thread's start.
    s.fastWait.Begin(GetTickCount64());
    s.clock.Start(s, 0);
    g_pDeviceCalls = &s.table;
}

WasapiDeviceSim::~WasapiDeviceSim()
{
    State& s = *m_state;
    s.clock.Stop();
    g_pDeviceCalls = s.previous;
    // Objects the driver still holds would point at a gone simulator: tests
    // release the driver first, which LiveObjects lets them check.
    g_wasapiSim = nullptr;
}

void WasapiDeviceSim::AddEndpoint(EndpointSpec desc)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    auto e = std::make_unique<Endpoint>();
    e->desc = std::move(desc);
    m_state->endpoints.push_back(std::move(e));
}

void WasapiDeviceSim::RemoveEndpoint(const std::wstring& id)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    for (auto& e : m_state->endpoints)
        if (e->desc.id == id)
            e->removed = true;
}

void WasapiDeviceSim::RestoreEndpoint(const std::wstring& id)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    for (auto& e : m_state->endpoints) {
        if (e->desc.id != id || !e->removed)
            continue;
        auto fresh = std::make_unique<Endpoint>();
        fresh->desc = e->desc;
        m_state->gone.push_back(std::move(e));
        e = std::move(fresh);
    }
}

#define SIM_SET(statement)                                         \
    do {                                                           \
        std::lock_guard<SimLock> guard(m_state->lock); \
        State& s = *m_state;                                       \
        statement;                                                 \
    } while (0)

void WasapiDeviceSim::FailEnumerator(HRESULT hr) { SIM_SET(s.enumeratorFailure = hr); }
void WasapiDeviceSim::SetRecording(bool record) { SIM_SET(s.recording = record); }
void WasapiDeviceSim::SetDirectSoundPresent(bool present) { SIM_SET(s.dsoundPresent = present); }
void WasapiDeviceSim::SetDescriptionAnswer(DescriptionAnswer answer) { SIM_SET(s.description = answer); }
void WasapiDeviceSim::SetSchedulerPresent(bool present) { SIM_SET(s.schedulerPresent = present); }
void WasapiDeviceSim::SetBufferFrames(EDataFlow flow, UINT32 frames)
{
    SIM_SET(s.bufferFrames[FlowIndex(flow)] = frames);
}
void WasapiDeviceSim::SetFormatAnswer(EDataFlow flow, HRESULT hr)
{
    SIM_SET(s.formatAnswer[FlowIndex(flow)] = hr);
}
void WasapiDeviceSim::FailInitialize(EDataFlow flow, HRESULT hr)
{
    SIM_SET(s.initializeFailure[FlowIndex(flow)] = hr);
}
void WasapiDeviceSim::RefuseSharedPeriodicity(bool refuse) { SIM_SET(s.refuseSharedPeriodicity = refuse); }
void WasapiDeviceSim::SetExclusiveAlignment(UINT32 frames) { SIM_SET(s.exclusiveAlignment = frames); }
void WasapiDeviceSim::SetExclusiveShortestPeriod(UINT32 frames) { SIM_SET(s.exclusiveShortest = frames); }
void WasapiDeviceSim::HoldRenderRelease(uint64_t release, DWORD ms)
{
    SIM_SET(s.holdRelease = release; s.holdReleaseMs = ms);
}

void WasapiDeviceSim::HoldRenderPadding(uint64_t call, DWORD ms)
{
    SIM_SET(s.holdPadding = call; s.holdPaddingMs = ms);
}

void WasapiDeviceSim::FailGetBuffer(EDataFlow flow, int count, HRESULT hr)
{
    SIM_SET(s.getBufferFailures[FlowIndex(flow)] = count; s.getBufferFailure[FlowIndex(flow)] = hr);
}
void WasapiDeviceSim::DelayCaptureService(DWORD ms) { SIM_SET(s.captureServiceDelay = ms); }
void WasapiDeviceSim::LoseCapturePackets(uint64_t first, uint64_t count)
{
    SIM_SET(s.lostFirst = first; s.lostCount = count);
}

void WasapiDeviceSim::SetSilentCapturePackets(uint64_t first, uint64_t count)
{
    SIM_SET(s.silentFirst = first; s.silentCount = count);
}
void WasapiDeviceSim::SetCaptureGenerator(CaptureGenerator generator)
{
    SIM_SET(s.generator = std::move(generator); s.loopback = false);
}
void WasapiDeviceSim::SetCaptureStartDelay(uint64_t frames)
{
    SIM_SET(s.captureStartDelay = frames);
}

void WasapiDeviceSim::SetLoopback(ULONG delayFrames)
{
    SIM_SET(s.loopback = true; s.loopbackDelay = delayFrames);
}

std::vector<int16_t> WasapiDeviceSim::Rendered() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->rendered;
}
std::vector<RenderPacket> WasapiDeviceSim::RenderPackets() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->renderPackets;
}
std::vector<int16_t> WasapiDeviceSim::Played() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->played;
}
uint64_t WasapiDeviceSim::CaptureFramesMade() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->captureFrames;
}
std::vector<InitializeCall> WasapiDeviceSim::Initializes() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->initializes;
}
EndpointStats WasapiDeviceSim::Stats(EDataFlow flow) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->stats[FlowIndex(flow)];
}
int WasapiDeviceSim::LiveObjects() const { return m_state->live.load(); }
int WasapiDeviceSim::Activations() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->activations;
}
int WasapiDeviceSim::DirectSoundLoaded() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->dsoundLoaded;
}
int WasapiDeviceSim::Registrations() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->registrations;
}
UINT32 WasapiDeviceSim::BufferFrames(EDataFlow flow) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->lastBufferFrames[FlowIndex(flow)];
}
uint64_t WasapiDeviceSim::DeviceFrame() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->DeviceFrameLocked();
}
uint64_t WasapiDeviceSim::UnansweredMoves() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->unansweredMoves;
}
uint64_t WasapiDeviceSim::ClockStalls() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->clockStalls;
}

}  // namespace devsim
