// The registration helpers at their own level: the key-tree deletion on a
// scratch key of the current user, and the refusal of an unusable path.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/guids.h"
#include "com/registration.h"
#include "com_test_env.h"
#include "test_env.h"

using testenv::KeyExists;
using testenv::ReadString;
using testenv::WriteString;

namespace {

const std::wstring kScratch = L"Software\\Holbrix Key Tree Test";

class KeyTree : public ::testing::Test {
protected:
    void SetUp() override { testenv::DeleteTree(HKEY_CURRENT_USER, kScratch); }
    void TearDown() override { testenv::DeleteTree(HKEY_CURRENT_USER, kScratch); }

    // kScratch\tree: three children of two grandchildren each, one branch
    // five levels deeper, a value on every key; beside it two siblings.
    void BuildTree()
    {
        const std::wstring tree = kScratch + L"\\tree";
        WriteString(HKEY_CURRENT_USER, tree, nullptr, L"root");
        WriteString(HKEY_CURRENT_USER, tree, L"Second", L"value");
        for (const wchar_t* child : {L"c0", L"c1", L"c2"}) {
            for (const wchar_t* grandchild : {L"g0", L"g1"})
                WriteString(HKEY_CURRENT_USER, tree + L"\\" + child + L"\\" + grandchild, L"V",
                            grandchild);
        }
        std::wstring deep = tree + L"\\c1\\g0";
        for (int level = 0; level < 5; ++level) {
            deep += L"\\level" + std::to_wstring(level);
            WriteString(HKEY_CURRENT_USER, deep, L"Level", std::to_wstring(level));
        }
        WriteString(HKEY_CURRENT_USER, kScratch + L"\\tree2", L"Sibling", L"kept");
        WriteString(HKEY_CURRENT_USER, kScratch + L"\\tre", L"Sibling", L"kept");
        ASSERT_TRUE(KeyExists(HKEY_CURRENT_USER, deep));
    }

    void ExpectSiblingsKept()
    {
        for (const wchar_t* sibling : {L"\\tree2", L"\\tre"}) {
            std::wstring value;
            EXPECT_TRUE(ReadString(HKEY_CURRENT_USER, kScratch + sibling, L"Sibling", value));
            EXPECT_EQ(L"kept", value);
        }
    }
};

TEST_F(KeyTree, DeletesTheKeyWithEverythingBelowIt)
{
    BuildTree();
    EXPECT_TRUE(DeleteKeyTree(HKEY_CURRENT_USER, kScratch.c_str(), L"tree"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kScratch + L"\\tree"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kScratch));
    ExpectSiblingsKept();
}

TEST_F(KeyTree, FailsWhereThereIsNothingToDelete)
{
    BuildTree();
    EXPECT_FALSE(DeleteKeyTree(HKEY_CURRENT_USER, (kScratch + L"\\missing").c_str(), L"tree"));
    EXPECT_FALSE(DeleteKeyTree(HKEY_CURRENT_USER, kScratch.c_str(), L"missing"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kScratch + L"\\tree\\c2\\g1"));
    ExpectSiblingsKept();
}

TEST(RegisterAsioDriver, RefusesAPathThatNamesNoFileAndWritesNothing)
{
    comtest::RemoveDriverKeys();
    const HRESULT failed = static_cast<HRESULT>(0xFFFFFFFF);
    const HRESULT tooLongForCom = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // C:\ + name + .dll: MAX_PATH characters and more.
    const std::wstring longest = L"C:\\" + std::wstring(MAX_PATH - 7, L'x') + L".dll";
    const std::wstring tooLong = L"C:\\" + std::wstring(400, L'x') + L".dll";
    ASSERT_EQ(static_cast<size_t>(MAX_PATH), longest.size());
    const struct {
        const char* what;
        const wchar_t* path;
        HRESULT expected;
    } cases[] = {
        {"no path", nullptr, failed},
        {"an empty path", L"", failed},
        {"a path of MAX_PATH characters", longest.c_str(), tooLongForCom},
        {"a path too long to store", tooLong.c_str(), tooLongForCom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, RegisterAsioDriver(CLSID_HolbrixASIO, c.path));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, comtest::ClassKey()));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, comtest::kAsioEntry));
    }
    comtest::RemoveDriverKeys();
}

}  // namespace
