// The Kernel Streaming face's public side: the building blocks of the usual
// answers, and the simulator object with its knobs and records.
#include "device_sim/ks_sim_state.h"

#include "device/device_identity.h"

namespace devsim {

namespace kssim {

KsDeviceSim::State* g_sim = nullptr;

// The device model's records are the platform's.
static_assert(sizeof(HbxGuid) == sizeof(GUID), "GUID");
static_assert(sizeof(HbxIdentifier) == sizeof(KSIDENTIFIER), "KSIDENTIFIER");
static_assert(sizeof(HbxDataRange) == sizeof(KSDATARANGE), "KSDATARANGE");
static_assert(offsetof(HbxDataRange, majorFormat) == offsetof(KSDATARANGE, MajorFormat), "KSDATARANGE");
static_assert(offsetof(HbxDataRange, specifier) == offsetof(KSDATARANGE, Specifier), "KSDATARANGE");
static_assert(sizeof(HbxAudioRange) == sizeof(KSDATARANGE_AUDIO), "KSDATARANGE_AUDIO");
static_assert(offsetof(HbxAudioRange, maxRate) == offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency),
              "KSDATARANGE_AUDIO");
static_assert(sizeof(WAVEFORMATEX) == 18 && sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEX");
static_assert(HBX_AUDIO_POSITION == KSPROPERTY_AUDIO_POSITION, "KSPROPERTY_AUDIO_POSITION");
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION");

}  // namespace kssim

using namespace kssim;

KsDeviceSim::State::Device* KsDeviceSim::State::Find(const std::wstring& path) const
{
    for (const auto& device : devices)
        if (Lower(device->desc.path) == Lower(path))
            return device.get();
    return nullptr;
}

KsDeviceSim::State::Device& KsDeviceSim::State::Get(const std::wstring& path) const
{
    Device* device = Find(path);
    if (device == nullptr)
        throw std::runtime_error("no simulated interface with that path");
    return *device;
}

// --- building blocks ----------------------------------------------------------

KSPIN_INTERFACE StandardStreaming()
{
    KSPIN_INTERFACE item = {};
    item.Set = KSINTERFACESETID_Standard;
    item.Id = KSINTERFACE_STANDARD_STREAMING;
    return item;
}

KSPIN_MEDIUM StandardMedium()
{
    KSPIN_MEDIUM item = {};
    item.Set = KSMEDIUMSETID_Standard;
    item.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    return item;
}

KSDATARANGE_AUDIO AudioRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& subFormat)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

PinSpec StreamingPin(ULONG dataFlow, ULONG maxChannels, ULONG bits, ULONG rate)
{
    PinSpec pin;
    pin.communication = KSPIN_COMMUNICATION_SINK;
    pin.dataFlow = dataFlow;
    pin.interfaces = {StandardStreaming()};
    pin.mediums = {StandardMedium()};
    pin.ranges = {AudioRange(maxChannels, bits, bits, rate, rate)};
    pin.category = dataFlow == KSPIN_DATAFLOW_IN ? KSCATEGORY_AUDIO : PINNAME_CAPTURE;
    pin.name = dataFlow == KSPIN_DATAFLOW_IN ? L"Playback" : L"Recording";
    return pin;
}

PinSpec BridgePin(ULONG dataFlow, const GUID& category)
{
    PinSpec pin;
    pin.communication = KSPIN_COMMUNICATION_NONE;
    pin.dataFlow = dataFlow;
    pin.interfaces = {StandardStreaming()};
    pin.mediums = {StandardMedium()};
    KSDATARANGE_AUDIO analog = AudioRange(0, 0, 0, 0, 0);
    analog.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analog.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    pin.ranges = {analog};
    pin.category = category;
    pin.name = L"Jack";
    return pin;
}

FilterSpec HolbrixFilter()
{
    // The device model's own filter, as the tests' desc.
    const HbxFilter& model = *HbxHolbrixFilter();
    FilterSpec filter;
    for (uint32_t p = 0; p < model.pinCount; ++p) {
        const HbxPin& source = model.pins[p];
        PinSpec pin;
        pin.communication = source.communication;
        pin.dataFlow = source.dataFlow;
        const auto* interfaces = reinterpret_cast<const KSPIN_INTERFACE*>(source.interfaces);
        pin.interfaces.assign(interfaces, interfaces + source.interfaceCount);
        const auto* mediums = reinterpret_cast<const KSPIN_MEDIUM*>(source.mediums);
        pin.mediums.assign(mediums, mediums + source.mediumCount);
        const auto* ranges = reinterpret_cast<const KSDATARANGE_AUDIO*>(source.ranges);
        pin.ranges.assign(ranges, ranges + source.rangeCount);
        pin.instances = {source.possibleInstances, 0};
        memcpy(&pin.category, &source.category, sizeof(GUID));
        for (const uint16_t* c = source.name; *c != 0; ++c)
            pin.name.push_back(static_cast<wchar_t>(*c));
        filter.pins.push_back(pin);
    }
    for (uint32_t n = 0; n < model.nodeCount; ++n) {
        GUID node;
        memcpy(&node, &model.nodes[n], sizeof(GUID));
        filter.nodes.push_back(node);
    }
    return filter;
}

FilterSpec CodecFilter(ULONG dataFlow)
{
    FilterSpec filter;
    PinSpec stream = StreamingPin(dataFlow, 2, 16, 48000);
    stream.ranges = {AudioRange(2, 16, 24, 8000, 192000)};
    filter.pins = {stream, BridgePin(dataFlow == KSPIN_DATAFLOW_IN ? KSPIN_DATAFLOW_OUT
                                                                   : KSPIN_DATAFLOW_IN,
                                     KSNODETYPE_SPEAKER)};
    filter.nodes = {dataFlow == KSPIN_DATAFLOW_IN ? KSNODETYPE_DAC : KSNODETYPE_ADC};
    return filter;
}

std::wstring HolbrixPath(bool upperCase, const std::wstring& instance)
{
    wchar_t identity[32];
    _snwprintf(identity, 32, upperCase ? L"VID_%04X&PID_%04X" : L"vid_%04x&pid_%04x",
               kUsbVendorId, kUsbProductId);
    identity[31] = L'\0';
    return std::wstring(L"\\\\?\\usb#") + identity + L"&mi_00#" + instance +
           L"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
}

std::wstring CodecPath(const std::wstring& name)
{
    return L"\\\\?\\hdaudio#func_01&ven_10ec&dev_0892&subsys_1458a0c3&rev_1003#4&2f0c3a1&0&0001#"
           L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + name;
}

std::wstring HolbrixPathOfLength(size_t chars)
{
    std::wstring path = HolbrixPath();
    if (path.size() < chars)
        path.append(chars - path.size(), L'x');
    path.resize(chars);
    return path;
}

std::vector<InterfaceSpec> TypicalSystem()
{
    InterfaceSpec codecRender = {CodecPath(L"rearlineoutwave"), CodecFilter(KSPIN_DATAFLOW_IN),
                                 {true, SPINT_ACTIVE}, {false, 0}};
    InterfaceSpec codecCapture = {CodecPath(L"rearlineinwave"), CodecFilter(KSPIN_DATAFLOW_OUT),
                                  {false, 0}, {true, SPINT_ACTIVE}};
    InterfaceSpec holbrix = {HolbrixPath(), HolbrixFilter(), {true, SPINT_ACTIVE},
                             {true, SPINT_ACTIVE}};
    return {codecRender, codecCapture, holbrix};
}

int16_t PatternSample(uint64_t frame, int channel)
{
    return HbxPatternSample(frame, channel);
}

// --- the simulator object --------------------------------------------------------

KsDeviceSim::KsDeviceSim(Clock clock) : KsDeviceSim(std::vector<InterfaceSpec>(), clock) {}

KsDeviceSim::KsDeviceSim(std::vector<InterfaceSpec> interfaces, Clock clock)
    : m_state(std::make_unique<State>(clock))
{
    if (g_sim != nullptr)
        throw std::logic_error("one simulated device at a time");
    State& s = *m_state;
    // The WASAPI entries stay as they are (Win32, or a WASAPI simulator's).
    s.table = *g_pDeviceCalls;
    s.table.getClassDevs = State::GetClassDevs;
    s.table.enumDeviceInterfaces = State::EnumInterfaces;
    s.table.getDeviceInterfaceDetail = State::InterfaceDetail;
    s.table.getDeviceInterfaceAlias = State::InterfaceAlias;
    s.table.destroyDeviceInfoList = State::DestroyInfoList;
    s.table.createFile = State::CreateFile;
    s.table.deviceIoControl = State::IoControl;
    s.table.cancelIo = State::CancelIo;
    s.table.closeHandle = State::Close;
    s.table.findKsCreatePin = State::FindKsCreatePin;
    g_sim = &s;
    for (InterfaceSpec& desc : interfaces)
        AddInterface(std::move(desc));
    s.clock.Start(s, s.ClockPeriodMs());
    s.previous = g_pDeviceCalls;
    g_pDeviceCalls = &s.table;
}

KsDeviceSim::~KsDeviceSim()
{
    State& s = *m_state;
    s.clock.Stop();
    {
        std::lock_guard<SimLock> guard(s.lock);
        // Nothing stays pending on memory the simulator no longer watches.
        for (const Deferred& d : s.deferred)
            Complete(d.overlapped, kStatusCancelled, 0);
        for (HeldState& held : s.heldStates)
            held.pin = nullptr;
        s.ReleaseHeldStates(false);
        for (auto& entry : s.handles) {
            if (entry.second.kind == Handle::Pin)
                s.CancelAll(*entry.second.pin, kStatusCancelled);
            ::CloseHandle(entry.first);
        }
        for (auto& entry : s.infoSets)
            ::CloseHandle(entry.first);
    }
    g_pDeviceCalls = s.previous;
    g_sim = nullptr;
}

void KsDeviceSim::AddInterface(InterfaceSpec desc)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    auto device = std::make_unique<Device>();
    for (const PinSpec& pin : desc.filter.pins) {
        PinRecord record;
        record.instances = {pin.instances.PossibleCount, 0};
        device->pins.push_back(record);
    }
    device->desc = std::move(desc);
    m_state->devices.push_back(std::move(device));
}

void KsDeviceSim::SetKsUserPresent(bool present)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->ksUserPresent = present;
}

void KsDeviceSim::FailClassDevs(bool fail)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failClassDevs = fail;
}

void KsDeviceSim::RefuseProperty(const std::wstring& path, ULONG pinId, ULONG property,
                                 DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const ULONG key = property == KSPROPERTY_PIN_CTYPES ? kAnyPin : pinId;
    if (error == 0)
        m_state->Get(path).refused.erase({key, property});
    else
        m_state->Get(path).refused[{key, property}] = error;
}

void KsDeviceSim::SetPropertyAnswer(const std::wstring& path, ULONG pinId, ULONG property,
                                    std::vector<BYTE> answer)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const ULONG key = property == KSPROPERTY_PIN_CTYPES ? kAnyPin : pinId;
    m_state->Get(path).answers[{key, property}] = std::move(answer);
}

void KsDeviceSim::RefuseTopologyNodes(const std::wstring& path, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).refuseNodes = error;
}

void KsDeviceSim::SetTopologyAnswer(const std::wstring& path, std::vector<BYTE> answer)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    device.nodesAnswerSet = true;
    device.nodesAnswer = std::move(answer);
}

void KsDeviceSim::PendPropertyRequests(bool pend)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->pendProperties = pend;
}

void KsDeviceSim::RefuseStateChanges(DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->refuseStates = error;
}

void KsDeviceSim::FailPinCreation(const std::wstring& path, ULONG pinId, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    if (error == 0)
        m_state->Get(path).failCreate.erase(pinId);
    else
        m_state->Get(path).failCreate[pinId] = error;
}

void KsDeviceSim::FailFilterOpen(const std::wstring& path, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).failOpen = error;
}

void KsDeviceSim::FailStreamRequests(int count, DWORD error)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failStreamCount = count;
    m_state->failStreamError = error;
}

void KsDeviceSim::RefuseStreamPositions(bool refuse)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->refusePositions = refuse;
}

void KsDeviceSim::HoldAfterFirstCaptureRequest(DWORD microseconds)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->holdAfterFirstCaptureUs = microseconds;
}

void KsDeviceSim::FailPlayedRequests(int count)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failPlayedCount = count;
}

void KsDeviceSim::FailCapturedRequests(int count)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->failCapturedCount = count;
}

void KsDeviceSim::LoseCaptureFrames(uint64_t frames)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->loseCapture = frames;
}

void KsDeviceSim::StarveRender(uint64_t frames)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->starveRender = frames;
}

void KsDeviceSim::SwapCaptureCompletions(bool swap)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->swapCaptureCompletions = swap;
}

void KsDeviceSim::SetRecording(bool record)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->recording = record;
}

void KsDeviceSim::HoldStateChanges(bool hold)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->holdStates = hold;
    if (!hold) {
        m_state->ReleaseHeldStates(true);
        m_state->Wake();
    }
}

size_t KsDeviceSim::HeldStateChanges() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->heldStates.size();
}

int KsDeviceSim::CompletionsIntoFreedMemory() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->freedCompletions;
}

void KsDeviceSim::HoldStreamRequests(bool hold)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->holdStreams = hold;
    m_state->Wake();
}

bool KsDeviceSim::FinishQueuedRequest(const std::wstring& path, ULONG pinId, size_t position)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    for (auto& entry : m_state->handles) {
        if (entry.second.kind != Handle::Pin || entry.second.device != &device ||
            entry.second.pin->pinId != pinId)
            continue;
        std::deque<Request>& queue = entry.second.pin->queue;
        if (position >= queue.size())
            return false;
        const Request request = queue[position];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
        if (!entry.second.pin->render) {
            auto* samples = static_cast<int16_t*>(request.header->Data);
            for (ULONG f = 0; f < request.frames; ++f)
                for (int c = 0; c < kChannels; ++c)
                    samples[f * kChannels + c] = HbxPatternSample(f, c);
            request.header->DataUsed = request.frames * kFrameBytes;
        }
        ++device.pins[pinId].stats.completed;
        if (!Complete(request.overlapped, kStatusSuccess, request.header->Size))
            ++m_state->freedCompletions;
        return true;
    }
    return false;
}

void KsDeviceSim::Unplug(const std::wstring& path)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    device.present = false;
    for (auto& entry : m_state->handles) {
        if (entry.second.device != &device)
            continue;
        entry.second.gone = true;
        if (entry.second.kind == Handle::Pin) {
            m_state->CancelAll(*entry.second.pin, kStatusDeviceGone);
            entry.second.pin->state = KSSTATE_STOP;
        }
    }
}

void KsDeviceSim::Replug(const std::wstring& path)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->Get(path).present = true;
}

void KsDeviceSim::SetCaptureGenerator(CaptureGenerator generator)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    m_state->generator = std::move(generator);
    m_state->loopback = false;
}

void KsDeviceSim::SetLoopback(ULONG delayFrames)
{
    std::lock_guard<SimLock> guard(m_state->lock);
    if (delayFrames >= kLoopbackFrames)
        throw std::invalid_argument("loopback delay too long");
    m_state->loopback = true;
    m_state->loop.delay = delayFrames;
}

std::vector<int16_t> KsDeviceSim::Rendered(const std::wstring& path) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).rendered;
}

StreamStats KsDeviceSim::Stats(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    StreamStats stats = device.pins.at(pinId).stats;
    for (const auto& entry : m_state->handles)
        if (entry.second.kind == Handle::Pin && entry.second.device == &device &&
            entry.second.pin->pinId == pinId) {
            stats.queued += entry.second.pin->queue.size();
            stats.heldBack += entry.second.pin->heldBack != nullptr ? 1 : 0;
        }
    return stats;
}

std::vector<const void*> KsDeviceSim::QueuedData(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    Device& device = m_state->Get(path);
    std::vector<const void*> data;
    for (const auto& entry : m_state->handles)
        if (entry.second.kind == Handle::Pin && entry.second.device == &device &&
            entry.second.pin->pinId == pinId)
            for (const Request& request : entry.second.pin->queue)
                data.push_back(request.header->Data);
    return data;
}

std::vector<KSSTATE> KsDeviceSim::StatesSet(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).pins.at(pinId).states;
}

std::vector<BYTE> KsDeviceSim::LastConnectRequest() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->lastConnect;
}

ULONG KsDeviceSim::PinCreations() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->pinCreations;
}

ULONG KsDeviceSim::CurrentInstances(const std::wstring& path, ULONG pinId) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->Get(path).pins.at(pinId).instances.CurrentCount;
}

int KsDeviceSim::OpenHandles() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return static_cast<int>(m_state->handles.size());
}

int KsDeviceSim::OpenInfoSets() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return static_cast<int>(m_state->infoSets.size());
}

ULONG KsDeviceSim::PropertyRequests(const std::wstring& path, ULONG property) const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    const auto& counts = m_state->Get(path).propertyRequests;
    auto it = counts.find(property);
    return it == counts.end() ? 0 : it->second;
}

uint64_t KsDeviceSim::DeviceFrame() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->frameNow;
}

uint64_t KsDeviceSim::UnansweredMoves() const
{
    std::lock_guard<SimLock> guard(m_state->lock);
    return m_state->unansweredMoves;
}

}  // namespace devsim
