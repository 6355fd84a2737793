// Creation of the driver object as a host does it: the DLL registered with
// regsvr32, then CoCreateInstance from a single-threaded apartment.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;

namespace {

class DriverCreation : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveDriverKeys();
        ASSERT_EQ(0, testenv::RegSvr32(copy.Path()));
        ASSERT_EQ(S_OK, apartment.Result());
    }
    void TearDown() override { RemoveDriverKeys(); }

    std::vector<std::wstring> LogTexts()
    {
        std::vector<std::wstring> texts;
        EXPECT_TRUE(ReadLogTexts(appData.File(L"Sample64.log"), texts));
        return texts;
    }

    FreshAppData appData;
    DriverCopy copy{L"Sample64.dll"};
    // Last: the apartment ends (and COM frees the DLL) before the folders go.
    Apartment apartment;
};

TEST_F(DriverCreation, ReadsAndLogsTheApiModeOfEachCreation)
{
    const std::wstring settings = appData.File(L"Sample64.ini");
    // Nothing is cached: each creation reads the file as it is at that moment.
    // Wine has no Kernel Streaming device: init and start say so.
    const std::wstring noFilter = std::wstring(L"KS - init failed: no KS audio capture filter of the device (") +
                                  HOLBRIX_USB_IDENTITY_TEXT + L") among the 0 scanned";
    const std::wstring notOpen = L"KS - start failed: the device is not open (init did not find it)";
    const struct {
        const char* what;
        const char* file;  // null: no settings file
        std::vector<std::wstring> lines;  // what one creation and release log
    } cases[] = {
        {"no settings file", nullptr, {L"APIMode = 0", noFilter, notOpen, L"KS - Destructor"}},
        {"WASAPI", "[Config]\r\nAPIMode=1\r\n",
         {L"APIMode = 1", L"WASAPIMode = 1", L"WASAPI - Destructor"}},
        {"WASAPI shared", "[Config]\r\nAPIMode=1\r\nWASAPIMode=0\r\n",
         {L"APIMode = 1", L"WASAPIMode = 0", L"WASAPI - Destructor"}},
        {"Kernel Streaming", "[Config]\r\nDefSampleSize=256\r\nAPIMode=0\r\n",
         {L"APIMode = 0", noFilter, notOpen, L"KS - Destructor"}},
        {"a hand-edited mode", "[Config]\r\nAPIMode=5\r\nWASAPIMode=-1\r\n",
         {L"APIMode = 5", L"WASAPIMode = 1", L"WASAPI - Destructor"}},
        {"another section", "[Other]\r\nAPIMode=1\r\n",
         {L"APIMode = 0", noFilter, notOpen, L"KS - Destructor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file != nullptr)
            WriteSettingsFile(settings, c.file);
        else
            DeleteFileW(settings.c_str());
        const size_t before = LogTexts().size();

        int sentinel = 0;
        void* driver = &sentinel;
        const HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER,
                                            CLSID_HolbrixASIO, &driver);
        EXPECT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, driver);
        if (c.lines.back() == L"KS - Destructor") {
            IASIO* asio = static_cast<IASIO*>(driver);
            EXPECT_EQ(ASIOFalse, asio->init(nullptr));
            EXPECT_EQ(ASE_NotPresent, asio->start());
        }
        EXPECT_EQ(0u, static_cast<IUnknown*>(driver)->Release());

        // The first creation loads the registered copy into this process,
        // which writes its banner; later ones find it loaded.
        std::vector<std::wstring> expected;
        if (&c == &cases[0])
            expected = {L"===== ASIO Driver =====", WinVerLine(),
                        L"Load By '" + ThisProgram() + L"'"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        const std::vector<std::wstring> texts = LogTexts();
        ASSERT_LE(before, texts.size());
        EXPECT_EQ(expected, std::vector<std::wstring>(texts.begin() + before, texts.end()));
        EXPECT_NE(nullptr, GetModuleHandleW(copy.Path().c_str()));
    }
}

}  // namespace
