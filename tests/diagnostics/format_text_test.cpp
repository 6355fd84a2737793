#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "diagnostics/format_text.h"

TEST(FormatText, PercentSTakesAWholeWideString)
{
    wchar_t buffer[64];
    FormatText(buffer, 64, L"[%s] %d", L"Kernel Streaming", 7);
    EXPECT_STREQ(L"[Kernel Streaming] 7", buffer);
}

TEST(FormatText, CutsToCapacityAndTerminates)
{
    struct Case {
        size_t capacity;
        const wchar_t* expected;
    } cases[] = {{1, L""}, {2, L"a"}, {5, L"abcd"}, {6, L"abcde"}, {7, L"abcdef"}, {32, L"abcdef"}};
    for (const Case& c : cases) {
        wchar_t buffer[40];
        wmemset(buffer, L'#', 40);
        FormatText(buffer, c.capacity, L"%s", L"abcdef");
        EXPECT_STREQ(c.expected, buffer) << "capacity " << c.capacity;
        // Nothing beyond the capacity is touched.
        for (size_t i = c.capacity; i < 40; ++i)
            ASSERT_EQ(L'#', buffer[i]) << "capacity " << c.capacity << " index " << i;
    }
}

TEST(FormatText, LongLineFitsA4096Buffer)
{
    const std::wstring longText(5000, L'x');
    wchar_t buffer[kLogLineChars];
    FormatText(buffer, kLogLineChars, L"%s", longText.c_str());
    EXPECT_EQ(kLogLineChars - 1, std::wcslen(buffer));
}
