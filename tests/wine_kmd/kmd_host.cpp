// A host program for the shipped DLL on the kernel-mode test device: it
// creates the registered driver through COM with Kernel Streaming chosen,
// streams for some seconds, and checks what came back through the device's
// render-to-capture loopback, the bufferSwitch order and rate, and the
// driver's log.
//   kmd_host <seconds> <bufferSize>
// Exit code 0 when everything checked out.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <setupapi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "counting_frames.h"
#include "kmd/kmd_protocol.h"

namespace {

constexpr size_t kMaxSwitches = 1 << 16;

// What the host's callback sees; the render thread writes, main reads after stop.
long g_size = 0;
ASIOBufferInfo g_infos[8];
std::vector<int16_t> g_inputs;  // 4 samples per stream frame, from switch 0 on
std::vector<long> g_switchIndex;
std::vector<LONGLONG> g_switchTime;
volatile LONG g_switches = 0;

void OnBufferSwitch(long index, ASIOBool)
{
    const LONG n = g_switches;
    if (static_cast<size_t>(n) < kMaxSwitches) {
        g_switchIndex[static_cast<size_t>(n)] = index;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        g_switchTime[static_cast<size_t>(n)] = now.QuadPart;
    }
    const size_t first = static_cast<size_t>(n) * static_cast<size_t>(g_size);
    if ((first + static_cast<size_t>(g_size)) * 4 <= g_inputs.size())
        for (int i = 0; i < 4; ++i) {
            const auto* half = static_cast<const int16_t*>(g_infos[i].buffers[index]);
            for (long k = 0; k < g_size; ++k)
                g_inputs[(first + static_cast<size_t>(k)) * 4 + static_cast<size_t>(i)] = half[k];
        }
    // Switch n fills the half that plays as stream block n.
    for (long k = 0; k < g_size; ++k) {
        int16_t frame[4];
        // Each rendered frame names its own stream number: an input frame
        // tells which frame it was and whether it arrived whole.
        CountingCapture(first + static_cast<uint64_t>(k), frame);
        for (int j = 0; j < 4; ++j)
            static_cast<int16_t*>(g_infos[4 + j].buffers[index])[k] = frame[j];
    }
    InterlockedIncrement(&g_switches);
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long, long, void*, double*) { return 0; }
ASIOTime* OnTimeInfo(ASIOTime*, long, ASIOBool) { return nullptr; }

// The test device's own account of the stream, through its private request.
bool DeviceCounters(HbxKmdCounters& counters)
{
    static const GUID kAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    HDEVINFO set = SetupDiGetClassDevsW(&kAudio, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool got = false;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; !got && SetupDiEnumDeviceInterfaces(set, nullptr, &kAudio, i, &data); ++i) {
        std::vector<BYTE> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 1024 * sizeof(wchar_t));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(*detail);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(buffer.size()), nullptr, nullptr) ||
            std::wstring(detail->DevicePath).find(L"vid_1209&pid_4842") == std::wstring::npos)
            continue;
        HANDLE device = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            continue;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (overlapped.hEvent != nullptr &&
            (DeviceIoControl(device, IOCTL_HBX_KMD_COUNTERS, nullptr, 0, &counters, sizeof(counters), &bytes,
                             &overlapped) ||
             (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, &overlapped, &bytes, TRUE))))
            got = bytes == sizeof(counters);
        if (overlapped.hEvent != nullptr)
            CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return got;
}

std::wstring AppData()
{
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder);
    return folder;
}

// This run's lines of the driver's log (UTF-16), from byte `start` on.
std::vector<std::wstring> LogLines(const std::wstring& path, DWORD start)
{
    std::vector<std::wstring> lines;
    const HANDLE log = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return lines;
    std::vector<wchar_t> text(1 << 17);
    DWORD got = 0;
    SetFilePointer(log, static_cast<LONG>(start & ~1u), nullptr, FILE_BEGIN);
    ReadFile(log, text.data(), static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t)), &got, nullptr);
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

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::printf("usage: kmd_host <seconds> <bufferSize>\n");
        return 2;
    }
    const int seconds = _wtoi(argv[1]);
    g_size = _wtoi(argv[2]);
    if (seconds < 1 || seconds > 60 || g_size < 16 || g_size > 8192) {
        std::printf("seconds 1..60, bufferSize 16..8192\n");
        return 2;
    }
    const std::wstring settings = AppData() + L"\\HolbrixASIO.ini";
    WritePrivateProfileStringW(L"Config", L"APIMode", L"0", settings.c_str());
    const std::wstring logPath = AppData() + L"\\HolbrixASIO.log";
    WIN32_FILE_ATTRIBUTE_DATA logBefore = {};
    const DWORD logStart = GetFileAttributesExW(logPath.c_str(), GetFileExInfoStandard, &logBefore)
                               ? logBefore.nFileSizeLow
                               : 0;

    g_inputs.assign(static_cast<size_t>(seconds + 2) * 44100 * 4 + static_cast<size_t>(g_size) * 8, 0);
    g_switchIndex.assign(kMaxSwitches, -1);
    g_switchTime.assign(kMaxSwitches, 0);
    HbxKmdCounters before = {}, after = {};
    if (!DeviceCounters(before)) {
        std::printf("the test device does not answer its private request\n");
        return 7;
    }
    CoInitialize(nullptr);
    IASIO* driver = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER, CLSID_HolbrixASIO,
                                  reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        std::printf("CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 4;
    }
    int failures = 0;
    const ASIOBool found = driver->init(nullptr);
    std::printf("init: %s\n", found == ASIOTrue ? "ASIOTrue" : "ASIOFalse");
    if (found != ASIOTrue) {
        char message[128] = {};
        driver->getErrorMessage(message);
        std::printf("error message: %s\n", message);
        driver->Release();
        CoUninitialize();
        return 5;
    }
    for (int i = 0; i < 8; ++i)
        g_infos[i] = ASIOBufferInfo{i < 4 ? ASIOTrue : ASIOFalse, i % 4, {nullptr, nullptr}};
    ASIOCallbacks callbacks = {OnBufferSwitch, OnRate, OnMessage, OnTimeInfo};
    const ASIOError created = driver->createBuffers(g_infos, 8, g_size, &callbacks);
    std::printf("createBuffers: %ld\n", static_cast<long>(created));
    if (created != ASE_OK) {
        driver->Release();
        CoUninitialize();
        return 6;
    }
    const ASIOError started = driver->start();
    std::printf("start: %ld\n", static_cast<long>(started));
    failures += started != ASE_OK;
    Sleep(static_cast<DWORD>(seconds) * 1000);
    const ASIOError stopped = driver->stop();
    const LONG switches = g_switches;
    Sleep(100);
    const LONG afterStop = g_switches;
    std::printf("stop: %ld, bufferSwitch calls after stop returned: %ld\n", static_cast<long>(stopped),
                static_cast<long>(afterStop - switches));
    failures += stopped != ASE_OK || afterStop != switches;
    const ASIOError disposed = driver->disposeBuffers();
    const ULONG left = driver->Release();
    CoUninitialize();
    std::printf("disposeBuffers: %ld, Release: %lu\n", static_cast<long>(disposed), left);
    failures += disposed != ASE_OK || left != 0;

    if (!DeviceCounters(after)) {
        std::printf("the test device does not answer its private request after the stream\n");
        return 7;
    }
    const unsigned long long starved = after.starvedFrames - before.starvedFrames;
    const unsigned long long lost = after.lostFrames - before.lostFrames;
    std::printf("device: %llu render and %llu capture requests completed, %llu frames played, %llu captured, "
                "%llu frames starved, %llu late requests, %llu capture frames lost, %llu cancelled; "
                "%u pins open, %u requests pending\n",
                after.renderCompleted - before.renderCompleted, after.captureCompleted - before.captureCompleted,
                after.renderFrames - before.renderFrames, after.captureFrames - before.captureFrames, starved,
                after.lateRequests - before.lateRequests, lost, after.cancelled - before.cancelled,
                after.openPins, after.pendingRequests);
    failures += after.openPins != 0 || after.pendingRequests != 0;

    // bufferSwitch alternates 0, 1 ...
    const LONG recorded = switches < static_cast<LONG>(kMaxSwitches) ? switches : static_cast<LONG>(kMaxSwitches);
    LONG alternating = 0;
    for (LONG i = 0; i < recorded; ++i)
        alternating += g_switchIndex[static_cast<size_t>(i)] == i % 2 ? 1 : 0;
    std::printf("switches: %ld, alternating 0,1: %s\n", static_cast<long>(switches),
                alternating == recorded ? "yes" : "no");
    failures += alternating != recorded;
    // ... at the device's rate: the mean over seconds of a clock that catches
    // up after a late tick, so a slow path shows and a scheduling hiccup does not.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double nominal = static_cast<double>(g_size) * 1000.0 / 44100.0;
    double mean = 0;
    if (recorded > 12) {
        const size_t last = static_cast<size_t>(recorded) - 1;
        mean = static_cast<double>(g_switchTime[last] - g_switchTime[10]) * 1000.0 /
               static_cast<double>(frequency.QuadPart) / static_cast<double>(last - 10);
    }
    std::printf("period: mean %.3f ms between bufferSwitch calls (%.3f ms of audio each, %.1f per second)\n",
                mean, nominal, mean > 0 ? 1000.0 / mean : 0.0);
    failures += recorded <= 12 || std::fabs(mean - nominal) > nominal * 0.1;

    // The loopback: each input frame is a rendered frame, whole on all four
    // channels, at a round trip that changes only in steps; or silence (the
    // device played nothing then); or the half as it was one pass earlier (no
    // capture arrived in time). The round trip grows when the device starved
    // and shrinks only by the capture frames it lost. Switch 0 and 1 come
    // before any capture.
    const long inputFrames = (recorded > 1 ? recorded - 1 : 0) * g_size;
    long lag = -1, slips = 0, matched = 0, silent = 0, stale = 0, wrong = 0, shrunk = 0, firstMatch = -1;
    for (long f = 2 * g_size; f < inputFrames && static_cast<size_t>(f) * 4 + 3 < g_inputs.size(); ++f) {
        const int16_t* frame = &g_inputs[static_cast<size_t>(f) * 4];
        const long long m = CaptureNumberOf(frame);
        const long l = m >= 0 && m <= f ? static_cast<long>(f - m) : -1;
        if (l >= 0 && l == lag) {
            ++matched;
            continue;
        }
        const int16_t* earlier = &g_inputs[static_cast<size_t>(f - 2 * g_size) * 4];
        if (frame[0] == earlier[0] && frame[1] == earlier[1] && frame[2] == earlier[2] && frame[3] == earlier[3]) {
            ++stale;
            continue;
        }
        if (frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) {
            ++silent;
            continue;
        }
        if (l < 0) {
            ++wrong;
            continue;
        }
        // Capture frames the device dropped (no request queued) shorten the
        // round trip, and only by as many as it dropped.
        if (lag >= 0 && l < lag)
            shrunk += lag - l;
        else if (lag >= 0)
            ++slips;
        if (firstMatch < 0)
            firstMatch = f;
        lag = l;
        ++matched;
    }
    const long checked = inputFrames > 2 * g_size ? inputFrames - 2 * g_size : 0;
    std::printf("loopback: %ld of %ld input frames bit-exact rendered frames, round trip %ld frames "
                "(%.2f ms), %ld slips, first at frame %ld; %ld silent, %ld stale, %ld wrong; the round trip "
                "shrank by %ld frames\n",
                matched, checked, lag, lag * 1000.0 / 44100.0, slips, firstMatch, silent, stale, wrong, shrunk);
    // Most of the run must come back; what does not must be explained.
    failures += wrong != 0 || static_cast<unsigned long long>(shrunk) > lost || matched * 2 < checked;

    const std::vector<std::wstring> lines = LogLines(logPath, logStart);
    long ksLines = 0;
    std::printf("driver log (this run):\n");
    for (const std::wstring& line : lines) {
        std::printf("  %ls\n", line.c_str());
        ksLines += line.find(L"KS - ") != std::wstring::npos ? 1 : 0;
    }
    std::printf("KS lines in the log: %ld\n", ksLines);
    failures += ksLines == 0;
    std::printf("%s\n", failures == 0 ? "Kernel Streaming on the kernel-mode device: all checks passed"
                                      : "Kernel Streaming on the kernel-mode device: FAILED");
    return failures == 0 ? 0 : 1;
}
