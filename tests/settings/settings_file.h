#pragma once
// The settings file as the tests see it: written by hand, read back as text,
// and the process's settings object pointed at a fresh one per test.
#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace settingsfile {

// The file's lines as the profile functions left them (ANSI or UTF-16 text);
// empty when there is no file.
std::vector<std::wstring> Lines(const std::wstring& path);

// Writes the lines as a user's editor would: plain ANSI text, CRLF.
void WriteLines(const std::wstring& path, const std::vector<std::wstring>& lines);

// The lines of section "Config" that have the form key=value, in file order.
std::vector<std::wstring> ConfigEntries(const std::wstring& path);

// The text after "key=" in section "Config"; false when the key is absent.
bool ConfigValue(const std::wstring& path, const std::wstring& key, std::wstring& value);

// Points g_pSetting at a new, absent file in a folder of its own, and gives
// the old path back when it goes.
class ScopedSettingsFile {
public:
    ScopedSettingsFile();
    ~ScopedSettingsFile();
    ScopedSettingsFile(const ScopedSettingsFile&) = delete;
    ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;

    const std::wstring& Path() const { return m_path; }
    // Hand-made content: "[Config]" followed by these key=value lines.
    void WriteConfig(const std::vector<std::wstring>& entries) const;

private:
    testenv::TempFolder m_folder;
    std::wstring m_path;
    std::wstring m_oldPath;
};

}  // namespace settingsfile
