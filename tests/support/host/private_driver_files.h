#pragma once
// The driver's log and settings file in a folder of the test's own, for tests
// that make the driver through its class factory in their own process: the
// driver's global log and settings path point there for the object's life,
// the thread joins COM, and everything is put back at the end.
#include <windows.h>

#include <string>

#include "diagnostics/log.h"
#include "settings/setting.h"
#include "test_env.h"

class PrivateDriverFiles {
public:
    PrivateDriverFiles()
    {
        m_log.Open(m_folder.File(L"driver.log").c_str());
        m_savedLog = g_pLog;
        g_pLog = &m_log;
        m_savedSettings = g_pSetting->Path();
        g_pSetting->SetPath(m_folder.File(L"settings.ini"));
        CoInitialize(nullptr);
    }
    ~PrivateDriverFiles()
    {
        CoUninitialize();
        g_pSetting->SetPath(m_savedSettings);
        g_pLog = m_savedLog;
        m_log.Close();
    }
    PrivateDriverFiles(const PrivateDriverFiles&) = delete;
    PrivateDriverFiles& operator=(const PrivateDriverFiles&) = delete;

    // One value of the settings file's [Config] section.
    void Write(const wchar_t* key, int value) const
    {
        WritePrivateProfileStringW(L"Config", key, std::to_wstring(value).c_str(),
                                   g_pSetting->Path().c_str());
    }
    std::wstring LogPath() const { return m_folder.File(L"driver.log"); }
    // An empty log from here on, for a case that counts its own lines.
    void StartLogAfresh()
    {
        m_log.Close();
        DeleteFileW(LogPath().c_str());
        m_log.Open(LogPath().c_str());
    }

private:
    testenv::TempFolder m_folder;
    CLog m_log;
    CLog* m_savedLog = nullptr;
    std::wstring m_savedSettings;
};
