// The settings file, the settings object and the ISetting operations, on real
// files: every reader goes to the file, every writer writes through.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "base/guids.h"
#include "settings/isetting.h"
#include "settings/setting.h"
#include "settings_file.h"
#include "test_backend.h"
#include "test_env.h"

using settingsfile::ConfigEntries;
using settingsfile::ConfigValue;
using settingsfile::Lines;
using settingsfile::ScopedSettingsFile;
using testenv::Narrow;

namespace {

std::string Joined(const std::vector<std::wstring>& lines)
{
    std::string text;
    for (const std::wstring& line : lines)
        text += Narrow(line) + "|";
    return text;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line)
{
    for (const std::wstring& l : lines)
        if (l == line)
            return true;
    return false;
}

// Each test gets a fresh file and the ISetting face of a driver object, as
// the setting dialog uses it. The operations touch only the file, so one
// driver object serves the suite (under Wine each one's icon costs time).
class SettingsStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        driver = CreateTestDriver(BackendForm::KernelStreaming);
        if (driver != nullptr &&
            FAILED(driver->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&setting))))
            setting = nullptr;
    }
    static void TearDownTestSuite()
    {
        if (setting != nullptr)
            setting->Release();
        if (driver != nullptr)
            driver->Release();
        setting = nullptr;
        driver = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_pSetting) << "the settings object pointer is set at static init";
        ASSERT_EQ(file.Path(), g_pSetting->Path());
        ASSERT_NE(nullptr, driver);
        ASSERT_NE(nullptr, setting) << "the driver object has no ISetting face";
    }

    int DefSampleSize()
    {
        int size = -12345;  // GetDefSampleSize must overwrite it
        EXPECT_EQ(S_OK, setting->GetDefSampleSize(&size));
        return size;
    }

    ScopedSettingsFile file;
    inline static IASIO* driver = nullptr;
    inline static ISetting* setting = nullptr;
};

TEST_F(SettingsStore, NoFileReadsTheDefaults)
{
    ASSERT_FALSE(testenv::FileExists(file.Path()));
    EXPECT_EQ(512, DefSampleSize());
    EXPECT_EQ(0, ReadSetting(kKeyAPIMode, kDefaultAPIMode));
    EXPECT_EQ(1, ReadWASAPIMode());
    EXPECT_FALSE(testenv::FileExists(file.Path())) << "reading creates no file";
}

TEST_F(SettingsStore, FileWithoutTheSectionOrKeysReadsTheDefaults)
{
    const std::vector<std::vector<std::wstring>> contents = {
        {},
        {L"[Other]", L"DefSampleSize=256", L"APIMode=1", L"WASAPIMode=0"},
        {L"[Config]"},
        {L"[Config]", L"Unrelated=3"},
    };
    for (const auto& lines : contents) {
        SCOPED_TRACE(Joined(lines));
        settingsfile::WriteLines(file.Path(), lines);
        EXPECT_EQ(512, DefSampleSize());
        EXPECT_EQ(0, ReadSetting(kKeyAPIMode, kDefaultAPIMode));
        EXPECT_EQ(1, ReadWASAPIMode());
    }
}

TEST_F(SettingsStore, DefSampleSizeOutside128To1024ReadsAs512)
{
    struct Case {
        const wchar_t* stored;
        int expected;
    };
    const Case cases[] = {
        {L"100", 512},  {L"2000", 512}, {L"160", 160},   {L"127", 512},  {L"128", 128},
        {L"1024", 1024}, {L"1025", 512}, {L"256", 256},  {L"500", 500},  {L"0", 512},
        {L"-256", 512}, {L"abc", 512},  {L" 384", 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.stored));
        file.WriteConfig({std::wstring(L"DefSampleSize=") + c.stored});
        EXPECT_EQ(c.expected, DefSampleSize());
    }
}

TEST_F(SettingsStore, EveryReadGoesToTheFile)
{
    file.WriteConfig({L"DefSampleSize=256"});
    EXPECT_EQ(256, DefSampleSize());
    file.WriteConfig({L"DefSampleSize=768"});
    EXPECT_EQ(768, DefSampleSize());
    ASSERT_TRUE(DeleteFileW(file.Path().c_str()));
    EXPECT_EQ(512, DefSampleSize());
}

TEST_F(SettingsStore, SetDefSampleSizeOutOfRangeIsRefusedAndWritesNothing)
{
    const int refused[] = {1025, -1, 127, 0, 2048, INT_MIN, INT_MAX};
    // Without a file: none is created.
    for (int size : refused) {
        SCOPED_TRACE(size);
        EXPECT_EQ(E_INVALIDARG, setting->SetDefSampleSize(size));
        EXPECT_FALSE(testenv::FileExists(file.Path()));
    }
    // With one: not a byte changes.
    file.WriteConfig({L"DefSampleSize=256", L"APIMode=1", L"WASAPIMode=0"});
    const std::vector<unsigned char> before = testenv::ReadBytes(file.Path());
    for (int size : refused) {
        SCOPED_TRACE(size);
        EXPECT_EQ(E_INVALIDARG, setting->SetDefSampleSize(size));
        EXPECT_EQ(before, testenv::ReadBytes(file.Path()));
        EXPECT_EQ(256, DefSampleSize());
    }
}

TEST_F(SettingsStore, SetDefSampleSizeInRangeWritesTheDecimalText)
{
    struct Case {
        int size;
        const wchar_t* line;
    };
    // Any value in range is stored as given, also one the slider never offers.
    const Case cases[] = {
        {128, L"DefSampleSize=128"},
        {1024, L"DefSampleSize=1024"},
        {129, L"DefSampleSize=129"},
        {500, L"DefSampleSize=500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(S_OK, setting->SetDefSampleSize(c.size));
        const std::vector<std::wstring> lines = Lines(file.Path());
        EXPECT_TRUE(Contains(lines, L"[Config]")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, c.line)) << Joined(lines);
        EXPECT_EQ(1u, ConfigEntries(file.Path()).size()) << Joined(lines);
        EXPECT_EQ(c.size, DefSampleSize());
    }
}

TEST_F(SettingsStore, WritersFormatWithPercentD)
{
    // The writers validate nothing: whatever the caller passes is stored.
    struct Case {
        int value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"0"},        {7, L"7"},
        {-1, L"-1"},      {1024, L"1024"},
        {INT_MAX, L"2147483647"}, {INT_MIN, L"-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        g_pSetting->WriteDefSampleSize(c.value);
        std::wstring text;
        ASSERT_TRUE(ConfigValue(file.Path(), kKeyDefSampleSize, text)) << Joined(Lines(file.Path()));
        EXPECT_EQ(std::wstring(c.text), text);
        EXPECT_TRUE(Contains(Lines(file.Path()), std::wstring(L"DefSampleSize=") + c.text));
    }
}

TEST_F(SettingsStore, WASAPIModeOtherThan0Or1ReadsAs1)
{
    struct Case {
        const wchar_t* stored;
        int expected;
    };
    const Case cases[] = {
        {L"0", 0}, {L"1", 1}, {L"7", 1}, {L"2", 1}, {L"-1", 1}, {L"abc", 0},
    };
    // "abc" is what the profile reader turns into 0: shared, like a real 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.stored));
        file.WriteConfig({std::wstring(L"WASAPIMode=") + c.stored});
        EXPECT_EQ(c.expected, ReadWASAPIMode());
    }
}

TEST_F(SettingsStore, ApiModeIsReadAsStored)
{
    // The reader (driver creation, the dialog) applies its own rule to the raw value.
    const int stored[] = {0, 1, 5, -2};
    for (int mode : stored) {
        SCOPED_TRACE(mode);
        file.WriteConfig({L"APIMode=" + std::to_wstring(mode)});
        EXPECT_EQ(mode, ReadSetting(kKeyAPIMode, kDefaultAPIMode));
    }
}

TEST_F(SettingsStore, EachWriterChangesOnlyItsOwnKey)
{
    struct Case {
        const char* name;
        void (CSetting::*write)(int);
        const wchar_t* key;
    };
    const Case cases[] = {
        {"WriteAPIMode", &CSetting::WriteAPIMode, kKeyAPIMode},
        {"WriteWASAPIMode", &CSetting::WriteWASAPIMode, kKeyWASAPIMode},
        {"WriteDefSampleSize", &CSetting::WriteDefSampleSize, kKeyDefSampleSize},
    };
    const std::vector<std::wstring> original = {L"DefSampleSize=256", L"APIMode=0",
                                                L"WASAPIMode=0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file.WriteConfig(original);
        (g_pSetting->*c.write)(1);
        const std::vector<std::wstring> entries = ConfigEntries(file.Path());
        ASSERT_EQ(3u, entries.size()) << Joined(entries);
        const std::wstring changed = std::wstring(c.key) + L"=";
        for (const std::wstring& line : original) {
            if (line.compare(0, changed.size(), changed) == 0)
                EXPECT_TRUE(Contains(entries, changed + L"1")) << Joined(entries);
            else
                EXPECT_TRUE(Contains(entries, line)) << Joined(entries);
        }
    }
}

TEST_F(SettingsStore, WritingAPIMode1LeavesTheOtherKeysUntouched)
{
    file.WriteConfig({L"DefSampleSize=320", L"APIMode=0", L"WASAPIMode=0"});
    g_pSetting->WriteAPIMode(1);
    EXPECT_EQ(1, ReadSetting(kKeyAPIMode, kDefaultAPIMode));
    EXPECT_EQ(320, DefSampleSize());
    EXPECT_EQ(0, ReadWASAPIMode());
    const std::vector<std::wstring> lines = Lines(file.Path());
    EXPECT_TRUE(Contains(lines, L"DefSampleSize=320")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, L"APIMode=1")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, L"WASAPIMode=0")) << Joined(lines);
}

TEST_F(SettingsStore, WriteCreatesTheFileAndTheSection)
{
    ASSERT_FALSE(testenv::FileExists(file.Path()));
    g_pSetting->WriteAPIMode(1);
    g_pSetting->WriteWASAPIMode(0);
    ASSERT_TRUE(testenv::FileExists(file.Path()));
    const std::vector<std::wstring> lines = Lines(file.Path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(L"[Config]", lines[0]) << Joined(lines);
    EXPECT_TRUE(Contains(lines, L"APIMode=1")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, L"WASAPIMode=0")) << Joined(lines);
    EXPECT_EQ(2u, ConfigEntries(file.Path()).size()) << Joined(lines);
}

TEST_F(SettingsStore, WriteReplacesTheKeysLineInPlace)
{
    file.WriteConfig({L"DefSampleSize=256", L"APIMode=0"});
    g_pSetting->WriteDefSampleSize(640);
    g_pSetting->WriteDefSampleSize(704);
    const std::vector<std::wstring> entries = ConfigEntries(file.Path());
    EXPECT_EQ(2u, entries.size()) << Joined(entries);
    EXPECT_TRUE(Contains(entries, L"DefSampleSize=704")) << Joined(entries);
    EXPECT_TRUE(Contains(entries, L"APIMode=0")) << Joined(entries);
}

TEST_F(SettingsStore, AWriteIsSeenByTheNextReadOfAnotherDriverObject)
{
    EXPECT_EQ(S_OK, setting->SetDefSampleSize(384));
    IASIO* other = CreateTestDriver(BackendForm::WasapiShared);
    ASSERT_NE(nullptr, other);
    ISetting* otherSetting = nullptr;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_ISetting, reinterpret_cast<void**>(&otherSetting)));
    int size = 0;
    EXPECT_EQ(S_OK, otherSetting->GetDefSampleSize(&size));
    EXPECT_EQ(384, size);
    otherSetting->Release();
    other->Release();
}

TEST(SettingsObject, WithoutAPathReadsGiveTheDefaults)
{
    // Before start-up assigns the path, nothing may be read from elsewhere.
    ASSERT_NE(nullptr, g_pSetting);
    const std::wstring saved = g_pSetting->Path();
    g_pSetting->SetPath(L"");
    int size = 0;
    EXPECT_EQ(S_OK, SettingGetDefSampleSize(&size));
    EXPECT_EQ(512, size);
    EXPECT_EQ(0, ReadSetting(kKeyAPIMode, kDefaultAPIMode));
    EXPECT_EQ(1, ReadWASAPIMode());
    g_pSetting->SetPath(saved);
}

TEST(NameTables, OrderAndContents)
{
    struct Row {
        int id;
        const wchar_t* name;
    };
    struct Case {
        const char* table;
        const NameTableRow* rows;
        Row expected[2];
    };
    const Case cases[] = {
        {"API", g_apiNameTable, {{1, L"WASAPI"}, {0, L"Kernel Streaming"}}},
        {"WASAPI mode", g_wasapiModeNameTable, {{1, L"Exclusive Mode"}, {0, L"Share Mode"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.expected[i].id, c.rows[i].id);
            ASSERT_NE(nullptr, c.rows[i].name);
            EXPECT_EQ(std::wstring(c.expected[i].name), std::wstring(c.rows[i].name));
        }
    }
    // The identifiers are the values stored under the keys.
    EXPECT_EQ(API_MODE_WASAPI, g_apiNameTable[0].id);
    EXPECT_EQ(API_MODE_KS, g_apiNameTable[1].id);
    EXPECT_EQ(WASAPI_MODE_EXCLUSIVE, g_wasapiModeNameTable[0].id);
    EXPECT_EQ(WASAPI_MODE_SHARED, g_wasapiModeNameTable[1].id);
}

}  // namespace
