#include "ks_fixture.h"

#include <algorithm>
#include <cstring>

#include "ks/discovery.h"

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

}  // namespace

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
