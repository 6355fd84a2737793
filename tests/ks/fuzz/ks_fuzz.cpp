// Fuzzes every answer the KS layer reads from a device: SetupAPI's interface
// lists, details and aliases, the filters' pin counts and topology nodes, every
// pin property, KsCreatePin and the state sets. Each case bends one or a few
// answers of a small system (an on-board codec and the USB interface) and runs
// what init, start and stop do: both discoveries twice, the state changes,
// the topology nodes of every filter, and now and then a scan of plain
// filters; then it releases everything. Every answer buffer the KS layer
// reads ends at a PAGE_NOACCESS page.
//
// A case fails on a crash (the process ends with the case printed), a read or
// write past an array, a value taken from bytes the device did not report, a
// list walked past the bytes reported, more device calls than any sane answer
// needs, a handle, information set or array left behind, or a misused handle.
//
//   ks_fuzz [--cases N] [--from K] [--seed S] [--case K] [--show F]
// The first cases go through the small mutations exhaustively (a truncation
// at every byte of every answer, header fields, counts, sizes, paths); the
// rest are random, reproducible from the seed and the case number.
#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_identity.h"
#include "fuzz/event_pool.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/guarded_heap.h"
#include "ks/audfilter.h"
#include "ks/audpin.h"
#include "ks/discovery.h"
#include "ks/enum.h"
#include "ks/records.h"

namespace ksfuzz {
namespace {

// --- the system every case starts from ---------------------------------------

template <class T>
std::vector<BYTE> Bytes(const T& value)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    return std::vector<BYTE>(p, p + sizeof(T));
}

Answer ValueAnswer(std::vector<BYTE> bytes)
{
    Answer answer;
    answer.bytes = std::move(bytes);
    return answer;
}

Answer ListAnswer(ULONG count, const std::vector<BYTE>& items)
{
    KSMULTIPLE_ITEM header = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + items.size()), count};
    Answer answer;
    answer.bytes = Bytes(header);
    answer.bytes.insert(answer.bytes.end(), items.begin(), items.end());
    return answer;
}

KSDATARANGE_AUDIO AudioRange(ULONG channels)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 44100;
    return range;
}

std::vector<BYTE> NameBytes(const std::wstring& name)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(name.c_str());
    return std::vector<BYTE>(p, p + (name.size() + 1) * sizeof(wchar_t));
}

PinModel Pin(ULONG communication, ULONG dataFlow, ULONG channels, const std::wstring& name)
{
    PinModel pin;
    pin.answers[kCommunication] = ValueAnswer(Bytes(communication));
    KSPIN_INTERFACE streaming = {};
    streaming.Set = KSINTERFACESETID_Standard;
    streaming.Id = KSINTERFACE_STANDARD_STREAMING;
    KSPIN_INTERFACE looped = streaming;
    looped.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
    std::vector<BYTE> interfaces = Bytes(looped);
    const std::vector<BYTE> standard = Bytes(streaming);
    interfaces.insert(interfaces.end(), standard.begin(), standard.end());
    pin.answers[kInterfaces] = ListAnswer(2, interfaces);
    KSPIN_MEDIUM medium = {};
    medium.Set = KSMEDIUMSETID_Standard;
    medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    pin.answers[kMediums] = ListAnswer(1, Bytes(medium));
    // A stereo range first: the walk must get past it to the one that fits.
    std::vector<BYTE> ranges = Bytes(AudioRange(2));
    const std::vector<BYTE> second = Bytes(AudioRange(channels));
    ranges.insert(ranges.end(), second.begin(), second.end());
    pin.answers[kDataRanges] = ListAnswer(2, ranges);
    pin.answers[kDataFlow] = ValueAnswer(Bytes(dataFlow));
    const KSPIN_CINSTANCES instances = {1, 0};
    pin.answers[kCInstances] = ValueAnswer(Bytes(instances));
    pin.answers[kGlobalCInstances] = ValueAnswer(Bytes(instances));
    pin.answers[kCategory] = ValueAnswer(Bytes(KSCATEGORY_AUDIO));
    pin.answers[kName] = ValueAnswer(NameBytes(name));
    return pin;
}

FilterModel Filter(std::vector<PinModel> pins)
{
    FilterModel filter;
    filter.pinCount = ValueAnswer(Bytes(static_cast<ULONG>(pins.size())));
    std::vector<BYTE> nodes;
    for (ULONG i = 0; i < 3; ++i) {
        GUID node = {0x1000 + i, 0x2000, 0x3000, {1, 2, 3, 4, 5, 6, 7, static_cast<BYTE>(i)}};
        const std::vector<BYTE> bytes = Bytes(node);
        nodes.insert(nodes.end(), bytes.begin(), bytes.end());
    }
    filter.nodes = ListAnswer(3, nodes);
    filter.pins = std::move(pins);
    return filter;
}

std::wstring Identity()
{
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);
    return identity;
}

SystemModel BaseSystem()
{
    SystemModel system;
    // The codec: render sink 0, bridge 1; the USB interface: render sink 0,
    // bridge 1, capture sink 2.
    system.filters.push_back(Filter({Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN, 2, L"Speakers"),
                                     Pin(KSPIN_COMMUNICATION_NONE, KSPIN_DATAFLOW_OUT, 2, L"Jack")}));
    system.filters.push_back(
        Filter({Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN, 4, L"Holbrix Out"),
                Pin(KSPIN_COMMUNICATION_NONE, KSPIN_DATAFLOW_OUT, 4, L"Line"),
                Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_OUT, 4, L"Holbrix In")}));
    InterfaceModel codec;
    codec.path = L"\\\\?\\hdaudio#func_01&ven_10ec&dev_0892#4&2b5c&0&0001#"
                 L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\rearlineoutwave";
    codec.filter = 0;
    codec.capture.present = false;
    InterfaceModel usb;
    usb.path = L"\\\\?\\usb#" + Identity() +
               L"&mi_01#7&1f2e3d&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
    usb.filter = 1;
    system.interfaces = {codec, usb};
    system.state = ValueAnswer({});
    return system;
}

// --- mutations ------------------------------------------------------------------

enum SiteKind : uint32_t {
    kPinAnswer,   // filter, pin, property
    kPinCount,    // filter
    kNodes,       // filter
    kStateSet,
    kMember,      // interface
    kListing,
    kFilterOpen,  // filter
    kPinCreate,   // filter, pin
};

enum Op : uint32_t {
    // on an answer
    kTruncate,     // a: bytes kept (the size query names the cut size)
    kShortReport,  // a: bytes reported of a whole answer
    kReport,       // a: the byte count reported
    kClaim,        // a: the size the size query names
    kSizeError,    // a: the size query's error (0: success)
    kFail,         // a: error, b: scribble
    kPending,      // a: status
    kSetU32,       // a: offset, b: value
    kSetByte,      // a: offset, b: value
    kExtend,       // a: bytes, b: seed
    kFlipBit,      // a: bit
    kFill,         // a: bytes appended, b: their value
    // on an interface
    kPath,         // a: characters, b: 1 unterminated, 2 identity at the end
    kDetailFails,
    kAlias,        // a: 0 render, 1 capture; b: flags, or ~0u for no alias
    // elsewhere
    kListed,       // a: members SetupAPI lists
    kNoInfoSet,
    kOpenError,    // a: error
    kCreateError,  // a: code
    kCreateNull,
};

struct Mutation {
    SiteKind site;
    uint32_t filter = 0;
    uint32_t pin = 0;
    uint32_t property = 0;
    uint32_t member = 0;
    Op op;
    uint32_t a = 0;
    uint32_t b = 0;
};

Answer* AnswerAt(SystemModel& system, const Mutation& m)
{
    switch (m.site) {
    case kPinAnswer:
        return &system.filters[m.filter].pins[m.pin].answers[m.property];
    case kPinCount:
        return &system.filters[m.filter].pinCount;
    case kNodes:
        return &system.filters[m.filter].nodes;
    case kStateSet:
        return &system.state;
    default:
        return nullptr;
    }
}

void PutU32(std::vector<BYTE>& bytes, size_t offset, uint32_t value)
{
    if (bytes.size() < offset + 4)
        bytes.resize(offset + 4);
    memcpy(bytes.data() + offset, &value, 4);
}

// Poison must only ever come from the device's unreported bytes.
BYTE NoPoison(uint32_t value)
{
    const BYTE b = static_cast<BYTE>(value);
    return b == kPoison ? static_cast<BYTE>(kPoison - 1) : b;
}
uint32_t NoPoison32(uint32_t value)
{
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= static_cast<uint32_t>(NoPoison(value >> (8 * i))) << (8 * i);
    return out;
}

std::wstring PathOf(uint32_t chars, bool identityLast)
{
    const std::wstring identity = Identity();
    std::wstring path;
    if (!identityLast)
        path = L"\\\\?\\usb#" + identity + L"#";
    while (path.size() + (identityLast ? identity.size() : 0) < chars)
        path += static_cast<wchar_t>(L'a' + path.size() % 26);
    if (identityLast)
        path += identity;
    path.resize(chars, L'z');
    return path;
}

void Apply(SystemModel& system, const Mutation& m)
{
    if (Answer* answer = AnswerAt(system, m)) {
        switch (m.op) {
        case kTruncate:
            answer->bytes.resize(std::min<size_t>(m.a, answer->bytes.size()));
            break;
        case kShortReport:
        case kReport:
            answer->hasReturned = true;
            answer->returned = m.a;
            break;
        case kClaim:
            answer->hasClaimed = true;
            answer->claimed = m.a;
            break;
        case kSizeError:
            answer->sizeError = m.a;
            break;
        case kFail:
            answer->error = m.a;
            answer->scribble = m.b != 0;
            break;
        case kPending:
            answer->pending = true;
            answer->pendingStatus = static_cast<LONG>(m.a);
            break;
        case kSetU32:
            PutU32(answer->bytes, m.a, NoPoison32(m.b));
            break;
        case kSetByte:
            if (answer->bytes.size() <= m.a)
                answer->bytes.resize(m.a + 1);
            answer->bytes[m.a] = NoPoison(m.b);
            break;
        case kExtend: {
            uint32_t x = m.b | 1;
            for (uint32_t i = 0; i < m.a; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                answer->bytes.push_back(NoPoison(x));
            }
            break;
        }
        case kFill:
            answer->bytes.insert(answer->bytes.end(), m.a, NoPoison(m.b));
            break;
        case kFlipBit:
            if (!answer->bytes.empty()) {
                BYTE& byte = answer->bytes[(m.a / 8) % answer->bytes.size()];
                byte = NoPoison(byte ^ (1u << (m.a % 8)));
            }
            break;
        default:
            break;
        }
        return;
    }
    switch (m.site) {
    case kMember: {
        InterfaceModel& member = system.interfaces[m.member];
        if (m.op == kPath) {
            member.path = PathOf(m.a, (m.b & 2) != 0);
            member.terminated = (m.b & 1) == 0;
        } else if (m.op == kDetailFails) {
            member.detailFails = true;
        } else if (m.op == kAlias) {
            AliasModel& alias = m.a == 0 ? member.render : member.capture;
            alias.present = m.b != ~0u;
            alias.flags = m.b;
        }
        break;
    }
    case kListing:
        if (m.op == kListed)
            system.listed = m.a;
        else
            system.noInfoSet = true;
        break;
    case kFilterOpen:
        system.filters[m.filter].openError = m.a;
        break;
    case kPinCreate:
        if (m.op == kCreateNull)
            system.filters[m.filter].pins[m.pin].createNullHandle = true;
        else
            system.filters[m.filter].pins[m.pin].createError = m.a;
        break;
    default:
        break;
    }
}

std::string Describe(const Mutation& m)
{
    char site[96];
    switch (m.site) {
    case kPinAnswer:
        snprintf(site, sizeof(site), "filter %u pin %u %s", m.filter, m.pin, NameOf(m.property));
        break;
    case kPinCount:
        snprintf(site, sizeof(site), "filter %u CTYPES", m.filter);
        break;
    case kNodes:
        snprintf(site, sizeof(site), "filter %u TOPOLOGY_NODES", m.filter);
        break;
    case kStateSet:
        snprintf(site, sizeof(site), "CONNECTION_STATE set");
        break;
    case kMember:
        snprintf(site, sizeof(site), "interface %u", m.member);
        break;
    case kListing:
        snprintf(site, sizeof(site), "SetupAPI list");
        break;
    case kFilterOpen:
        snprintf(site, sizeof(site), "filter %u open", m.filter);
        break;
    case kPinCreate:
        snprintf(site, sizeof(site), "filter %u pin %u KsCreatePin", m.filter, m.pin);
        break;
    }
    static const char* const kOps[] = {
        "truncated to %u bytes", "%u bytes reported of the whole answer", "byte count %u reported",
        "size query names %u", "size query error %u", "fails with %u (scribble %u)",
        "completes later, status 0x%x", "u32 at %u = 0x%x", "byte at %u = 0x%x",
        "%u bytes appended (seed %u)", "bit %u flipped", "%u bytes of 0x%x appended", "path of %u chars (mode %u)",
        "detail fails", "alias %u flags 0x%x", "%u members listed", "no information set",
        "open fails with %u", "KsCreatePin answers 0x%x", "KsCreatePin gives a null handle",
    };
    char op[96];
    snprintf(op, sizeof(op), kOps[m.op], m.a, m.b);
    return std::string(site) + ": " + op;
}

// --- exhaustive mutations ----------------------------------------------------------

const uint32_t kInteresting[] = {
    0,          1,          2,          3,          4,          7,          8,
    9,          15,         16,         17,         23,         24,         25,
    31,         32,         33,         55,         56,         57,         63,
    64,         65,         87,         88,         89,         95,         96,
    97,         127,        128,        255,        256,        257,        0x3FF,
    0x400,      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0xFFFFF,    0x100000,
    0x100001,   0x0AAAAAAB, 0x10000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFF8,
    0xFFFFFFFE, 0xFFFFFFFF,
};
const uint32_t kCounts[] = {0,          1,          2,          3,          4,          5,
                            0x0AAAAAAB, 0x10000001, 0x2E8BA2E9, 0x7FFFFFFF, 0x80000000,
                            0xFFFFFFFF};
const uint32_t kErrors[] = {ERROR_NOT_FOUND,    ERROR_MORE_DATA,         ERROR_INSUFFICIENT_BUFFER,
                            ERROR_SET_NOT_FOUND, ERROR_GEN_FAILURE,      ERROR_DEV_NOT_EXIST,
                            ERROR_IO_PENDING,    ERROR_OPERATION_ABORTED, 0xFFFFFFFF};
const uint32_t kStatuses[] = {0,          0x80000005 /* STATUS_BUFFER_OVERFLOW */,
                              0xC0000023 /* STATUS_BUFFER_TOO_SMALL */,
                              0xC0000225 /* STATUS_NOT_FOUND */, 0xC0000120 /* cancelled */};
const uint32_t kCreateCodes[] = {ERROR_NOT_FOUND, ERROR_NO_SYSTEM_RESOURCES, ERROR_GEN_FAILURE,
                                 0x7FFFFFFF,      0x80000000,                0xC0000001,
                                 0xFFFFFFFF,      0x00010001};

struct SiteRef {
    SiteKind kind;
    uint32_t filter, pin, property;
};

std::vector<SiteRef> AnswerSites(const SystemModel& system)
{
    std::vector<SiteRef> sites;
    for (uint32_t f = 0; f < system.filters.size(); ++f) {
        sites.push_back({kPinCount, f, 0, 0});
        sites.push_back({kNodes, f, 0, 0});
        for (uint32_t p = 0; p < system.filters[f].pins.size(); ++p)
            for (uint32_t q = 0; q < kPinPropertyCount; ++q)
                sites.push_back({kPinAnswer, f, p, q});
    }
    sites.push_back({kStateSet, 0, 0, 0});
    return sites;
}

Mutation At(const SiteRef& s, Op op, uint32_t a = 0, uint32_t b = 0)
{
    Mutation m;
    m.site = s.kind;
    m.filter = s.filter;
    m.pin = s.pin;
    m.property = s.property;
    m.op = op;
    m.a = a;
    m.b = b;
    return m;
}

const Answer* AnswerOf(const SystemModel& system, const SiteRef& s)
{
    return AnswerAt(const_cast<SystemModel&>(system), At(s, kTruncate));
}

bool IsList(const SiteRef& s)
{
    return s.kind == kNodes || (s.kind == kPinAnswer && IsListProperty(static_cast<int>(s.property)));
}

using Case = std::vector<Mutation>;

Mutation Other(SiteKind site, Op op, uint32_t a = 0, uint32_t b = 0)
{
    Mutation m;
    m.site = site;
    m.op = op;
    m.a = a;
    m.b = b;
    return m;
}

std::vector<Case> ExhaustiveCases(const SystemModel& base)
{
    std::vector<Case> out;
    for (const SiteRef& s : AnswerSites(base)) {
        const Answer* answer = AnswerOf(base, s);
        const uint32_t size = static_cast<uint32_t>(answer->bytes.size());
        // A truncation at every byte, cut consistently and reported short.
        for (uint32_t k = 0; k < size; ++k) {
            out.push_back({At(s, kTruncate, k)});
            out.push_back({At(s, kShortReport, k)});
        }
        for (uint32_t v : {size + 1, size + 8, 0x1000u, 0x100000u, 0x100001u, 0xFFFFFFFFu})
            out.push_back({At(s, kReport, v)});
        for (uint32_t e : kErrors) {
            out.push_back({At(s, kFail, e, 0)});
            out.push_back({At(s, kFail, e, 1)});
        }
        for (uint32_t status : kStatuses) {
            out.push_back({At(s, kPending, status)});
            out.push_back({At(s, kPending, status), At(s, kReport, size + 1)});
        }
        out.push_back({At(s, kExtend, 64, size)});
        if (IsList(s)) {
            // The header's Size and Count, every pair of the interesting values.
            std::vector<uint32_t> sizes(std::begin(kInteresting), std::end(kInteresting));
            for (uint32_t v : {size - 1, size + 1, size - 8, size - 24})
                sizes.push_back(v);
            for (uint32_t sz : sizes)
                for (uint32_t count : kCounts)
                    out.push_back({At(s, kSetU32, 0, sz), At(s, kSetU32, 4, count)});
            // The size query naming another size, failing or succeeding.
            for (uint32_t v : {0u, 1u, 7u, 8u, size - 1, size + 1, 2 * size, 0x100000u,
                               0x100001u, 0xFFFFFFFFu}) {
                out.push_back({At(s, kClaim, v)});
                out.push_back({At(s, kClaim, v), At(s, kSizeError, 0)});
            }
            for (uint32_t e : {0u, uint32_t{ERROR_INSUFFICIENT_BUFFER}, uint32_t{ERROR_NOT_FOUND},
                               uint32_t{ERROR_IO_PENDING}})
                out.push_back({At(s, kSizeError, e)});
        }
        if (s.kind == kPinAnswer && s.property == kDataRanges) {
            // Each range's FormatSize, and fields the walk decides by.
            for (uint32_t first : {8u, 8u + 88u})
                for (uint32_t v : kInteresting)
                    out.push_back({At(s, kSetU32, first, v)});
            for (uint32_t at : {8u + 16u, 8u + 32u, 8u + 48u, 8u + 64u, 8u + 88u + 16u,
                                8u + 88u + 32u, 8u + 88u + 64u})
                for (uint32_t v : {0u, 0xFFFFFFFFu, 0x73647561u, 1u})
                    out.push_back({At(s, kSetU32, at, v)});
        }
        if (s.kind == kPinCount || s.kind == kStateSet ||
            (s.kind == kPinAnswer && !IsList(s) && s.property != kName))
            for (uint32_t v : kInteresting)
                out.push_back({At(s, kSetU32, 0, v)});
        if (s.kind == kPinAnswer && s.property == kName)
            for (uint32_t chars = 0; chars <= MAX_PATH + 2; ++chars) {
                // A name of that many characters, with and without its terminator.
                out.push_back({At(s, kTruncate, 0), At(s, kFill, chars * 2, 'n')});
                out.push_back({At(s, kTruncate, 0), At(s, kFill, chars * 2, 'n'), At(s, kFill, 2, 0)});
            }
    }
    // Paths of every length around the detail buffer's end, with and without
    // their terminator, the identity at the start or at the end (cut off).
    const uint32_t maxChars = (kInterfaceDetailBytes - 4) / 2 + 4;
    for (uint32_t member = 0; member < base.interfaces.size(); ++member) {
        auto on = [member](Mutation m) {
            m.member = member;
            return m;
        };
        for (uint32_t chars = 0; chars <= maxChars; ++chars)
            for (uint32_t mode = 0; mode < 4; ++mode)
                out.push_back({on(Other(kMember, kPath, chars, mode))});
        out.push_back({on(Other(kMember, kDetailFails))});
        for (uint32_t which = 0; which < 2; ++which)
            for (uint32_t flags : {~0u, 0u, static_cast<uint32_t>(SPINT_ACTIVE),
                                   static_cast<uint32_t>(SPINT_DEFAULT),
                                   static_cast<uint32_t>(SPINT_REMOVED),
                                   static_cast<uint32_t>(SPINT_ACTIVE | SPINT_REMOVED),
                                   0x7FFFFFFFu})
                out.push_back({on(Other(kMember, kAlias, which, flags))});
    }
    for (uint32_t listed : {0u, 1u, 3u, 64u, 300u, 5000u, 0xFFFFFFFFu})
        out.push_back({Other(kListing, kListed, listed)});
    out.push_back({Other(kListing, kNoInfoSet)});
    for (uint32_t f = 0; f < base.filters.size(); ++f) {
        for (uint32_t e : {uint32_t{ERROR_FILE_NOT_FOUND}, uint32_t{ERROR_ACCESS_DENIED}}) {
            Mutation m = Other(kFilterOpen, kOpenError, e);
            m.filter = f;
            out.push_back({m});
        }
        for (uint32_t p = 0; p < base.filters[f].pins.size(); ++p) {
            std::vector<Mutation> creates;
            for (uint32_t code : kCreateCodes)
                creates.push_back(Other(kPinCreate, kCreateError, code));
            creates.push_back(Other(kPinCreate, kCreateNull));
            for (Mutation m : creates) {
                m.filter = f;
                m.pin = p;
                out.push_back({m});
            }
        }
    }
    return out;
}

// --- random mutations ------------------------------------------------------------

struct Rng {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    template <class T, size_t N>
    T Pick(const T (&values)[N])
    {
        return values[Below(N)];
    }
};

uint32_t RandomValue(Rng& rng, uint32_t size)
{
    switch (rng.Below(4)) {
    case 0:
        return rng.Pick(kInteresting);
    case 1:
        return size + rng.Below(17) - 8;
    case 2:
        return rng.Below(512);
    default:
        return static_cast<uint32_t>(rng.Next());
    }
}

Mutation RandomAnswerMutation(Rng& rng, const SiteRef& s, uint32_t size)
{
    const uint32_t span = size + 16;
    switch (rng.Below(12)) {
    case 0:
        return At(s, kTruncate, rng.Below(size + 1));
    case 1:
        return At(s, kShortReport, rng.Below(size + 1));
    case 2:
        return At(s, kReport, RandomValue(rng, size));
    case 3:
        return At(s, kClaim, RandomValue(rng, size));
    case 4:
        return At(s, kSizeError, rng.Below(3) == 0 ? 0u : rng.Pick(kErrors));
    case 5:
        return At(s, kFail, rng.Pick(kErrors), rng.Below(2));
    case 6:
        return At(s, kPending, rng.Pick(kStatuses));
    case 7:
    case 8:
        return At(s, kSetU32, rng.Below(span) & ~3u, RandomValue(rng, size));
    case 9:
        return At(s, kSetByte, rng.Below(span), static_cast<uint32_t>(rng.Next()));
    case 10:
        return At(s, kExtend, rng.Below(300), static_cast<uint32_t>(rng.Next()));
    default:
        return At(s, kFlipBit, rng.Below(span * 8));
    }
}

Case RandomCase(const SystemModel& base, const std::vector<SiteRef>& sites, Rng& rng)
{
    Case out;
    const uint32_t n = 1 + rng.Below(4);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t kind = rng.Below(100);
        if (kind < 82) {
            const SiteRef& s = sites[rng.Below(static_cast<uint32_t>(sites.size()))];
            const uint32_t size = static_cast<uint32_t>(AnswerOf(base, s)->bytes.size());
            // Often several bends of the same answer.
            const uint32_t repeats = 1 + (rng.Below(3) == 0 ? rng.Below(4) : 0);
            for (uint32_t r = 0; r < repeats; ++r)
                out.push_back(RandomAnswerMutation(rng, s, size));
        } else if (kind < 92) {
            Mutation m;
            m.site = kMember;
            m.member = rng.Below(static_cast<uint32_t>(base.interfaces.size()));
            switch (rng.Below(3)) {
            case 0:
                m.op = kPath;
                m.a = rng.Below((kInterfaceDetailBytes - 4) / 2 + 8);
                m.b = rng.Below(4);
                break;
            case 1:
                m.op = kAlias;
                m.a = rng.Below(2);
                m.b = rng.Below(2) ? ~0u : static_cast<uint32_t>(rng.Next()) & 0xF;
                break;
            default:
                m.op = kDetailFails;
                break;
            }
            out.push_back(m);
        } else if (kind < 95) {
            out.push_back(Other(kListing, kListed, rng.Below(2) ? rng.Below(8) : rng.Pick(kCounts)));
        } else if (kind < 97) {
            Mutation m = Other(kFilterOpen, kOpenError, ERROR_FILE_NOT_FOUND);
            m.filter = rng.Below(static_cast<uint32_t>(base.filters.size()));
            out.push_back(m);
        } else {
            Mutation m = rng.Below(4) == 0 ? Other(kPinCreate, kCreateNull)
                                           : Other(kPinCreate, kCreateError, rng.Pick(kCreateCodes));
            m.filter = rng.Below(static_cast<uint32_t>(base.filters.size()));
            m.pin = rng.Below(static_cast<uint32_t>(base.filters[m.filter].pins.size()));
            out.push_back(m);
        }
    }
    return out;
}

// --- one case ------------------------------------------------------------------------

struct Finding {
    uint64_t caseIndex;
    std::string what;
    std::string mutations;
};

struct Totals {
    uint64_t cases = 0;
    uint64_t crashes = 0;  // a crash ends the process; counted for the line it prints
    uint64_t outOfBounds = 0;
    uint64_t runaways = 0;
    uint64_t unreported = 0;  // values taken from bytes the device did not report
    uint64_t leaks = 0;
    uint64_t misuses = 0;
    uint64_t opened = 0;  // cases in which both pins opened
    uint64_t calls = 0;
    std::vector<Finding> findings;
};

bool HoldsPoison(const void* p, size_t bytes)
{
    const BYTE* b = static_cast<const BYTE*>(p);
    for (size_t i = 0; i < bytes; ++i)
        if (b[i] == kPoison)
            return true;
    return false;
}

// The problems of the KS layer's state after the case's calls, or "".
std::string CheckPin(const FuzzDevice& device, const CKsPin& pin, bool audio)
{
    char text[160];
    struct Field {
        const char* name;
        const void* p;
        size_t bytes;
    } fields[] = {
        {"communication", &pin.m_communication, sizeof(pin.m_communication)},
        {"data flow", &pin.m_dataFlow, sizeof(pin.m_dataFlow)},
        {"instances", &pin.m_cInstances, sizeof(pin.m_cInstances)},
        {"global instances", &pin.m_cInstancesGlobal, sizeof(pin.m_cInstancesGlobal)},
        {"category", &pin.m_guidCategory, sizeof(pin.m_guidCategory)},
        {"name", pin.m_szPinName, sizeof(pin.m_szPinName)},
    };
    for (const Field& field : fields)
        if (HoldsPoison(field.p, field.bytes)) {
            snprintf(text, sizeof(text), "pin %lu: %s holds bytes the device did not report",
                     pin.m_nId, field.name);
            return text;
        }
    if (pin.m_szPinName[MAX_PATH - 1] != 0)
        return "pin name not terminated";
    // Each list lies inside the bytes its answer reported.
    struct List {
        const char* name;
        ULONG propertyId;
        const BYTE* answer;
        const void* items;
        uint64_t bytes;
    } lists[] = {
        {"interfaces", KSPROPERTY_PIN_INTERFACES, pin.m_pInterfacesAnswer.get(), pin.m_pInterfaces,
         uint64_t{pin.m_cInterfaces} * sizeof(KSPIN_INTERFACE)},
        {"mediums", KSPROPERTY_PIN_MEDIUMS, pin.m_pMediumsAnswer.get(), pin.m_pMediums,
         uint64_t{pin.m_cMediums} * sizeof(KSPIN_MEDIUM)},
        {"data ranges", KSPROPERTY_PIN_DATARANGES, pin.m_pDataRangesAnswer.get(),
         pin.m_pDataRanges, pin.m_cbDataRanges},
    };
    const int filterIndex = pin.m_pFilter != nullptr ? device.FilterOfPath(pin.m_pFilter->DevicePath()) : -1;
    for (const List& list : lists) {
        if (list.answer == nullptr) {
            if (list.items != nullptr && list.bytes != 0) {
                snprintf(text, sizeof(text), "pin %lu: %s point at no answer", pin.m_nId,
                         list.name);
                return text;
            }
            continue;
        }
        const Delivery* delivery = device.DeliveryOf(filterIndex, pin.m_nId, list.propertyId);
        const BYTE* items = static_cast<const BYTE*>(list.items);
        if (delivery == nullptr || !delivery->ok || delivery->reported > delivery->outSize ||
            items < list.answer + sizeof(KSMULTIPLE_ITEM) ||
            static_cast<uint64_t>(items - list.answer) + list.bytes > delivery->reported) {
            snprintf(text, sizeof(text), "pin %lu: %s reach past the %lu bytes reported",
                     pin.m_nId, list.name, delivery != nullptr ? delivery->reported : 0ul);
            return text;
        }
    }
    if (audio) {
        const CKsAudPin& audioPin = static_cast<const CKsAudPin&>(pin);
        for (const auto& range : audioPin.m_listAudioRanges)
            if (HoldsPoison(range.get(), sizeof(KSDATARANGE_AUDIO))) {
                snprintf(text, sizeof(text), "pin %lu: a data range copy holds unreported bytes",
                         pin.m_nId);
                return text;
            }
        // A copied range lies inside the reported ranges.
        if (!audioPin.m_listAudioRanges.empty() && pin.m_cbDataRanges < sizeof(KSDATARANGE_AUDIO))
            return "audio ranges copied from fewer bytes than one range";
    }
    return "";
}

std::string CheckFilter(const FuzzDevice& device, const CKsFilter& filter, bool audio)
{
    for (const auto& node : filter.m_listNodes)
        if (HoldsPoison(&node->nodeType, sizeof(GUID)))
            return "a topology node holds bytes the device did not report";
    for (const auto& pin : filter.m_listPins) {
        std::string problem = CheckPin(device, *pin, audio);
        if (!problem.empty())
            return problem;
    }
    return "";
}

std::string CheckSlots(const FuzzDevice& device)
{
    for (CKsEnumFilters* scan : {g_pRenderEnum.get(), g_pCaptureEnum.get()}) {
        if (scan == nullptr)
            continue;
        for (const auto& filter : scan->m_listFilters) {
            std::string problem = CheckFilter(device, *filter, true);
            if (!problem.empty())
                return problem;
        }
    }
    if (g_pRenderPin != nullptr)
        return CheckPin(device, *g_pRenderPin, true);
    return "";
}

const GUID kRenderCategories[2] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};

// What init, start and stop do with the KS layer, twice where a host would repeat it.
std::string RunSequence(FuzzDevice& device, bool plainScan, bool* opened)
{
    // init: the capture side first; the render side even when it failed,
    // so that both discoveries run in every case.
    OpenCaptureDevice();
    OpenRenderDevice();
    // A later init walks what the first found.
    OpenCaptureDevice();
    *opened = OpenRenderDevice() && g_pCapturePin != nullptr;
    if (*opened) {
        CKsPin* pins[2] = {g_pRenderPin.get(), g_pCapturePin};
        for (CKsPin* pin : pins)
            if (FAILED(pin->SetPinState(KSSTATE_PAUSE)) || FAILED(pin->SetPinState(KSSTATE_RUN)))
                break;
        for (CKsPin* pin : pins) {
            pin->SetPinState(KSSTATE_PAUSE);
            pin->SetPinState(KSSTATE_STOP);
        }
    }
    for (CKsEnumFilters* scan : {g_pRenderEnum.get(), g_pCaptureEnum.get()})
        if (scan != nullptr)
            for (const auto& filter : scan->m_listFilters)
                filter->LoadTopologyNodes();
    std::string problem = CheckSlots(device);
    if (plainScan && problem.empty()) {
        CKsEnumFilters plain;
        plain.ScanFilters(KS_FILTER_PLAIN, kRenderCategories, 2);
        for (const auto& filter : plain.m_listFilters) {
            filter->LoadTopologyNodes();
            if (problem.empty())
                problem = CheckFilter(device, *filter, false);
        }
    }
    return problem;
}

std::string DescribeCase(const Case& c)
{
    std::string text;
    for (const Mutation& m : c) {
        if (!text.empty())
            text += "; ";
        text += Describe(m);
    }
    return text.empty() ? "no mutation" : text;
}

// For the crash report: the case under way.
uint64_t g_caseIndex = 0;
const Case* g_case = nullptr;
Totals* g_totals = nullptr;

void PrintTotals(const Totals& t)
{
    printf("ks fuzz: %" PRIu64 " cases, %" PRIu64 " crashes, %" PRIu64 " out-of-bounds reads\n",
           t.cases, t.crashes, t.outOfBounds);
    printf("ks fuzz: %" PRIu64 " runaway walks, %" PRIu64 " values from unreported bytes, %" PRIu64
           " cases leaving handles or arrays, %" PRIu64 " handle misuses; both pins opened in %" PRIu64
           " cases, %" PRIu64 " device calls\n",
           t.runaways, t.unreported, t.leaks, t.misuses, t.opened, t.calls);
    fflush(stdout);
}

void ReportCrash(const EXCEPTION_RECORD* record)
{
    printf("ks fuzz: case %" PRIu64 " crashed: exception 0x%08lx at %p (%s)\n", g_caseIndex,
           record->ExceptionCode, record->ExceptionAddress,
           g_case != nullptr ? DescribeCase(*g_case).c_str() : "?");
    if (g_totals != nullptr) {
        size_t shown = 0;
        for (const Finding& f : g_totals->findings) {
            if (shown++ == 12)
                break;
            printf("ks fuzz: case %" PRIu64 ": %s (%s)\n", f.caseIndex, f.what.c_str(),
                   f.mutations.c_str());
        }
        g_totals->crashes += 1;
        g_totals->cases += 1;
        PrintTotals(*g_totals);
    }
    fflush(stdout);
}

constexpr uint64_t kCallBudget = 200000;

void RunCase(FuzzDevice& device, const SystemModel& base, uint64_t index, const Case& c,
             Totals& totals)
{
    g_caseIndex = index;
    g_case = &c;
    SystemModel model = base;
    for (const Mutation& m : c)
        Apply(model, m);
    const SIZE_T liveBefore = LiveArrayBytes();
    const long eventsBefore = OutstandingPooledEvents();
    device.Begin(std::move(model), kCallBudget);
    TakeGuardFaults(nullptr);

    std::vector<std::string> problems;
    bool opened = false;
    try {
        std::string problem = RunSequence(device, index % 4 == 0, &opened);
        if (!problem.empty()) {
            totals.unreported += 1;
            problems.push_back(problem);
        }
    } catch (const RunawayCase&) {
        totals.runaways += 1;
        problems.push_back("more than " + std::to_string(kCallBudget) + " device calls");
    }
    ReleaseKsDevice();
    totals.calls += device.Calls();
    totals.opened += opened ? 1 : 0;

    GuardFault fault;
    if (const uint32_t faults = TakeGuardFaults(&fault)) {
        totals.outOfBounds += 1;
        char text[160];
        snprintf(text, sizeof(text), "%u accesses past an array, the first a %s %u bytes past a "
                 "%u-byte array at %p",
                 faults, fault.write ? "write" : "read", static_cast<unsigned>(fault.beyond),
                 static_cast<unsigned>(fault.arrayBytes), fault.code);
        problems.push_back(text);
    }
    // A runaway case was cut off by an exception thrown through the KS
    // layer's request: its event is not given back, and its count says enough.
    const long events = OutstandingPooledEvents() - eventsBefore;
    if (problems.empty() && (device.OpenHandles() != 0 || device.OpenInfoSets() != 0 ||
                             LiveArrayBytes() != liveBefore || events != 0)) {
        totals.leaks += 1;
        problems.push_back(std::to_string(device.OpenHandles()) + " handles, " +
                           std::to_string(device.OpenInfoSets()) + " information sets, " +
                           std::to_string(events) + " events, " +
                           std::to_string(LiveArrayBytes() - liveBefore) + " array bytes left");
    }
    if (device.Misuses() != 0) {
        totals.misuses += 1;
        problems.push_back(device.FirstMisuse());
    }
    totals.cases += 1;
    for (const std::string& problem : problems)
        totals.findings.push_back({index, problem, DescribeCase(c)});
    g_case = nullptr;
}

}  // namespace
}  // namespace ksfuzz

int main(int argc, char** argv)
{
    using namespace ksfuzz;
    uint64_t cases = 60000;
    uint64_t seed = 0x4B5346555A5A0001ull;
    long long only = -1;
    uint64_t from = 0;
    size_t show = 12;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const unsigned long long value = strtoull(argv[i + 1], nullptr, 0);
        if (arg == "--cases")
            cases = value;
        else if (arg == "--seed")
            seed = value;
        else if (arg == "--case")
            only = static_cast<long long>(value);
        else if (arg == "--from")
            from = value;
        else if (arg == "--show")
            show = static_cast<size_t>(value);
        else {
            fprintf(stderr, "usage: ks_fuzz [--cases N] [--from K] [--seed S] [--case K] [--show F]\n");
            return 2;
        }
    }
    if (!PoolKernelEvents()) {
        fprintf(stderr, "ks fuzz: this program's imports of CreateEventW and CloseHandle not found\n");
        return 2;
    }
    InstallGuardHandler();
    SetCrashReporter(ReportCrash);
    // The KS layer's process-wide slots start empty and every case releases them.
    const SystemModel base = BaseSystem();
    const std::vector<Case> exhaustive = ExhaustiveCases(base);
    const std::vector<SiteRef> sites = AnswerSites(base);
    printf("ks fuzz: seed 0x%" PRIx64 ", %zu exhaustive cases, then random ones\n", seed,
           exhaustive.size());
    fflush(stdout);

    Totals totals;
    g_totals = &totals;
    FuzzDevice device;
    const DWORD began = GetTickCount();
    const uint64_t first = only >= 0 ? static_cast<uint64_t>(only) : from;
    const uint64_t last = only >= 0 ? first + 1 : from + cases;
    for (uint64_t index = first; index < last; ++index) {
        Case c;
        if (index < exhaustive.size()) {
            c = exhaustive[index];
        } else {
            Rng rng{seed ^ (index * 0xD1B54A32D192ED03ull)};
            c = RandomCase(base, sites, rng);
        }
        if (only >= 0)
            printf("case %" PRIu64 ": %s\n", index, DescribeCase(c).c_str());
        RunCase(device, base, index, c, totals);
    }
    const DWORD elapsed = GetTickCount() - began;
    size_t shown = 0;
    for (const Finding& f : totals.findings) {
        if (shown++ == show)
            break;
        printf("ks fuzz: case %" PRIu64 ": %s (%s)\n", f.caseIndex, f.what.c_str(),
               f.mutations.c_str());
    }
    if (totals.findings.size() > show)
        printf("ks fuzz: ... %zu findings in all\n", totals.findings.size());
    PrintTotals(totals);
    printf("ks fuzz: %lu ms, %.1f us per case\n", elapsed,
           totals.cases ? 1000.0 * elapsed / static_cast<double>(totals.cases) : 0.0);
    const bool clean = totals.crashes == 0 && totals.outOfBounds == 0 && totals.runaways == 0 &&
                       totals.unreported == 0 && totals.leaks == 0 && totals.misuses == 0;
    return clean ? 0 : 1;
}
