// The start-up helpers at their own level: the base name rule and the folder
// of the settings file and the log.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "com/startup.h"
#include "com_test_env.h"
#include "test_env.h"

namespace {

TEST(BaseNameOf, CutsTheFolderAndEverythingFromTheFirstDot)
{
    const struct {
        const wchar_t* file;
        const wchar_t* base;
    } cases[] = {
        {L"C:\\x\\Sample.x86.dll", L"Sample"},
        {L"C:\\x\\Sample64.dll", L"Sample64"},
        {L"a.b.c.dll", L"a"},
        {L"noext", L"noext"},
        {L"C:\\dotted.folder\\plain", L"plain"},
        {L"C:\\x\\.hidden.dll", L""},
        {L"", L""},
        // Without a backslash the part after the first forward slash counts.
        {L"dir/file.dll", L"file"},
        {L"dir/sub/file.dll", L"sub/file"},
        // A backslash wins over any forward slash.
        {L"C:/x\\file.dll", L"file"},
        {L"C:\\x/y\\z/file.dll", L"z/file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(c.base), BaseNameOf(c.file)) << testenv::Narrow(c.file);
}

TEST(SettingsFolderText, IsTheApplicationDataFolderWithABackslash)
{
    const comtest::FreshAppData appData;
    EXPECT_EQ(appData.Path() + L"\\", SettingsFolderText());
}

TEST(SettingsFolderText, FallsBackOnTheTemporaryFolder)
{
    const wchar_t drive = comtest::MissingDrive();
    ASSERT_NE(0, drive);
    const testenv::AppDataRedirect redirect(std::wstring(1, drive) + L":\\nowhere");

    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(L'\\', temp[length - 1]);
    EXPECT_EQ(std::wstring(temp, length), SettingsFolderText());
}

}  // namespace
