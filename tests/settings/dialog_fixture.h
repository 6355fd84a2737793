#pragma once
// What every setting-dialog test starts from: the DLL's templates, a fresh
// settings file, no dialog left open, and a driver object to open it for.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "asio/asio.h"
#include "dialog_harness.h"
#include "settings_file.h"
#include "test_backend.h"
#include "test_env.h"

// The driver object's controlPanel, as a host thread calls it.
inline std::function<INT_PTR()> ControlPanelOf(IASIO* driver)
{
    return [driver] { return static_cast<INT_PTR>(driver->controlPanel()); };
}

class DialogTest : public ::testing::Test {
protected:
    // One driver object per suite: its settings face touches only the file,
    // and under Wine each object's icon costs time to add and remove.
    static void SetUpTestSuite() { driver = CreateTestDriver(BackendForm::KernelStreaming); }
    static void TearDownTestSuite()
    {
        if (driver != nullptr)
            driver->Release();
        driver = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dlgtest::UseDriverResources())
            << "cannot load " << testenv::Narrow(testenv::DllPath());
        ASSERT_EQ(nullptr, dlgtest::FindSettingDialog()) << "a dialog of an earlier test is open";
        ASSERT_NE(nullptr, driver);
    }

    // Starts over with no file, or with a hand-made one.
    void ResetFile(const std::vector<std::wstring>& entries, bool present = true)
    {
        DeleteFileW(file.Path().c_str());
        if (present)
            file.WriteConfig(entries);
    }

    // Section "Config" holds exactly these keys with these texts.
    ::testing::AssertionResult Stored(const std::map<std::wstring, std::wstring>& expected) const
    {
        const std::vector<std::wstring> entries = settingsfile::ConfigEntries(file.Path());
        std::string seen;
        for (const std::wstring& entry : entries)
            seen += " " + testenv::Narrow(entry);
        if (entries.size() != expected.size())
            return ::testing::AssertionFailure() << "file holds" << seen;
        for (const auto& pair : expected) {
            std::wstring value;
            if (!settingsfile::ConfigValue(file.Path(), pair.first, value) || value != pair.second)
                return ::testing::AssertionFailure()
                       << testenv::Narrow(pair.first) << " should be "
                       << testenv::Narrow(pair.second) << "; file holds" << seen;
        }
        return ::testing::AssertionSuccess();
    }

    settingsfile::ScopedSettingsFile file;
    inline static IASIO* driver = nullptr;
};
