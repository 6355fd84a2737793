#include "settings_file.h"

#include "settings/setting.h"

namespace settingsfile {

namespace {

std::wstring Text(const std::wstring& path)
{
    const std::vector<unsigned char> bytes = testenv::ReadBytes(path);
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return testenv::ReadUtf16(path);
    std::wstring text;
    for (unsigned char c : bytes)
        text += static_cast<wchar_t>(c);  // the keys and numbers are ASCII
    return text;
}

}  // namespace

std::vector<std::wstring> Lines(const std::wstring& path)
{
    return testenv::SplitLines(Text(path));
}

void WriteLines(const std::wstring& path, const std::vector<std::wstring>& lines)
{
    std::vector<unsigned char> bytes;
    for (const std::wstring& line : lines) {
        for (wchar_t c : line)
            bytes.push_back(static_cast<unsigned char>(c));
        bytes.push_back('\r');
        bytes.push_back('\n');
    }
    testenv::WriteBytes(path, bytes);
}

std::vector<std::wstring> ConfigEntries(const std::wstring& path)
{
    std::vector<std::wstring> entries;
    bool inConfig = false;
    for (const std::wstring& line : Lines(path)) {
        if (!line.empty() && line[0] == L'[') {
            inConfig = line == L"[Config]";
            continue;
        }
        if (inConfig && line.find(L'=') != std::wstring::npos)
            entries.push_back(line);
    }
    return entries;
}

bool ConfigValue(const std::wstring& path, const std::wstring& key, std::wstring& value)
{
    const std::wstring prefix = key + L"=";
    for (const std::wstring& entry : ConfigEntries(path)) {
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            value = entry.substr(prefix.size());
            return true;
        }
    }
    return false;
}

ScopedSettingsFile::ScopedSettingsFile() : m_path(m_folder.File(L"HolbrixASIO.ini"))
{
    if (g_pSetting != nullptr) {
        m_oldPath = g_pSetting->Path();
        g_pSetting->SetPath(m_path);
    }
}

ScopedSettingsFile::~ScopedSettingsFile()
{
    if (g_pSetting != nullptr)
        g_pSetting->SetPath(m_oldPath);
}

void ScopedSettingsFile::WriteConfig(const std::vector<std::wstring>& entries) const
{
    std::vector<std::wstring> lines = {L"[Config]"};
    lines.insert(lines.end(), entries.begin(), entries.end());
    WriteLines(m_path, lines);
}

}  // namespace settingsfile
