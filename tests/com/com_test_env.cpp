#include "com_test_env.h"

#include <algorithm>
#include <regex>

#include "base/guids.h"

namespace comtest {

std::wstring ClassKey() { return L"CLSID\\" + testenv::ClsidText(CLSID_HolbrixASIO); }

std::wstring InprocKey() { return ClassKey() + L"\\InprocServer32"; }

void RemoveDriverKeys()
{
    testenv::DeleteTree(HKEY_CLASSES_ROOT, ClassKey());
    testenv::DeleteTree(HKEY_LOCAL_MACHINE, kAsioEntry);
}

std::wstring Lower(std::wstring text)
{
    if (!text.empty())
        CharLowerW(&text[0]);
    return text;
}

std::wstring Upper(std::wstring text)
{
    if (!text.empty())
        CharUpperW(&text[0]);
    return text;
}

std::vector<std::wstring> FreshAppData::FileNames() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((Path() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

DriverCopy::DriverCopy(const std::wstring& fileName) : m_path(m_folder.File(fileName))
{
    if (!testenv::CopyFileTo(testenv::DllPath(), m_path))
        ADD_FAILURE() << "cannot copy the driver DLL to " << testenv::Narrow(m_path);
}

LoadedModule::LoadedModule(const std::wstring& path) : m_module(LoadLibraryW(path.c_str()))
{
    if (m_module == nullptr)
        ADD_FAILURE() << "LoadLibrary failed (" << GetLastError() << "): " << testenv::Narrow(path);
}

LoadedModule::~LoadedModule() { Unload(); }

void LoadedModule::Unload()
{
    if (m_module != nullptr)
        FreeLibrary(m_module);
    m_module = nullptr;
}

::testing::AssertionResult ReadLogTexts(const std::wstring& path, std::vector<std::wstring>& texts)
{
    texts.clear();
    const std::vector<unsigned char> bytes = testenv::ReadBytes(path);
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE)
        return ::testing::AssertionFailure()
               << testenv::Narrow(path) << " is missing or lacks the byte-order mark";
    static const std::wregex line(L"<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}> (.*)");
    const std::wstring text = testenv::ReadUtf16(path);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, L"\r\n") != 0)
        return ::testing::AssertionFailure() << "the log does not end with a line break";
    for (const std::wstring& each : testenv::SplitLines(text)) {
        std::wsmatch match;
        if (!std::regex_match(each, match, line))
            return ::testing::AssertionFailure() << "line without time stamp: '"
                                                 << testenv::Narrow(each) << "'";
        texts.push_back(match[1].str());
    }
    return ::testing::AssertionSuccess();
}

std::wstring ThisProgram()
{
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    return std::wstring(path, length);
}

std::wstring WinVerLine()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_TRUE(GetVersionExW(&version));
#pragma GCC diagnostic pop
    return L"WinVer = " + std::to_wstring(version.dwMajorVersion) + L"." +
           std::to_wstring(version.dwMinorVersion) + L" Build " +
           std::to_wstring(version.dwBuildNumber) + L" " + version.szCSDVersion;
}

wchar_t MissingDrive()
{
    const DWORD drives = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
        if (!(drives & (1u << (letter - L'A'))))
            return letter;
    }
    return 0;
}

void WriteSettingsFile(const std::wstring& path, const std::string& text)
{
    testenv::WriteBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

}  // namespace comtest
