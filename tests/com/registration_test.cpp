// Registration and removal through regsvr32 on the built DLL, checked in the
// registry view of this architecture (the one its hosts see).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/guids.h"
#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;
using testenv::DeleteTree;
using testenv::DllPath;
using testenv::KeyExists;
using testenv::RegSvr32;
using testenv::WriteString;

namespace {

// Another driver's entry, which our registration must never touch.
constexpr const wchar_t* kNeighbourEntry = L"SOFTWARE\\ASIO\\Holbrix Test Neighbour";

struct KeyCounts {
    DWORD subkeys = 0;
    DWORD values = 0;
    bool operator==(const KeyCounts& other) const
    {
        return subkeys == other.subkeys && values == other.values;
    }
};

void PrintTo(const KeyCounts& counts, std::ostream* out)
{
    *out << "{" << counts.subkeys << " subkeys, " << counts.values << " values}";
}

KeyCounts CountsOf(HKEY root, const std::wstring& path)
{
    KeyCounts counts;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no key " << testenv::Narrow(path);
        return counts;
    }
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &counts.subkeys, nullptr, nullptr,
                     &counts.values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return counts;
}

// A REG_SZ value whose stored size is the text with its terminating zero.
::testing::AssertionResult HasString(HKEY root, const std::wstring& path, const wchar_t* name,
                                     const std::wstring& expected)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no key " << testenv::Narrow(path);
    std::vector<BYTE> data(4096);
    DWORD bytes = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes);
    RegCloseKey(key);
    const std::string where =
        testenv::Narrow(path) + " value '" + (name != nullptr ? testenv::Narrow(name) : "") + "'";
    if (status != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << where << " is missing";
    if (type != REG_SZ)
        return ::testing::AssertionFailure() << where << " has type " << type;
    const std::wstring stored(reinterpret_cast<const wchar_t*>(data.data()),
                              bytes / sizeof(wchar_t));
    const std::wstring wanted = expected + L'\0';
    if (stored != wanted)
        return ::testing::AssertionFailure()
               << where << " is '" << testenv::Narrow(stored) << "' (" << bytes
               << " bytes), expected '" << testenv::Narrow(expected) << "' with its zero";
    return ::testing::AssertionSuccess();
}

bool HasValue(HKEY root, const std::wstring& path, const wchar_t* name)
{
    std::wstring ignored;
    return testenv::ReadString(root, path, name, ignored);
}

// The ASIO entry exactly as registration writes it: two values, no subkey.
void ExpectFreshAsioEntry()
{
    EXPECT_TRUE(HasString(HKEY_LOCAL_MACHINE, kAsioEntry, L"CLSID",
                          testenv::ClsidText(CLSID_HolbrixASIO)));
    EXPECT_TRUE(HasString(HKEY_LOCAL_MACHINE, kAsioEntry, L"Description", kDriverName));
    EXPECT_EQ((KeyCounts{0, 2}), CountsOf(HKEY_LOCAL_MACHINE, kAsioEntry));
}

// The whole of both entries as a fresh registration for dllPath writes them.
void ExpectRegisteredFor(const std::wstring& dllPath)
{
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, ClassKey(), nullptr, kDriverName));
    EXPECT_EQ((KeyCounts{1, 1}), CountsOf(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), nullptr, Lower(dllPath)));
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), L"ThreadingModel", L"Apartment"));
    EXPECT_EQ((KeyCounts{0, 2}), CountsOf(HKEY_CLASSES_ROOT, InprocKey()));
    ExpectFreshAsioEntry();
}

// Values and a nested subkey that the driver never writes.
void PlantUnder(HKEY root, const std::wstring& path)
{
    WriteString(root, path, L"Planted", L"kept?");
    WriteString(root, path + L"\\PlantedKey", L"Inner", L"1");
    WriteString(root, path + L"\\PlantedKey\\Deeper", nullptr, L"2");
    WriteString(root, path + L"\\PlantedKey\\Deeper", L"Inner", L"3");
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveDriverKeys();
        DeleteTree(HKEY_LOCAL_MACHINE, kNeighbourEntry);
    }
    void TearDown() override
    {
        RemoveDriverKeys();
        DeleteTree(HKEY_LOCAL_MACHINE, kNeighbourEntry);
    }

    // regsvr32 loads the DLL, which writes its log: keep it out of the prefix.
    FreshAppData appData;
};

TEST_F(Registration, WritesTheClassAndTheAsioEntry)
{
    ASSERT_EQ(0, RegSvr32(DllPath()));
    ExpectRegisteredFor(DllPath());
    // The registry text form: braces and upper-case digits.
    const std::wstring clsid = testenv::ClsidText(CLSID_HolbrixASIO);
    EXPECT_EQ(Upper(clsid), clsid);
    EXPECT_EQ(L'{', clsid.front());
}

TEST_F(Registration, LandsOnlyInTheViewOfItsOwnArchitecture)
{
    // A 64-bit host must not see the 32-bit driver, nor the other way round.
    const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    const std::wstring classes = L"SOFTWARE\\Classes\\" + ClassKey();
    auto existsInOtherView = [otherView](const std::wstring& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | otherView, &key) !=
            ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    };
    // The other architecture's driver may be registered in this prefix (the
    // demo registers both): remove it from the other view first.
    auto removeFromOtherView = [otherView](const std::wstring& parent, const wchar_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS | otherView,
                          &key) != ERROR_SUCCESS)
            return;
        RegDeleteTreeW(key, name);
        RegCloseKey(key);
    };
    removeFromOtherView(L"SOFTWARE\\ASIO", L"ASIO Holbrix Driver");
    removeFromOtherView(L"SOFTWARE\\Classes\\CLSID", testenv::ClsidText(CLSID_HolbrixASIO).c_str());
    ASSERT_FALSE(existsInOtherView(kAsioEntry));
    ASSERT_FALSE(existsInOtherView(classes));

    ASSERT_EQ(0, RegSvr32(DllPath()));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, classes));
    EXPECT_FALSE(existsInOtherView(kAsioEntry));
    EXPECT_FALSE(existsInOtherView(classes));
}

TEST_F(Registration, TwiceFromTheSameFolderKeepsTheClassAndRewritesTheAsioEntry)
{
    ASSERT_EQ(0, RegSvr32(DllPath()));
    WriteString(HKEY_CLASSES_ROOT, ClassKey(), L"Planted", L"kept");
    WriteString(HKEY_LOCAL_MACHINE, kAsioEntry, L"Planted", L"gone");

    ASSERT_EQ(0, RegSvr32(DllPath()));
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, ClassKey(), L"Planted", L"kept"));
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), nullptr, Lower(DllPath())));
    ExpectFreshAsioEntry();
}

TEST_F(Registration, AfterAMoveRebuildsTheWholeClassForTheNewPath)
{
    ASSERT_EQ(0, RegSvr32(DllPath()));
    PlantUnder(HKEY_CLASSES_ROOT, ClassKey());
    WriteString(HKEY_CLASSES_ROOT, InprocKey(), L"Planted", L"gone");

    const DriverCopy moved(HOLBRIX_DLL_NAME);
    ASSERT_NE(Lower(moved.Path()), Lower(DllPath()));
    ASSERT_EQ(0, RegSvr32(moved.Path()));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey() + L"\\PlantedKey"));
    EXPECT_FALSE(HasValue(HKEY_CLASSES_ROOT, ClassKey(), L"Planted"));
    EXPECT_FALSE(HasValue(HKEY_CLASSES_ROOT, InprocKey(), L"Planted"));
    ExpectRegisteredFor(moved.Path());
}

TEST_F(Registration, ARegisteredPathDifferingOnlyInCaseCountsAsTheSame)
{
    ASSERT_EQ(0, RegSvr32(DllPath()));
    const std::wstring upperPath = Upper(DllPath());
    ASSERT_NE(upperPath, Lower(DllPath()));
    WriteString(HKEY_CLASSES_ROOT, InprocKey(), nullptr, upperPath);
    WriteString(HKEY_CLASSES_ROOT, ClassKey(), L"Planted", L"kept");

    ASSERT_EQ(0, RegSvr32(DllPath()));
    // Untouched: neither rebuilt (the planted value would be gone) nor rewritten.
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, ClassKey(), L"Planted", L"kept"));
    EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), nullptr, upperPath));
}

TEST_F(Registration, CreatesTheAsioKeyWhereThereIsNone)
{
    DeleteTree(HKEY_LOCAL_MACHINE, kAsioKey);
    ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey));

    ASSERT_EQ(0, RegSvr32(DllPath()));
    EXPECT_EQ((KeyCounts{1, 0}), CountsOf(HKEY_LOCAL_MACHINE, kAsioKey));
    ExpectRegisteredFor(DllPath());
}

TEST_F(Registration, RemovalDeletesBothEntriesAndLeavesTheRest)
{
    WriteString(HKEY_LOCAL_MACHINE, kNeighbourEntry, L"Description", L"neighbour");
    ASSERT_EQ(0, RegSvr32(DllPath()));
    ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));

    ASSERT_EQ(0, RegSvr32(DllPath(), true));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
    EXPECT_TRUE(HasString(HKEY_LOCAL_MACHINE, kNeighbourEntry, L"Description", L"neighbour"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
}

TEST_F(Registration, RemovalWhenNothingIsRegisteredChangesNothing)
{
    const struct {
        const char* what;
        bool asioKey;
    } cases[] = {{"with the ASIO key and another driver", true}, {"without the ASIO key", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asioKey)
            WriteString(HKEY_LOCAL_MACHINE, kNeighbourEntry, L"Description", L"neighbour");
        else
            DeleteTree(HKEY_LOCAL_MACHINE, kAsioKey);
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
        ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));

        EXPECT_EQ(0, RegSvr32(DllPath(), true));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));
        EXPECT_EQ(c.asioKey, KeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
        if (c.asioKey) {
            EXPECT_EQ((KeyCounts{1, 0}), CountsOf(HKEY_LOCAL_MACHINE, kAsioKey));
            EXPECT_TRUE(
                HasString(HKEY_LOCAL_MACHINE, kNeighbourEntry, L"Description", L"neighbour"));
            EXPECT_EQ((KeyCounts{0, 1}), CountsOf(HKEY_LOCAL_MACHINE, kNeighbourEntry));
        }
    }
}

TEST_F(Registration, AnAsioEntryWithExtrasIsReplacedOrRemovedWhole)
{
    const struct {
        const char* what;
        bool unregister;
    } cases[] = {{"registration", false}, {"removal", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, RegSvr32(DllPath()));
        PlantUnder(HKEY_LOCAL_MACHINE, kAsioEntry);
        PlantUnder(HKEY_CLASSES_ROOT, ClassKey());
        ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(kAsioEntry) + L"\\PlantedKey\\Deeper"));

        ASSERT_EQ(0, RegSvr32(DllPath(), c.unregister));
        if (c.unregister) {
            EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
        } else {
            ExpectFreshAsioEntry();
        }
        RemoveDriverKeys();
    }
}

// A copy of the built DLL at a path of exactly the given length; its name
// keeps the base name "HolbrixASIO", so its log is HolbrixASIO.log.
class DriverCopyOfLength {
public:
    explicit DriverCopyOfLength(size_t length)
    {
        const std::wstring namePart = L"HolbrixASIO..dll";
        std::wstring folder = m_folder.Path();
        if (length < folder.size() + 1 + namePart.size() + 1) {
            ADD_FAILURE() << "the temporary folder is too long for a path of " << length;
            return;
        }
        size_t rest = length - folder.size() - 1 - namePart.size();
        const size_t segment = 100;
        while (rest > segment + 50) {
            folder += L"\\" + std::wstring(segment, L'd');
            rest -= segment + 1;
            CreateDirectoryW(folder.c_str(), nullptr);
        }
        m_path = folder + L"\\HolbrixASIO." + std::wstring(rest, L'p') + L".dll";
        EXPECT_EQ(length, m_path.size());
        if (!testenv::CopyFileTo(DllPath(), m_path))
            ADD_FAILURE() << "cannot copy the DLL to a path of " << length << " characters";
    }
    const std::wstring& Path() const { return m_path; }

private:
    testenv::TempFolder m_folder;
    std::wstring m_path;
};

int CountApiModeLines(const std::wstring& logPath)
{
    std::vector<std::wstring> texts;
    if (!testenv::FileExists(logPath))
        return 0;
    EXPECT_TRUE(ReadLogTexts(logPath, texts));
    int count = 0;
    for (const std::wstring& text : texts)
        count += text.find(L"APIMode") != std::wstring::npos ? 1 : 0;
    return count;
}

TEST_F(Registration, OnlyAPathThatComCanLoadFromIsRegistered)
{
    const std::wstring host = testenv::ProgramFolder() + L"\\" + COM_TEST_HOST_NAME;
    const std::wstring log = appData.File(L"HolbrixASIO.log");
    const struct {
        size_t length;
        bool registered;
    } cases[] = {{MAX_PATH - 1, true}, {MAX_PATH, false}, {MAX_PATH + 1, false},
                 {300, false},         {359, false},      {360, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("path of " + std::to_string(c.length) + " characters");
        RemoveDriverKeys();
        const DriverCopyOfLength copy(c.length);
        if (c.registered) {
            ASSERT_EQ(0, RegSvr32(copy.Path()));
            ExpectRegisteredFor(copy.Path());
            // COM finds the DLL there: the creator runs and logs the API mode.
            const int before = CountApiModeLines(log);
            const HRESULT hr = static_cast<HRESULT>(testenv::RunProcess(L"\"" + host + L"\" create"));
            EXPECT_NE(REGDB_E_CLASSNOTREG, hr);
            EXPECT_EQ(before + 1, CountApiModeLines(log));
        } else {
            // Refused with a failure, and the registration already there is kept.
            ASSERT_EQ(0, RegSvr32(DllPath()));
            PlantUnder(HKEY_LOCAL_MACHINE, kAsioEntry);
            EXPECT_NE(0, RegSvr32(copy.Path()));
            EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), nullptr, Lower(DllPath())));
            EXPECT_TRUE(HasString(HKEY_CLASSES_ROOT, InprocKey(), L"ThreadingModel", L"Apartment"));
            EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(kAsioEntry) + L"\\PlantedKey"));
        }
    }
}

}  // namespace
