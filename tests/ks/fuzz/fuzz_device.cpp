#include "fuzz/fuzz_device.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>

#include "platform/device_binding.h"

namespace ksfuzz {

namespace {

constexpr uintptr_t kHandleBase = 0x7A000000;
constexpr uintptr_t kSetBase = 0x5E000000;
// The longest path the KS layer keeps of a detail answer.
constexpr size_t kKeptPathChars = MAX_PATH - 1;

const ULONG kKsIds[kPinPropertyCount] = {
    KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_PIN_INTERFACES,     KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_DATARANGES,    KSPROPERTY_PIN_DATAFLOW,       KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_PIN_CATEGORY,    KSPROPERTY_PIN_NAME,
};
const char* const kNames[kPinPropertyCount] = {
    "COMMUNICATION", "INTERFACES", "MEDIUMS", "DATARANGES", "DATAFLOW",
    "CINSTANCES",    "GLOBALCINSTANCES", "CATEGORY", "NAME",
};


FuzzDevice& Dev()
{
    return *FuzzDevice::s_current;
}

HDEVINFO WINAPI ClassDevsEntry(const GUID* guid, PCWSTR, HWND, DWORD flags)
{
    return Dev().ClassDevs(guid, flags);
}
BOOL WINAPI EnumEntry(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                      PSP_DEVICE_INTERFACE_DATA data)
{
    return Dev().EnumInterfaces(set, guid, index, data);
}
BOOL WINAPI DetailEntry(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                        PSP_DEVINFO_DATA device)
{
    return Dev().Detail(set, data, detail, size, required, device);
}
BOOL WINAPI AliasEntry(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, const GUID* aliasClass,
                       PSP_DEVICE_INTERFACE_DATA alias)
{
    return Dev().Alias(set, data, aliasClass, alias);
}
BOOL WINAPI DestroyEntry(HDEVINFO set)
{
    return Dev().DestroyInfoSet(set);
}
HANDLE WINAPI OpenEntry(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD flags,
                        HANDLE)
{
    return Dev().Open(path, flags);
}
BOOL WINAPI IoctlEntry(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    return Dev().Ioctl(handle, code, in, inSize, out, outSize, returned, overlapped);
}
BOOL WINAPI CancelEntry(HANDLE)
{
    return TRUE;
}
BOOL WINAPI CloseEntry(HANDLE handle)
{
    return Dev().Close(handle);
}
DWORD WINAPI CreatePinEntry(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK, PHANDLE pin)
{
    return Dev().CreatePin(filter, connect, pin);
}
KsCreatePinFn FindCreatePin()
{
    return CreatePinEntry;
}
HRESULT NoEnumerator(IMMDeviceEnumerator** enumerator)
{
    *enumerator = nullptr;
    return REGDB_E_CLASSNOTREG;
}
HMODULE NoDirectSound(DllGetClassObjectFn* entry)
{
    *entry = nullptr;
    return nullptr;
}
void FreeNothing(HMODULE) {}
HANDLE NoTask(LPCWSTR, LPDWORD)
{
    return nullptr;
}
BOOL NoRevert(HANDLE)
{
    return FALSE;
}

const DeviceCalls kFuzzCalls = {
    ClassDevsEntry, EnumEntry,    DetailEntry,    AliasEntry,     DestroyEntry,
    OpenEntry,      IoctlEntry,   CancelEntry,    CloseEntry,     FindCreatePin,
    NoEnumerator,   NoDirectSound, FreeNothing,   NoTask,         NoRevert,
};

// The bytes a reader of the request sees, read one by one so that a request
// that claims more than it holds faults on the guard page behind it.
ULONG SumOf(const BYTE* p, ULONG bytes)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < bytes; ++i)
        sum += static_cast<const volatile BYTE*>(p)[i];
    return sum;
}

}  // namespace

FuzzDevice* FuzzDevice::s_current = nullptr;

ULONG KsIdOf(int pinProperty)
{
    return kKsIds[pinProperty];
}

const char* NameOf(int pinProperty)
{
    return kNames[pinProperty];
}

bool IsListProperty(int pinProperty)
{
    return pinProperty == kInterfaces || pinProperty == kMediums || pinProperty == kDataRanges;
}

FuzzDevice::FuzzDevice() : m_savedCalls(g_pDeviceCalls)
{
    s_current = this;
    g_pDeviceCalls = &kFuzzCalls;
}

FuzzDevice::~FuzzDevice()
{
    g_pDeviceCalls = static_cast<const DeviceCalls*>(m_savedCalls);
    s_current = nullptr;
}

void FuzzDevice::Begin(SystemModel model, uint64_t callBudget)
{
    m_model = std::move(model);
    m_objects.clear();
    m_sets.clear();
    m_deliveries.clear();
    m_nextHandle = kHandleBase;
    m_nextSet = kSetBase;
    m_calls = 0;
    m_budget = callBudget;
    m_misuses = 0;
    m_firstMisuse.clear();
}

int FuzzDevice::OpenHandles() const
{
    int n = 0;
    for (const auto& entry : m_objects)
        n += entry.second.open ? 1 : 0;
    return n;
}

int FuzzDevice::OpenInfoSets() const
{
    int n = 0;
    for (const auto& entry : m_sets)
        n += entry.second ? 1 : 0;
    return n;
}

const Delivery* FuzzDevice::DeliveryOf(int filter, ULONG pinId, ULONG propertyId) const
{
    auto it = m_deliveries.find(std::make_tuple(filter, pinId, propertyId));
    return it == m_deliveries.end() ? nullptr : &it->second;
}

int FuzzDevice::FilterOfPath(const wchar_t* path) const
{
    for (const InterfaceModel& member : m_model.interfaces) {
        std::wstring kept = member.path.substr(0, std::min(member.path.size(), kKeptPathChars));
        kept = kept.substr(0, std::min(kept.size(), wcslen(kept.c_str())));
        if (kept == path)
            return member.filter;
    }
    return -1;
}

bool FuzzDevice::Spend(bool read)
{
    if (++m_calls <= m_budget)
        return true;
    // Only reads end the case: the KS layer makes none in a destructor, where
    // an exception would end the program.
    if (read)
        throw RunawayCase();
    return false;
}

void FuzzDevice::Misuse(const std::string& what)
{
    if (m_misuses++ == 0)
        m_firstMisuse = what;
}

FuzzDevice::Object* FuzzDevice::Find(HANDLE handle)
{
    auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_objects.end() || !it->second.open)
        return nullptr;
    return &it->second;
}

HDEVINFO FuzzDevice::ClassDevs(const GUID* guid, DWORD flags)
{
    Spend(true);
    if (m_model.noInfoSet || guid == nullptr || !IsEqualGUID(*guid, KSCATEGORY_AUDIO) ||
        flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    m_nextSet += 0x10;
    m_sets[m_nextSet] = true;
    return reinterpret_cast<HDEVINFO>(m_nextSet);
}

BOOL FuzzDevice::EnumInterfaces(HDEVINFO set, const GUID* guid, DWORD index,
                                PSP_DEVICE_INTERFACE_DATA data)
{
    Spend(true);
    auto it = m_sets.find(reinterpret_cast<uintptr_t>(set));
    if (it == m_sets.end() || !it->second) {
        Misuse("SetupDiEnumDeviceInterfaces on a set not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        Misuse("SetupDiEnumDeviceInterfaces with a wrong record size");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const uint32_t listed =
        std::max<uint32_t>(m_model.listed, static_cast<uint32_t>(m_model.interfaces.size()));
    if (index >= listed) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = static_cast<ULONG_PTR>(index) + 1;
    return TRUE;
}

const InterfaceModel* FuzzDevice::MemberOf(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data)
{
    auto it = m_sets.find(reinterpret_cast<uintptr_t>(set));
    if (it == m_sets.end() || !it->second) {
        Misuse("SetupAPI call on a set not open");
        return nullptr;
    }
    if (data == nullptr || data->Reserved == 0) {
        Misuse("SetupAPI call with an interface record it never had");
        return nullptr;
    }
    const size_t index = data->Reserved - 1;
    return index < m_model.interfaces.size() ? &m_model.interfaces[index] : nullptr;
}

BOOL FuzzDevice::Detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                        PSP_DEVINFO_DATA device)
{
    Spend(true);
    const InterfaceModel* member = MemberOf(set, data);
    if (member == nullptr || member->detailFails) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        Misuse("SetupDiGetDeviceInterfaceDetailW with a wrong device record size");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    constexpr DWORD fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const DWORD pathBytes =
        static_cast<DWORD>((member->path.size() + (member->terminated ? 1 : 0)) * sizeof(wchar_t));
    const DWORD needed = fixed + pathBytes;
    if (required != nullptr)
        *required = needed;
    if (detail == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        Misuse("SetupDiGetDeviceInterfaceDetailW with a wrong detail record size");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    memcpy(detail->DevicePath, member->path.c_str(), pathBytes);
    if (device != nullptr)
        device->DevInst = static_cast<DWORD>(data->Reserved);
    return TRUE;
}

BOOL FuzzDevice::Alias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, const GUID* aliasClass,
                       PSP_DEVICE_INTERFACE_DATA alias)
{
    Spend(true);
    const InterfaceModel* member = MemberOf(set, data);
    if (alias == nullptr || alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        Misuse("SetupDiGetDeviceInterfaceAlias with a wrong record size");
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const AliasModel* model = nullptr;
    if (member != nullptr && aliasClass != nullptr) {
        if (IsEqualGUID(*aliasClass, KSCATEGORY_RENDER))
            model = &member->render;
        else if (IsEqualGUID(*aliasClass, KSCATEGORY_CAPTURE))
            model = &member->capture;
    }
    if (model == nullptr || !model->present) {
        SetLastError(ERROR_NO_SUCH_INTERFACE_CLASS);
        return FALSE;
    }
    alias->InterfaceClassGuid = *aliasClass;
    alias->Flags = model->flags;
    alias->Reserved = data->Reserved;
    return TRUE;
}

BOOL FuzzDevice::DestroyInfoSet(HDEVINFO set)
{
    Spend(false);
    auto it = m_sets.find(reinterpret_cast<uintptr_t>(set));
    if (it == m_sets.end() || !it->second) {
        Misuse("SetupDiDestroyDeviceInfoList on a set not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    it->second = false;
    return TRUE;
}

HANDLE FuzzDevice::Open(LPCWSTR path, DWORD flags)
{
    Spend(true);
    if (path == nullptr || wcsnlen(path, MAX_PATH) >= MAX_PATH) {
        Misuse("CreateFileW with a path not ended inside MAX_PATH");
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const int filter = FilterOfPath(path);
    if (filter < 0 || static_cast<size_t>(filter) >= m_model.filters.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (m_model.filters[filter].openError != 0) {
        SetLastError(m_model.filters[filter].openError);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & FILE_FLAG_OVERLAPPED) == 0)
        Misuse("filter opened without FILE_FLAG_OVERLAPPED");
    m_nextHandle += 4;
    Object object;
    object.filter = filter;
    m_objects[m_nextHandle] = object;
    return reinterpret_cast<HANDLE>(m_nextHandle);
}

BOOL FuzzDevice::Close(HANDLE handle)
{
    Spend(false);
    Object* object = Find(handle);
    if (object == nullptr) {
        Misuse("CloseHandle on a handle not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->open = false;
    return TRUE;
}

DWORD FuzzDevice::CreatePin(HANDLE filterHandle, PKSPIN_CONNECT connect, PHANDLE pin)
{
    Spend(true);
    Object* filter = Find(filterHandle);
    if (filter == nullptr || filter->pin) {
        Misuse("KsCreatePin on a handle that is no open filter");
        return ERROR_INVALID_HANDLE;
    }
    if (connect == nullptr || pin == nullptr) {
        Misuse("KsCreatePin without a request");
        return ERROR_INVALID_PARAMETER;
    }
    // The request as the kernel takes it: the connection and the data format
    // it says it holds (a request shorter than its FormatSize faults here).
    const BYTE* request = reinterpret_cast<const BYTE*>(connect);
    ULONG formatSize = 0;
    memcpy(&formatSize, request + sizeof(KSPIN_CONNECT) + offsetof(KSDATAFORMAT, FormatSize),
           sizeof(formatSize));
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > 0x10000) {
        Misuse("KsCreatePin with a FormatSize outside its format");
        return ERROR_INVALID_PARAMETER;
    }
    SumOf(request, sizeof(KSPIN_CONNECT) + formatSize);
    const FilterModel& model = m_model.filters[filter->filter];
    if (connect->PinId >= model.pins.size())
        return ERROR_NOT_FOUND;
    const PinModel& pinModel = model.pins[connect->PinId];
    if (pinModel.createError != 0)
        return pinModel.createError;
    if (pinModel.createNullHandle) {
        *pin = nullptr;
        return ERROR_SUCCESS;
    }
    m_nextHandle += 4;
    Object object;
    object.pin = true;
    object.filter = filter->filter;
    object.pinId = connect->PinId;
    m_objects[m_nextHandle] = object;
    *pin = reinterpret_cast<HANDLE>(m_nextHandle);
    return ERROR_SUCCESS;
}

BOOL FuzzDevice::Deliver(const Answer& answer, BYTE* out, ULONG outSize, LPDWORD returned,
                         LPOVERLAPPED overlapped, Delivery* record)
{
    DWORD ignored = 0;
    if (returned == nullptr)
        returned = &ignored;
    if (record != nullptr)
        *record = Delivery();
    // A request answered ERROR_IO_PENDING completes through its event, as a
    // kernel request always does in the end.
    auto completeLater = [&](LONG status, ULONG bytes) -> BOOL {
        if (overlapped == nullptr || overlapped->hEvent == nullptr) {
            Misuse("a request to complete later without an OVERLAPPED event");
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
        overlapped->InternalHigh = bytes;
        *returned = 0;
        SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                          ~static_cast<ULONG_PTR>(1)));
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    };
    constexpr LONG kBufferOverflow = static_cast<LONG>(0x80000005);
    constexpr LONG kUnsuccessful = static_cast<LONG>(0xC0000001);
    if (outSize == 0) {
        const ULONG claimed =
            answer.hasClaimed ? answer.claimed : static_cast<ULONG>(answer.bytes.size());
        if (answer.sizeError == ERROR_IO_PENDING)
            return completeLater(kBufferOverflow, claimed);
        *returned = claimed;
        if (answer.sizeError == 0)
            return TRUE;
        SetLastError(answer.sizeError);
        return FALSE;
    }
    if (out == nullptr) {
        Misuse("property request with an output size and no buffer");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (answer.error != 0) {
        if (answer.scribble)
            memset(out, kPoison, outSize);
        if (answer.error == ERROR_IO_PENDING)
            return completeLater(kUnsuccessful, 0);
        *returned = 0;
        SetLastError(answer.error);
        return FALSE;
    }
    const ULONG written = std::min<ULONG>(static_cast<ULONG>(answer.bytes.size()), outSize);
    const ULONG reported = answer.hasReturned ? answer.returned : written;
    // What was reported holds the answer (zeros past what it has); the rest is poison.
    const ULONG kept = std::min(reported, outSize);
    memcpy(out, answer.bytes.data(), std::min(written, kept));
    if (kept > written)
        memset(out + written, 0, kept - written);
    if (outSize > kept)
        memset(out + kept, kPoison, outSize - kept);
    if (record != nullptr) {
        record->buffer = out;
        record->outSize = outSize;
        record->reported = reported;
        record->ok = true;
    }
    if (answer.pending) {
        if (answer.pendingStatus != 0 && record != nullptr)
            record->ok = false;
        return completeLater(answer.pendingStatus, reported);
    }
    *returned = reported;
    return TRUE;
}

BOOL FuzzDevice::Ioctl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    // A state set also comes from destructors: past the budget it fails.
    const bool read = in == nullptr || inSize < sizeof(KSPROPERTY) ||
                      static_cast<const KSPROPERTY*>(in)->Flags != KSPROPERTY_TYPE_SET;
    if (!Spend(read)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    Object* object = Find(handle);
    if (object == nullptr) {
        Misuse("DeviceIoControl on a handle not open");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (code != IOCTL_KS_PROPERTY) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (in == nullptr || inSize < sizeof(KSPROPERTY)) {
        Misuse("property request shorter than KSPROPERTY");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KSPROPERTY property;
    memcpy(&property, in, sizeof(property));
    BYTE* buffer = static_cast<BYTE*>(out);
    FilterModel& filter = m_model.filters[object->filter];
    if (object->pin) {
        if (IsEqualGUID(property.Set, KSPROPSETID_Connection) &&
            property.Id == KSPROPERTY_CONNECTION_STATE && property.Flags == KSPROPERTY_TYPE_SET) {
            if (outSize != sizeof(KSSTATE) || out == nullptr) {
                Misuse("state set without a KSSTATE");
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // A set carries its value in; the answer only decides the outcome.
            KSSTATE state;
            memcpy(&state, out, sizeof(state));
            if (state > KSSTATE_RUN)
                Misuse("state set to a value that is no KSSTATE");
            Answer answer = m_model.state;
            answer.bytes.assign(buffer, buffer + sizeof(state));
            return Deliver(answer, buffer, outSize, returned, overlapped, nullptr);
        }
        SetLastError(ERROR_SET_NOT_FOUND);
        return FALSE;
    }
    if (property.Flags != KSPROPERTY_TYPE_GET) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin)) {
        if (inSize < sizeof(KSP_PIN)) {
            Misuse("pin property request shorter than KSP_PIN");
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        KSP_PIN request;
        memcpy(&request, in, sizeof(request));
        if (property.Id == KSPROPERTY_PIN_CTYPES)
            return Deliver(filter.pinCount, buffer, outSize, returned, overlapped, nullptr);
        int which = -1;
        for (int i = 0; i < kPinPropertyCount; ++i)
            which = kKsIds[i] == property.Id ? i : which;
        if (which < 0 || request.PinId >= filter.pins.size()) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        Delivery* record =
            outSize != 0 ? &m_deliveries[std::make_tuple(object->filter, request.PinId, property.Id)]
                         : nullptr;
        return Deliver(filter.pins[request.PinId].answers[which], buffer, outSize, returned,
                       overlapped, record);
    }
    // KSPROPSETID_Topology by value (see ks/records.h).
    static const GUID topology = {0x720D4AC0, 0x7533, 0x11D0,
                                  {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
    if (IsEqualGUID(property.Set, topology) && property.Id == KSPROPERTY_TOPOLOGY_NODES) {
        Delivery* record = nullptr;  // the nodes are checked by their values
        return Deliver(filter.nodes, buffer, outSize, returned, overlapped, record);
    }
    SetLastError(ERROR_SET_NOT_FOUND);
    return FALSE;
}

}  // namespace ksfuzz
