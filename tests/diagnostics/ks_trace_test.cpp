#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/ks_trace.h"

namespace {

// OutputDebugString raises a continuable exception that a vectored handler
// sees first; that is how the messages are caught here.
constexpr DWORD kDbgPrint = 0x40010006;      // narrow text
constexpr DWORD kDbgPrintWide = 0x4001000A;  // wide text
std::vector<std::wstring> g_messages;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == kDbgPrintWide && record->NumberParameters >= 2) {
        g_messages.push_back(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == kDbgPrint && record->NumberParameters >= 2) {
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        g_messages.push_back(std::wstring(text, text + strlen(text)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class KsTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_messages.clear();
        m_handler = AddVectoredExceptionHandler(1, CatchDebugOutput);
    }
    void TearDown() override { RemoveVectoredExceptionHandler(m_handler); }
    void* m_handler = nullptr;
};

}  // namespace

TEST_F(KsTraceTest, ThresholdIsTheBuildsOwn)
{
    EXPECT_EQ(EXPECTED_THRESHOLD, g_ksTraceThreshold);
}

TEST_F(KsTraceTest, EmitsExactlyTheLevelsAtOrBelowThreshold)
{
    // The catcher itself must work, or silence would prove nothing.
    OutputDebugStringW(L"probe");
    ASSERT_EQ(1u, g_messages.size());
    g_messages.clear();

    for (int level = 1; level <= 6; ++level)
        KsTrace(level, L"level %d from %s", level, L"pin.cpp");
    std::vector<std::wstring> expected;
    for (int level = 1; level <= EXPECTED_THRESHOLD && level <= 6; ++level)
        expected.push_back(L"level " + std::to_wstring(level) + L" from pin.cpp");
    EXPECT_EQ(expected, g_messages);
}

TEST_F(KsTraceTest, LongMessageIsCutTo259Characters)
{
    if (EXPECTED_THRESHOLD < KSTRACE_EXIT)
        GTEST_SKIP() << "silent build";
    const std::wstring file(300, L'f');
    KsTrace(KSTRACE_EXIT, L"%s(%d): %#08x", file.c_str(), 42, 0x80070005u);
    ASSERT_EQ(1u, g_messages.size());
    EXPECT_EQ(259u, g_messages[0].size());
    EXPECT_EQ(file.substr(0, 259), g_messages[0]);
}
