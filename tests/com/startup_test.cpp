// What loading the DLL does: the log and settings names from its base name,
// the start-up banner, and where the files go without an application-data
// folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

#include "base/guids.h"
#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;

namespace {

// Creates and releases a WASAPI driver object through the loaded DLL's own
// factory; the creator logs the API mode it read from the settings file.
void CreateThroughFactory(const LoadedModule& module)
{
    const auto getClassObject = module.Export<GetClassObjectFunction>("DllGetClassObject");
    ASSERT_NE(nullptr, getClassObject);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(CLSID_HolbrixASIO, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)));
    void* driver = nullptr;
    EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, CLSID_HolbrixASIO, &driver));
    if (driver != nullptr) {
        EXPECT_EQ(0u, static_cast<IUnknown*>(driver)->Release());
    }
    factory->Release();
}

// The lines one WASAPI creation of CreateThroughFactory leaves at the log's end.
std::vector<std::wstring> WasapiCreationLines()
{
    return {L"APIMode = 1", L"WASAPIMode = 1", L"WASAPI - Destructor"};
}

std::vector<std::wstring> LastLines(const std::vector<std::wstring>& texts, size_t count)
{
    return std::vector<std::wstring>(texts.end() - static_cast<std::ptrdiff_t>(
                                                       count < texts.size() ? count : texts.size()),
                                     texts.end());
}

// Files the test leaves outside its own folders, removed at the end.
class FilesToRemove {
public:
    explicit FilesToRemove(std::vector<std::wstring> paths) : m_paths(std::move(paths))
    {
        Remove();
    }
    ~FilesToRemove() { Remove(); }
    FilesToRemove(const FilesToRemove&) = delete;
    FilesToRemove& operator=(const FilesToRemove&) = delete;

private:
    void Remove()
    {
        for (const std::wstring& path : m_paths)
            DeleteFileW(path.c_str());
    }
    std::vector<std::wstring> m_paths;
};

TEST(StartUp, LogAndSettingsAreNamedAfterTheBaseName)
{
    const struct {
        const wchar_t* file;
        const wchar_t* base;
    } cases[] = {
        {L"Sample64.dll", L"Sample64"},
        {L"a.b.c.dll", L"a"},
        {L"HolbrixASIO.x86.dll", L"HolbrixASIO"},
        {L"HolbrixASIO.x64.dll", L"HolbrixASIO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testenv::Narrow(c.file));
        const std::wstring base = c.base;
        FreshAppData appData;
        const DriverCopy copy(c.file);
        LoadedModule module(copy.Path());
        ASSERT_NE(nullptr, module.Get());
        EXPECT_EQ(std::vector<std::wstring>{base + L".log"}, appData.FileNames());

        // The settings file of the same name is the one the creator reads.
        WriteSettingsFile(appData.File(base + L".ini"), "[Config]\r\nAPIMode=1\r\n");
        CreateThroughFactory(module);
        std::vector<std::wstring> texts;
        ASSERT_TRUE(ReadLogTexts(appData.File(base + L".log"), texts));
        EXPECT_EQ(WasapiCreationLines(), LastLines(texts, 3));
    }
}

TEST(StartUp, BannerNamesTheSystemAndTheHostProgram)
{
    // This test program carries no version resource: the third line has no " Ver".
    DWORD ignored = 0;
    ASSERT_EQ(0u, GetFileVersionInfoSizeW(ThisProgram().c_str(), &ignored));

    FreshAppData appData;
    const DriverCopy copy(L"Banner.dll");
    LoadedModule module(copy.Path());
    ASSERT_NE(nullptr, module.Get());

    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(appData.File(L"Banner.log"), texts));
    const std::vector<std::wstring> expected = {
        L"===== ASIO Driver =====",
        WinVerLine(),
        L"Load By '" + ThisProgram() + L"'",
    };
    EXPECT_EQ(expected, texts);
}

TEST(StartUp, BannerGivesTheVersionOfAHostThatHasOne)
{
    const std::wstring host = testenv::ProgramFolder() + L"\\" + VERSION_HOST_NAME;
    ASSERT_TRUE(testenv::FileExists(host));
    FreshAppData appData;
    const DriverCopy copy(L"Hosted.dll");

    ASSERT_EQ(0, testenv::RunProcess(L"\"" + host + L"\" \"" + copy.Path() + L"\""));
    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(appData.File(L"Hosted.log"), texts));
    const std::vector<std::wstring> expected = {
        L"===== ASIO Driver =====",
        WinVerLine(),
        L"Load By '" + host + L"' Ver '5, 0, 2, 0'",
    };
    EXPECT_EQ(expected, texts);
}

TEST(StartUp, EveryLoadAppendsItsBannerToTheSameLog)
{
    FreshAppData appData;
    const DriverCopy copy(L"Twice.dll");
    for (int load = 0; load < 2; ++load) {
        LoadedModule module(copy.Path());
        ASSERT_NE(nullptr, module.Get());
    }
    // One byte-order mark at the start only: ReadLogTexts would reject a second
    // one as a line without its time stamp.
    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(appData.File(L"Twice.log"), texts));
    ASSERT_EQ(6u, texts.size());
    for (size_t banner : {0u, 3u}) {
        EXPECT_EQ(L"===== ASIO Driver =====", texts[banner]);
        EXPECT_EQ(WinVerLine(), texts[banner + 1]);
        EXPECT_EQ(L"Load By '" + ThisProgram() + L"'", texts[banner + 2]);
    }
}

TEST(StartUp, WithoutAnApplicationDataFolderTheFilesGoToTheTemporaryFolder)
{
    const wchar_t drive = MissingDrive();
    ASSERT_NE(0, drive) << "every drive letter from Q to Y is in use";
    const std::wstring unreachable = std::wstring(1, drive) + L":\\Holbrix\\Application Data";
    testenv::AppDataRedirect redirect(unreachable);
    wchar_t folder[MAX_PATH + 1] = {};
    ASSERT_TRUE(FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                        SHGFP_TYPE_CURRENT, folder)))
        << "the shell made " << testenv::Narrow(folder);

    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(tempLength, 0u);
    const std::wstring base = L"NoAppData" + std::to_wstring(GetCurrentProcessId());
    const std::wstring tempLog = std::wstring(temp, tempLength) + base + L".log";
    const std::wstring tempSettings = std::wstring(temp, tempLength) + base + L".ini";
    // Where an empty folder text would have put the log: the current drive's root.
    const std::wstring rootLog = L"\\" + base + L".log";
    const FilesToRemove cleanUp({tempLog, tempSettings, rootLog});

    const DriverCopy copy(base + L".dll");
    LoadedModule module(copy.Path());
    ASSERT_NE(nullptr, module.Get());
    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(tempLog, texts));
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ(L"===== ASIO Driver =====", texts[0]);
    EXPECT_FALSE(testenv::FileExists(rootLog));

    WriteSettingsFile(tempSettings, "[Config]\r\nAPIMode=1\r\n");
    CreateThroughFactory(module);
    ASSERT_TRUE(ReadLogTexts(tempLog, texts));
    ASSERT_EQ(6u, texts.size());
    EXPECT_EQ(WasapiCreationLines(), LastLines(texts, 3));
}

}  // namespace
