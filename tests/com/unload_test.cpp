// When COM may unload the DLL: a host that holds only the class factory
// (no LockServer) and lets COM free unused libraries must still be able to
// create the driver. Runs the registered built DLL in a host process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;

namespace {

const char* HostExitMeaning(int code)
{
    switch (code) {
    case 0: return "ok";
    case 7: return "CoGetClassObject failed";
    case 10: return "CoInitialize failed";
    case 11: return "the DLL was not loaded by CoGetClassObject";
    case 12: return "COM unloaded the DLL while the host held its class factory";
    case 13: return "CreateInstance answered differently after CoFreeUnusedLibraries";
    case 14: return "the DLL stayed loaded after everything was released";
    default: return "the host failed or crashed";
    }
}

class Unload : public ::testing::Test {
protected:
    void SetUp() override { RemoveDriverKeys(); }
    void TearDown() override { RemoveDriverKeys(); }
    FreshAppData appData;
};

TEST_F(Unload, AHeldClassFactoryKeepsTheDllLoaded)
{
    const DriverCopy copy(L"Unload.dll");
    ASSERT_EQ(0, testenv::RegSvr32(copy.Path()));
    const std::wstring host = testenv::ProgramFolder() + L"\\" + COM_TEST_HOST_NAME;
    const int code = testenv::RunProcess(L"\"" + host + L"\" factory \"" + copy.Path() + L"\"");
    EXPECT_EQ(0, code) << HostExitMeaning(code);

    // Both creations reached the creator, which logs the API mode first.
    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(appData.File(L"Unload.log"), texts));
    int creations = 0;
    for (const std::wstring& text : texts)
        creations += text == L"APIMode = 0" ? 1 : 0;
    EXPECT_EQ(2, creations);
}

}  // namespace
