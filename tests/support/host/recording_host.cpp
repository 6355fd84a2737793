#include "host/recording_host.h"

#include <shlobj.h>

#include <cstring>

#include "counting_frames.h"

namespace recording {
namespace {

Recording g_host;

void OnBufferSwitch(long index, ASIOBool)
{
    Recording& r = g_host;
    const LONG n = r.switches;
    LARGE_INTEGER came;
    QueryPerformanceCounter(&came);
    if (static_cast<size_t>(n) < kMaxSwitches && static_cast<size_t>(n) < r.switchIndex.size()) {
        r.switchIndex[static_cast<size_t>(n)] = index;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        r.switchTime[static_cast<size_t>(n)] = now.QuadPart;
    }
    const size_t size = static_cast<size_t>(r.size);
    if (n >= r.firstRecorded) {
        const size_t first = static_cast<size_t>(n - r.firstRecorded) * size;
        if ((first + size) * 4 <= r.inputs.size()) {
            for (size_t i = 0; i < 4; ++i) {
                const auto* half = static_cast<const int16_t*>(r.infos[i].buffers[index]);
                for (size_t k = 0; k < size; ++k)
                    r.inputs[(first + k) * 4 + i] = half[k];
            }
            for (size_t k = 0; r.numbered == 0 && k < size; ++k)
                if (CaptureNumberOf(&r.inputs[(first + k) * 4]) >= 0)
                    InterlockedExchange(&r.numbered, 1);
        }
    }
    // Switch n fills the half that plays as stream block n.
    const uint64_t block = static_cast<uint64_t>(n) * size;
    for (size_t k = 0; k < size; ++k) {
        int16_t frame[4] = {};
        if (r.signal != nullptr)
            r.signal(block + k, frame);
        for (size_t j = 0; j < 4; ++j)
            static_cast<int16_t*>(r.infos[4 + j].buffers[index])[k] = frame[j];
    }
    // A host whose session computes for most of the period (not start's
    // own two calls).
    if (r.busyShare > 0 && n >= 2) {
        LARGE_INTEGER frequency, now;
        QueryPerformanceFrequency(&frequency);
        const LONGLONG spin = static_cast<LONGLONG>(r.busyShare * static_cast<double>(r.size) / kRate *
                                                    static_cast<double>(frequency.QuadPart));
        do
            QueryPerformanceCounter(&now);
        while (now.QuadPart - came.QuadPart < spin);
    }
    InterlockedIncrement(&r.switches);
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long, long, void*, double*) { return 0; }
ASIOTime* OnTimeInfo(ASIOTime* time, long, ASIOBool) { return time; }
ASIOCallbacks g_callbacks = {OnBufferSwitch, OnRate, OnMessage, OnTimeInfo};

}  // namespace

Recording& Host() { return g_host; }

void Prepare(size_t inputFrames, LONG firstRecorded, OutputSignal signal)
{
    g_host.inputs.assign(inputFrames * 4, 0);
    g_host.switchIndex.assign(kMaxSwitches, -1);
    g_host.switchTime.assign(kMaxSwitches, 0);
    g_host.firstRecorded = firstRecorded;
    g_host.signal = signal;
    Restart();
}

ASIOError CreateBuffers(IASIO* driver, long size)
{
    g_host.size = size;
    for (int i = 0; i < 8; ++i)
        g_host.infos[i] = ASIOBufferInfo{i < 4 ? ASIOTrue : ASIOFalse, i % 4, {nullptr, nullptr}};
    return driver->createBuffers(g_host.infos, 8, size, &g_callbacks);
}

void Restart()
{
    g_host.switches = 0;
    g_host.numbered = 0;
}

LONG Recorded(LONG switches)
{
    return switches < static_cast<LONG>(kMaxSwitches) ? switches : static_cast<LONG>(kMaxSwitches);
}

LONG Alternating(LONG switches)
{
    LONG alternating = 0;
    for (LONG i = 0; i < Recorded(switches) && static_cast<size_t>(i) < g_host.switchIndex.size(); ++i)
        alternating += g_host.switchIndex[static_cast<size_t>(i)] == i % 2 ? 1 : 0;
    return alternating;
}

double MillisecondsBetween(LONGLONG from, LONGLONG to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::wstring DriverDataFolder()
{
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder);
    return folder;
}

std::wstring DriverFile(const wchar_t* name) { return DriverDataFolder() + L"\\" + name; }

bool ChooseBackEnd(const wchar_t* apiMode, const wchar_t* wasapiMode)
{
    const std::wstring settings = DriverFile(L"HolbrixASIO.ini");
    return WritePrivateProfileStringW(L"Config", L"APIMode", apiMode, settings.c_str()) &&
           (wasapiMode == nullptr ||
            WritePrivateProfileStringW(L"Config", L"WASAPIMode", wasapiMode, settings.c_str()));
}

DWORD RunLogStart(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

std::vector<std::wstring> RunLogLines(const std::wstring& path, DWORD start)
{
    std::vector<std::wstring> lines;
    const HANDLE log = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return lines;
    std::vector<wchar_t> text(1 << 17);
    DWORD got = 0;
    if (GetFileSize(log, nullptr) < start)
        start = 0;
    SetFilePointer(log, static_cast<LONG>(start & ~1u), nullptr, FILE_BEGIN);
    if (!ReadFile(log, text.data(), static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t)), &got, nullptr))
        got = 0;
    CloseHandle(log);
    text[got / sizeof(wchar_t)] = L'\0';
    std::wstring line;
    for (const wchar_t* at = text.data(); *at != L'\0'; ++at) {
        if (*at == 0xFEFF || *at == L'\r')
            continue;
        if (*at == L'\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += *at;
        }
    }
    return lines;
}

std::vector<unsigned char> ReadBytes(const wchar_t* path)
{
    std::vector<unsigned char> bytes;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart < (LONGLONG(1) << 30)) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!bytes.empty() && !ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr))
            got = 0;
        bytes.resize(got);
    }
    CloseHandle(file);
    return bytes;
}

std::vector<int16_t> ReadSamples(const wchar_t* path)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

bool WriteSamples(const wchar_t* path, const std::vector<int16_t>& samples)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    const BOOL ok = WriteFile(file, samples.data(), static_cast<DWORD>(samples.size() * 2), &put, nullptr);
    CloseHandle(file);
    return ok && put == samples.size() * 2;
}

bool WriteNumberedCapture(const wchar_t* path, int seconds)
{
    std::vector<int16_t> in(static_cast<size_t>(seconds * 3 + 10) * kRate * 4);
    for (size_t m = 0; m < in.size() / 4; ++m)
        CountingCapture(m, &in[m * 4]);
    return WriteSamples(path, in);
}

}  // namespace recording
