// The module helpers: file version texts and module file names.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/module.h"
#include "com_test_env.h"
#include "test_env.h"

using comtest::ThisProgram;

namespace {

TEST(ReadFileVersionText, GivesTheFileVersionTextAsStored)
{
    const std::wstring host = testenv::ProgramFolder() + L"\\" + VERSION_HOST_NAME;
    const std::wstring missing = testenv::ProgramFolder() + L"\\no such file.dll";
    const struct {
        const char* what;
        std::wstring path;
        bool found;
        const wchar_t* text;
    } cases[] = {
        {"the driver", testenv::DllPath(), true, L"1, 0, 0, 10"},
        {"a host with a version resource", host, true, L"5, 0, 2, 0"},
        {"a program without one", ThisProgram(), false, L""},
        {"a missing file", missing, false, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text = L"untouched";
        EXPECT_EQ(c.found, ReadFileVersionText(c.path.c_str(), text));
        EXPECT_EQ(c.found ? c.text : L"untouched", text);
    }
}

TEST(ModuleFileName, IsCutToTheGivenLength)
{
    const std::wstring full = ThisProgram();
    ASSERT_GT(full.size(), 8u);
    EXPECT_EQ(full, ModuleFileName(nullptr, 519));
    EXPECT_EQ(full.substr(0, 8), ModuleFileName(nullptr, 8));
    EXPECT_EQ(full, ModuleFileName(nullptr, static_cast<DWORD>(full.size())));
}

}  // namespace
