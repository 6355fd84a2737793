#include "ks_fixture.h"

#include <algorithm>
#include <cstring>

#include "ks/discovery.h"
#include "platform/device_binding.h"

namespace kstest {

namespace {

constexpr DWORD kDbgPrint = 0x40010006;
constexpr DWORD kDbgPrintWide = 0x4001000A;
std::vector<std::wstring> g_messages;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    if (record->ExceptionCode == kDbgPrintWide) {
        g_messages.push_back(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == kDbgPrint) {
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        g_messages.push_back(std::wstring(text, text + strlen(text)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Bending {
    DeviceCalls calls;
    const DeviceCalls* inner = nullptr;
    ULONG property = 0;
    BentAnswers::Bend bend = BentAnswers::kReportShort;
    ULONG reported = 0;
    ULONG listed = 0;
    ULONG enumerations = 0;
};
Bending g_bending;

BOOL WINAPI BentIoctl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                      DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    const BOOL done = g_bending.inner->deviceIoControl(device, code, in, inSize, out, outSize,
                                                       returned, overlapped);
    KSP_PIN request = {};
    if (!done || code != IOCTL_KS_PROPERTY || inSize < sizeof(request) || outSize == 0)
        return done;
    memcpy(&request, in, sizeof(request));
    if (!IsEqualGUID(request.Property.Set, KSPROPSETID_Pin) ||
        request.Property.Id != g_bending.property)
        return done;
    BYTE* bytes = static_cast<BYTE*>(out);
    if (g_bending.bend == BentAnswers::kFailAfterWriting) {
        memset(bytes, BentAnswers::kPoison, outSize);
        *returned = 0;
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const ULONG reported = g_bending.reported < outSize ? g_bending.reported : outSize;
    memset(bytes + reported, BentAnswers::kPoison, outSize - reported);
    *returned = reported;
    return TRUE;
}

BOOL WINAPI ListedMember(HDEVINFO, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                         PSP_DEVICE_INTERFACE_DATA data)
{
    ++g_bending.enumerations;
    if (index >= g_bending.listed) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    return TRUE;
}

BOOL WINAPI NoDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W,
                     DWORD, PDWORD, PSP_DEVINFO_DATA)
{
    SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return FALSE;
}

}  // namespace

BentAnswers::BentAnswers(ULONG property, Bend bend, ULONG reported) : m_saved(g_pDeviceCalls)
{
    g_bending.inner = g_pDeviceCalls;
    g_bending.calls = *g_pDeviceCalls;
    g_bending.calls.deviceIoControl = BentIoctl;
    g_bending.property = property;
    g_bending.bend = bend;
    g_bending.reported = reported;
    g_pDeviceCalls = &g_bending.calls;
}

BentAnswers::~BentAnswers()
{
    g_pDeviceCalls = static_cast<const DeviceCalls*>(m_saved);
}

LongInterfaceList::LongInterfaceList(ULONG listed) : m_saved(g_pDeviceCalls)
{
    g_bending.inner = g_pDeviceCalls;
    g_bending.calls = *g_pDeviceCalls;
    g_bending.calls.enumDeviceInterfaces = ListedMember;
    g_bending.calls.getDeviceInterfaceDetail = NoDetail;
    g_bending.listed = listed;
    g_bending.enumerations = 0;
    g_pDeviceCalls = &g_bending.calls;
}

LongInterfaceList::~LongInterfaceList()
{
    g_pDeviceCalls = static_cast<const DeviceCalls*>(m_saved);
}

ULONG LongInterfaceList::EnumerationCalls() const
{
    return g_bending.enumerations;
}

TraceCatcher::TraceCatcher() : m_handler(AddVectoredExceptionHandler(1, CatchDebugOutput))
{
    g_messages.clear();
}

TraceCatcher::~TraceCatcher()
{
    RemoveVectoredExceptionHandler(m_handler);
}

const std::vector<std::wstring>& TraceCatcher::Messages() const
{
    return g_messages;
}

bool TraceCatcher::Saw(const std::wstring& message) const
{
    return std::find(g_messages.begin(), g_messages.end(), message) != g_messages.end();
}

void TraceCatcher::Clear()
{
    g_messages.clear();
}

GuardedBytes::GuardedBytes(const std::vector<BYTE>& bytes)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const SIZE_T page = info.dwPageSize;
    const SIZE_T pages = (bytes.size() + page - 1) / page + 1;
    m_base = static_cast<BYTE*>(
        VirtualAlloc(nullptr, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(m_base + pages * page, page, PAGE_NOACCESS, &old);
    m_size = static_cast<ULONG>(bytes.size());
    m_data = m_base + pages * page - bytes.size();
    if (!bytes.empty())
        memcpy(m_data, bytes.data(), bytes.size());
}

GuardedBytes::~GuardedBytes()
{
    VirtualFree(m_base, 0, MEM_RELEASE);
}

std::vector<BYTE> MultipleItem(ULONG size, ULONG count, const std::vector<BYTE>& items)
{
    KSMULTIPLE_ITEM header = {size, count};
    std::vector<BYTE> out(sizeof(header) + items.size());
    memcpy(out.data(), &header, sizeof(header));
    std::copy(items.begin(), items.end(), out.begin() + sizeof(header));
    return out;
}

void KsTest::TearDown()
{
    // The diagnostic trace must be the one linked in, or silence proves nothing.
    EXPECT_EQ(KSTRACE_EXIT, g_ksTraceThreshold);
    // The process-wide slots must not outlive the simulator they point into.
    ReleaseKsDevice();
    EXPECT_EQ(0, sim.OpenHandles());
    EXPECT_EQ(0, sim.OpenInfoSets());
}

}  // namespace kstest
