#pragma once
// A device that answers the KS layer's SetupAPI and Kernel Streaming calls
// from a table of raw answers, each of which a fuzz case may bend: sizes,
// counts, byte counts, errors, completions through the OVERLAPPED record.
// While a FuzzDevice lives the device seam (platform/device_calls.h) points
// at it. Bytes of an output buffer beyond the byte count it reports are
// filled with kPoison, so that a value read from there shows.
#include <windows.h>

#include <setupapi.h>
#include <ks.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksfuzz {

constexpr BYTE kPoison = 0xA5;

// One raw answer of a property request.
struct Answer {
    std::vector<BYTE> bytes;  // what the device writes, from offset 0
    // The data request: an error (after scribbling poison over the whole
    // output buffer when `scribble`), or success.
    DWORD error = 0;
    bool scribble = false;
    // The byte count reported; without it, the bytes written.
    bool hasReturned = false;
    ULONG returned = 0;
    // Completion through the OVERLAPPED record (ERROR_IO_PENDING), with this status.
    bool pending = false;
    LONG pendingStatus = 0;
    // The size query (output size 0): this error (0: success) and this size;
    // without it, the size of `bytes`.
    DWORD sizeError = ERROR_MORE_DATA;
    bool hasClaimed = false;
    ULONG claimed = 0;
};

// KSPROPSETID_Pin properties a pin answers, in the order of the table.
enum PinProperty : int {
    kCommunication,
    kInterfaces,
    kMediums,
    kDataRanges,
    kDataFlow,
    kCInstances,
    kGlobalCInstances,
    kCategory,
    kName,
    kPinPropertyCount
};
ULONG KsIdOf(int pinProperty);
const char* NameOf(int pinProperty);
bool IsListProperty(int pinProperty);

struct PinModel {
    Answer answers[kPinPropertyCount];
    DWORD createError = 0;  // what KsCreatePin answers
    bool createNullHandle = false;
};

struct FilterModel {
    Answer pinCount;  // KSPROPERTY_PIN_CTYPES
    Answer nodes;     // KSPROPERTY_TOPOLOGY_NODES
    std::vector<PinModel> pins;
    DWORD openError = 0;  // CreateFileW fails with it
};

struct AliasModel {
    bool present = true;
    DWORD flags = SPINT_ACTIVE;
};

struct InterfaceModel {
    std::wstring path;
    bool terminated = true;  // the detail answer ends the path with a zero
    bool detailFails = false;
    int filter = 0;  // index into the filters; -1: no filter behind the path
    AliasModel render;
    AliasModel capture;
};

struct SystemModel {
    std::vector<InterfaceModel> interfaces;
    std::vector<FilterModel> filters;
    // SetupDiEnumDeviceInterfaces succeeds for this many members (beyond the
    // modelled interfaces: members whose detail cannot be read); UINT32_MAX: all.
    uint32_t listed = 0;
    bool noInfoSet = false;
    Answer state;  // KSPROPERTY_CONNECTION_STATE sets
};

// Where the device put one answer: the KS layer's buffer and the count reported.
struct Delivery {
    const BYTE* buffer = nullptr;
    ULONG outSize = 0;
    ULONG reported = 0;  // the byte count the request reported (0 on failure)
    bool ok = false;
};

// More device calls in one case than any sane walk makes.
struct RunawayCase : std::runtime_error {
    RunawayCase() : std::runtime_error("call budget spent") {}
};

class FuzzDevice {
public:
    FuzzDevice();
    ~FuzzDevice();
    FuzzDevice(const FuzzDevice&) = delete;
    FuzzDevice& operator=(const FuzzDevice&) = delete;

    // A fresh case: the model, no handles, the call budget full.
    void Begin(SystemModel model, uint64_t callBudget);

    // Handles and information sets the KS layer left open, and its misuse of
    // handles (calls on handles it never had or had closed, double closes).
    int OpenHandles() const;
    int OpenInfoSets() const;
    uint32_t Misuses() const { return m_misuses; }
    const std::string& FirstMisuse() const { return m_firstMisuse; }
    uint64_t Calls() const { return m_calls; }

    // The last answer delivered into `buffer`, or null.
    // The last answer to a pin property of a filter: the KS layer takes the
    // answer through a copy of its own, so it is found by what was asked.
    const Delivery* DeliveryOf(int filter, ULONG pinId, ULONG propertyId) const;
    // The filter index behind a path the KS layer opened, or -1.
    int FilterOfPath(const wchar_t* path) const;

    static FuzzDevice* s_current;

    // The seam's entries.
    HDEVINFO ClassDevs(const GUID* guid, DWORD flags);
    BOOL EnumInterfaces(HDEVINFO set, const GUID* guid, DWORD index,
                        PSP_DEVICE_INTERFACE_DATA data);
    BOOL Detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                PSP_DEVINFO_DATA device);
    BOOL Alias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, const GUID* aliasClass,
               PSP_DEVICE_INTERFACE_DATA alias);
    BOOL DestroyInfoSet(HDEVINFO set);
    HANDLE Open(LPCWSTR path, DWORD flags);
    BOOL Ioctl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
               LPDWORD returned, LPOVERLAPPED overlapped);
    BOOL Close(HANDLE handle);
    DWORD CreatePin(HANDLE filter, PKSPIN_CONNECT connect, PHANDLE pin);

private:
    struct Object {
        bool pin = false;
        int filter = 0;
        ULONG pinId = 0;
        bool open = true;
    };
    bool Spend(bool read);
    void Misuse(const std::string& what);
    Object* Find(HANDLE handle);
    BOOL Deliver(const Answer& answer, BYTE* out, ULONG outSize, LPDWORD returned,
                 LPOVERLAPPED overlapped, Delivery* record);
    const InterfaceModel* MemberOf(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data);

    SystemModel m_model;
    std::map<uintptr_t, Object> m_objects;
    uintptr_t m_nextHandle = 0;
    std::map<uintptr_t, bool> m_sets;  // open?
    uintptr_t m_nextSet = 0;
    std::map<std::tuple<int, ULONG, ULONG>, Delivery> m_deliveries;
    uint64_t m_calls = 0;
    uint64_t m_budget = 0;
    uint32_t m_misuses = 0;
    std::string m_firstMisuse;
    const void* m_savedCalls;
};

}  // namespace ksfuzz
