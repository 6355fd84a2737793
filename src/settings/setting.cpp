#include "settings/setting.h"

#include <windows.h>

#include "diagnostics/format_text.h"

CSetting* g_pSetting = nullptr;

const NameTableRow g_apiNameTable[2] = {
    {API_MODE_WASAPI, L"WASAPI"},
    {API_MODE_KS, L"Kernel Streaming"},
};

const NameTableRow g_wasapiModeNameTable[2] = {
    {WASAPI_MODE_EXCLUSIVE, L"Exclusive Mode"},
    {WASAPI_MODE_SHARED, L"Share Mode"},
};

// The one static instance (the process-wide settings object).
CSetting g_settings;

CSetting::CSetting()
{
    if (g_pSetting == nullptr)
        g_pSetting = this;
}

CSetting::~CSetting()
{
    if (g_pSetting == this)
        g_pSetting = nullptr;
}

void CSetting::WriteInt(const wchar_t* key, int value)
{
    if (m_path.empty())
        return;  // no folder at start-up: an empty name would mean the Windows folder
    wchar_t text[kLogLineChars];
    FormatText(text, kLogLineChars, L"%d", value);
    WritePrivateProfileStringW(kConfigSection, key, text, m_path.c_str());
}

void CSetting::WriteDefSampleSize(int value) { WriteInt(kKeyDefSampleSize, value); }
void CSetting::WriteAPIMode(int value) { WriteInt(kKeyAPIMode, value); }
void CSetting::WriteWASAPIMode(int value) { WriteInt(kKeyWASAPIMode, value); }
void CSetting::WriteKSPackets(int value) { WriteInt(kKeyKSPackets, value); }

int CSetting::ReadInt(const wchar_t* key, int defaultValue) const
{
    if (m_path.empty())
        return defaultValue;
    return static_cast<int>(
        GetPrivateProfileIntW(kConfigSection, key, defaultValue, m_path.c_str()));
}

int ReadSetting(const wchar_t* key, int defaultValue)
{
    return g_pSetting != nullptr ? g_pSetting->ReadInt(key, defaultValue) : defaultValue;
}

int ApiModeOf(int storedMode)
{
    return storedMode == API_MODE_KS ? API_MODE_KS : API_MODE_WASAPI;
}

int ReadWASAPIMode()
{
    const int mode = ReadSetting(kKeyWASAPIMode, kDefaultWASAPIMode);
    return mode == WASAPI_MODE_SHARED ? WASAPI_MODE_SHARED : WASAPI_MODE_EXCLUSIVE;
}

int ReadKSPackets()
{
    const int packets = ReadSetting(kKeyKSPackets, kDefaultKSPackets);
    return packets < kMinKSPackets || packets > kMaxKSPackets ? kDefaultKSPackets : packets;
}

long SettingGetKSPackets(int* packets)
{
    if (packets == nullptr)
        return E_POINTER;
    *packets = ReadKSPackets();
    return S_OK;
}

long SettingSetKSPackets(int packets)
{
    if (packets < kMinKSPackets || packets > kMaxKSPackets)
        return E_INVALIDARG;
    if (g_pSetting != nullptr)
        g_pSetting->WriteKSPackets(packets);
    return S_OK;
}

long SettingGetDefSampleSize(int* size)
{
    if (size == nullptr)
        return E_POINTER;
    const int value = ReadSetting(kKeyDefSampleSize, kDefaultSampleSize);
    *size = (value < kMinSampleSize || value > kMaxSampleSize) ? kDefaultSampleSize : value;
    return S_OK;
}

long SettingSetDefSampleSize(int size)
{
    if (size < kMinSampleSize || size > kMaxSampleSize)
        return E_INVALIDARG;
    if (g_pSetting != nullptr)
        g_pSetting->WriteDefSampleSize(size);
    return S_OK;
}
