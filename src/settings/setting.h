#pragma once
#include <string>

#include "base/buffer_sizes.h"

// Keys of section "Config" of the settings file and their readers' defaults.
constexpr const wchar_t* kConfigSection = L"Config";
constexpr const wchar_t* kKeyDefSampleSize = L"DefSampleSize";
constexpr const wchar_t* kKeyAPIMode = L"APIMode";
constexpr const wchar_t* kKeyWASAPIMode = L"WASAPIMode";
// Kernel Streaming requests in flight per direction: fewer is lower latency,
// and less time the device can play on while the driver's threads are late.
constexpr const wchar_t* kKeyKSPackets = L"KSPackets";

constexpr int kDefaultSampleSize = static_cast<int>(kAnyBufferSizes.preferred);
constexpr int kMinSampleSize = static_cast<int>(kAnyBufferSizes.min);
constexpr int kMaxSampleSize = static_cast<int>(kAnyBufferSizes.max);
constexpr int kDefaultAPIMode = 0;
constexpr int kDefaultWASAPIMode = 1;
constexpr int kDefaultKSPackets = 16;
constexpr int kMinKSPackets = 2;
constexpr int kMaxKSPackets = 16;

enum ApiMode : int { API_MODE_KS = 0, API_MODE_WASAPI = 1 };
enum WasapiMode : int { WASAPI_MODE_SHARED = 0, WASAPI_MODE_EXCLUSIVE = 1 };

// The per-user settings file. Nothing is cached: readers go to the file each
// time, writers write through at once.
class CSetting {
public:
    CSetting();
    virtual ~CSetting();
    CSetting(const CSetting&) = delete;
    CSetting& operator=(const CSetting&) = delete;

    void SetPath(const std::wstring& path) { m_path = path; }
    const std::wstring& Path() const { return m_path; }

    void WriteDefSampleSize(int value);
    void WriteAPIMode(int value);
    void WriteWASAPIMode(int value);
    void WriteKSPackets(int value);

    // GetPrivateProfileIntW on section "Config"; the caller applies its range rule.
    int ReadInt(const wchar_t* key, int defaultValue) const;

private:
    void WriteInt(const wchar_t* key, int value);

    std::wstring m_path;
};

extern CSetting* g_pSetting;

// Reads through g_pSetting (the default when there is none).
int ReadSetting(const wchar_t* key, int defaultValue);

// The audio path a stored "APIMode" selects: 0 is Kernel Streaming and every
// other value (a hand-edited file) WASAPI, for driver creation and the dialog alike.
int ApiModeOf(int storedMode);

// The WASAPI mode as every reader takes it: anything but 0 or 1 is exclusive.
int ReadWASAPIMode();

// The Kernel Streaming requests in flight per direction: 2 to 16, and 16 for
// a missing or out-of-range value (what the driver kept before the key was).
int ReadKSPackets();

// (identifier, display name) in the order the dialog lists them.
struct NameTableRow {
    int id;
    const wchar_t* name;
};
extern const NameTableRow g_apiNameTable[2];
extern const NameTableRow g_wasapiModeNameTable[2];

// The ISetting operations, shared by both driver classes.
long SettingGetDefSampleSize(int* size);
long SettingSetDefSampleSize(int size);
long SettingGetKSPackets(int* packets);
long SettingSetKSPackets(int packets);
