// The device model; see device_core.h. Compiled both into the simulator and,
// freestanding, into the kernel-mode test device: nothing here may use the
// C++ runtime (no new, no exceptions, no statics with constructors).
#include "device_core.h"

#include <string.h>

namespace {

// Pin property ids and pin kinds (KSPROPERTY_PIN_*, KSPIN_*).
constexpr uint32_t kPinCInstances = 0;
constexpr uint32_t kPinCTypes = 1;
constexpr uint32_t kPinDataFlow = 2;
constexpr uint32_t kPinDataRanges = 3;
constexpr uint32_t kPinInterfaces = 5;
constexpr uint32_t kPinMediums = 6;
constexpr uint32_t kPinCommunication = 7;
constexpr uint32_t kPinGlobalCInstances = 8;
constexpr uint32_t kPinCategory = 11;
constexpr uint32_t kPinName = 12;
constexpr uint32_t kCommunicationNone = 0;
constexpr uint32_t kCommunicationSink = 1;
constexpr uint32_t kCommunicationBoth = 3;
constexpr uint32_t kDataFlowIn = 1;
constexpr uint32_t kDataFlowOut = 2;
constexpr uint32_t kStateRun = 3;
constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// WAVEFORMATEX is packed to 2 bytes (18 in all); read it field by field.
constexpr uint32_t kDataFormatBytes = sizeof(HbxDataRange);  // KSDATAFORMAT
constexpr uint32_t kWaveBytes = 18;
constexpr uint32_t kExtensibleBytes = 40;

constexpr HbxGuid kInterfaceSetStandard = {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr HbxGuid kMediumSetStandard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr HbxGuid kTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr HbxGuid kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr HbxGuid kSubtypeAnalog = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
constexpr HbxGuid kSpecifierWave = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr HbxGuid kSpecifierNone = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr HbxGuid kPinNameCapture = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
constexpr HbxGuid kNodeSpeaker = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr HbxGuid kNodeMicrophone = {0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr HbxGuid kNodeDac = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr HbxGuid kNodeVolume = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr HbxGuid kNodeAdc = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

constexpr HbxIdentifier kStreaming[] = {{kInterfaceSetStandard, 0, 0}};
constexpr HbxIdentifier kAnyInstance[] = {{kMediumSetStandard, 0, 0}};
constexpr HbxAudioRange kPcmRange[] = {
    {{sizeof(HbxAudioRange), 0, 0, 0, kTypeAudio, kSubtypePcm, kSpecifierWave},
     HBX_CHANNELS, 16, 16, HBX_SAMPLE_RATE, HBX_SAMPLE_RATE, 0}};
constexpr HbxAudioRange kAnalogRange[] = {
    {{sizeof(HbxAudioRange), 0, 0, 0, kTypeAudio, kSubtypeAnalog, kSpecifierNone}, 0, 0, 0, 0, 0, 0}};
constexpr uint16_t kPlayback[] = {'P', 'l', 'a', 'y', 'b', 'a', 'c', 'k', 0};
constexpr uint16_t kRecording[] = {'R', 'e', 'c', 'o', 'r', 'd', 'i', 'n', 'g', 0};
constexpr uint16_t kJack[] = {'J', 'a', 'c', 'k', 0};

constexpr HbxPin kHolbrixPins[] = {
    {kCommunicationSink, kDataFlowIn, kStreaming, 1, kAnyInstance, 1, kPcmRange, 1, 1,
     {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}, kPlayback},
    {kCommunicationNone, kDataFlowOut, kStreaming, 1, kAnyInstance, 1, kAnalogRange, 1, 1,
     kNodeSpeaker, kJack},
    {kCommunicationNone, kDataFlowIn, kStreaming, 1, kAnyInstance, 1, kAnalogRange, 1, 1,
     kNodeMicrophone, kJack},
    {kCommunicationSink, kDataFlowOut, kStreaming, 1, kAnyInstance, 1, kPcmRange, 1, 1,
     kPinNameCapture, kRecording},
};
constexpr HbxGuid kHolbrixNodes[] = {kNodeDac, kNodeVolume, kNodeAdc};
constexpr HbxFilter kHolbrix = {kHolbrixPins, 4, kHolbrixNodes, 3};

uint16_t Read16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t Read32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Writes a value answer.
uint32_t Value(const void* value, uint32_t size, void* out, uint32_t outSize, uint32_t* needed)
{
    *needed = size;
    if (out != nullptr && outSize >= size)
        memcpy(out, value, size);
    return HBX_STATUS_SUCCESS;
}

// Writes a KSMULTIPLE_ITEM answer: { Size, Count } then the items.
uint32_t MultipleItem(const void* items, uint32_t count, uint32_t itemSize, void* out,
                      uint32_t outSize, uint32_t* needed)
{
    const uint32_t header[2] = {8 + count * itemSize, count};
    *needed = header[0];
    if (out != nullptr && outSize >= header[0]) {
        memcpy(out, header, sizeof(header));
        if (count != 0)
            memcpy(static_cast<uint8_t*>(out) + sizeof(header), items, count * itemSize);
    }
    return HBX_STATUS_SUCCESS;
}

bool Listed(const HbxIdentifier* items, uint32_t count, const HbxIdentifier* id)
{
    for (uint32_t i = 0; i < count; ++i)
        if (HbxSameGuid(&items[i].set, &id->set) && items[i].id == id->id)
            return true;
    return false;
}

bool Matches(const HbxGuid& ranged, const HbxGuid& asked)
{
    static constexpr HbxGuid kNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    return HbxSameGuid(&ranged, &kNull) || HbxSameGuid(&ranged, &asked);
}

}  // namespace

extern "C" {

const HbxGuid kHbxCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const HbxGuid kHbxCategoryRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const HbxGuid kHbxCategoryCapture = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const HbxGuid kHbxPropsetPin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
const HbxGuid kHbxPropsetTopology = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
const HbxGuid kHbxPropsetConnection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
const HbxGuid kHbxPropsetAudio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

const HbxFilter* HbxHolbrixFilter(void)
{
    return &kHolbrix;
}

int HbxSameGuid(const HbxGuid* a, const HbxGuid* b)
{
    return memcmp(a, b, sizeof(HbxGuid)) == 0;
}

uint32_t HbxPinProperty(const HbxFilter* filter, uint32_t pinId, uint32_t property,
                        uint32_t currentInstances, void* out, uint32_t outSize, uint32_t* needed)
{
    *needed = 0;
    if (property == kPinCTypes)
        return Value(&filter->pinCount, sizeof(uint32_t), out, outSize, needed);
    if (pinId >= filter->pinCount)
        return HBX_STATUS_INVALID_PARAMETER;
    const HbxPin& pin = filter->pins[pinId];
    switch (property) {
    case kPinCommunication: return Value(&pin.communication, 4, out, outSize, needed);
    case kPinDataFlow: return Value(&pin.dataFlow, 4, out, outSize, needed);
    case kPinCInstances:
    case kPinGlobalCInstances: {
        const uint32_t instances[2] = {pin.possibleInstances, currentInstances};
        return Value(instances, sizeof(instances), out, outSize, needed);
    }
    case kPinCategory: return Value(&pin.category, sizeof(HbxGuid), out, outSize, needed);
    case kPinInterfaces:
        return MultipleItem(pin.interfaces, pin.interfaceCount, sizeof(HbxIdentifier), out,
                            outSize, needed);
    case kPinMediums:
        return MultipleItem(pin.mediums, pin.mediumCount, sizeof(HbxIdentifier), out, outSize,
                            needed);
    case kPinDataRanges:
        return MultipleItem(pin.ranges, pin.rangeCount, sizeof(HbxAudioRange), out, outSize,
                            needed);
    case kPinName: {
        uint32_t chars = 0;
        while (pin.name[chars] != 0)
            ++chars;
        return Value(pin.name, (chars + 1) * 2, out, outSize, needed);
    }
    default:
        return HBX_STATUS_NOT_FOUND;
    }
}

uint32_t HbxNodesProperty(const HbxFilter* filter, void* out, uint32_t outSize, uint32_t* needed)
{
    return MultipleItem(filter->nodes, filter->nodeCount, sizeof(HbxGuid), out, outSize, needed);
}

uint32_t HbxAnswerStatus(uint32_t needed, uint32_t outSize, uint32_t* returned)
{
    *returned = needed;
    if (outSize == 0 && needed != 0)
        return HBX_STATUS_BUFFER_OVERFLOW;  // a size query: the size goes back
    if (outSize < needed) {
        *returned = 0;
        return HBX_STATUS_BUFFER_TOO_SMALL;
    }
    return HBX_STATUS_SUCCESS;
}

uint32_t HbxCheckConnect(const HbxPin* pin, const HbxIdentifier* interface_,
                         const HbxIdentifier* medium, int pinToHandleSet, const void* format,
                         uint32_t formatBytes)
{
    if (pin->communication != kCommunicationSink && pin->communication != kCommunicationBoth)
        return HBX_STATUS_INVALID_PARAMETER;
    if (!Listed(pin->interfaces, pin->interfaceCount, interface_) ||
        !Listed(pin->mediums, pin->mediumCount, medium) || pinToHandleSet)
        return HBX_STATUS_INVALID_PARAMETER;
    if (formatBytes < kDataFormatBytes + kWaveBytes)
        return HBX_STATUS_INVALID_PARAMETER;
    HbxDataRange ks;
    memcpy(&ks, format, sizeof(ks));
    if (ks.formatSize < kDataFormatBytes + kWaveBytes || ks.formatSize > formatBytes ||
        ks.flags != 0 || !HbxSameGuid(&ks.specifier, &kSpecifierWave))
        return HBX_STATUS_INVALID_PARAMETER;
    const uint8_t* wave = static_cast<const uint8_t*>(format) + kDataFormatBytes;
    const uint16_t tag = Read16(wave), channels = Read16(wave + 2), blockAlign = Read16(wave + 12),
                   bits = Read16(wave + 14), extra = Read16(wave + 16);
    const uint32_t rate = Read32(wave + 4), bytesPerSecond = Read32(wave + 8);
    const uint32_t waveBytes = tag == kWaveFormatPcm ? kWaveBytes : kWaveBytes + extra;
    if (ks.formatSize != kDataFormatBytes + waveBytes ||
        blockAlign != static_cast<uint32_t>(channels) * bits / 8 ||
        bytesPerSecond != rate * blockAlign || ks.sampleSize != blockAlign)
        return HBX_STATUS_INVALID_PARAMETER;
    if (tag == kWaveFormatExtensible) {
        if (waveBytes < kExtensibleBytes)
            return HBX_STATUS_INVALID_PARAMETER;
        HbxGuid subFormat;
        memcpy(&subFormat, wave + 24, sizeof(subFormat));
        if (!HbxSameGuid(&subFormat, &ks.subFormat) || Read16(wave + 18) > bits)
            return HBX_STATUS_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < pin->rangeCount; ++i) {
        const HbxAudioRange& range = pin->ranges[i];
        if (Matches(range.range.majorFormat, ks.majorFormat) &&
            Matches(range.range.subFormat, ks.subFormat) &&
            Matches(range.range.specifier, ks.specifier) && channels <= range.maxChannels &&
            bits >= range.minBits && bits <= range.maxBits && rate >= range.minRate &&
            rate <= range.maxRate)
            return HBX_STATUS_SUCCESS;
    }
    return HBX_STATUS_NO_MATCH;  // no range takes the format
}

int HbxStateValid(uint32_t state)
{
    return state <= kStateRun;
}

uint64_t HbxFramesDue(uint64_t elapsed, uint64_t frequency)
{
    // Split so that days of ticks times the rate cannot overflow.
    return elapsed / frequency * HBX_SAMPLE_RATE + elapsed % frequency * HBX_SAMPLE_RATE / frequency;
}

int16_t HbxPatternSample(uint64_t frame, int channel)
{
    // Every channel its own ramp, so a swapped or shifted channel shows.
    return static_cast<int16_t>(
        static_cast<uint16_t>(frame * 7 + static_cast<uint64_t>(channel) * 8191));
}

void HbxLoopPlay(HbxLoop* loop, uint64_t frame, const int16_t samples[HBX_CHANNELS])
{
    memcpy(loop->ring[frame % HBX_LOOP_FRAMES], samples, HBX_FRAME_BYTES);
}

void HbxLoopSilence(HbxLoop* loop, uint64_t frame)
{
    memset(loop->ring[frame % HBX_LOOP_FRAMES], 0, HBX_FRAME_BYTES);
}

void HbxLoopCapture(const HbxLoop* loop, uint64_t frame, int16_t samples[HBX_CHANNELS])
{
    if (frame < loop->delay)
        memset(samples, 0, HBX_FRAME_BYTES);
    else
        memcpy(samples, loop->ring[(frame - loop->delay) % HBX_LOOP_FRAMES], HBX_FRAME_BYTES);
}

}  // extern "C"
