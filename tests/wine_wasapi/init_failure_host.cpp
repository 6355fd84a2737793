// A host program that meets a driver that cannot stream: it creates the
// registered driver through COM, calls init (and, when init finds the
// device, createBuffers and start), and checks that the failing call's
// getErrorMessage names the cause, within the host's 124 bytes, and that
// the log has the same cause in its line for the call.
//   init_failure_host <APIMode> <WASAPIMode> <"init"|"start"> <expected cause start>
// Exit code 0 when the call failed for the expected cause.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "base/guids.h"
#include "host/recording_host.h"

namespace {

constexpr size_t kHostMessageBytes = 124;  // what hosts hand getErrorMessage
constexpr unsigned char kUnwritten = 0xCC;

std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text != L'\0'; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5 || (std::wcscmp(argv[3], L"init") != 0 && std::wcscmp(argv[3], L"start") != 0)) {
        std::printf("usage: init_failure_host <APIMode> <WASAPIMode> init|start <expected cause start>\n");
        return 2;
    }
    const bool atStart = std::wcscmp(argv[3], L"start") == 0;
    const std::string expected = Narrow(argv[4]);
    recording::ChooseBackEnd(argv[1], argv[2]);
    const std::wstring logPath = recording::DriverFile(L"HolbrixASIO.log");
    const DWORD logStart = recording::RunLogStart(logPath);

    CoInitialize(nullptr);
    IASIO* driver = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_HolbrixASIO, nullptr, CLSCTX_INPROC_SERVER,
                                        CLSID_HolbrixASIO, reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        std::printf("CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 3;
    }
    unsigned char message[kHostMessageBytes + 64];
    std::memset(message, kUnwritten, sizeof message);
    driver->getErrorMessage(reinterpret_cast<char*>(message));
    const std::string before(reinterpret_cast<const char*>(message));

    bool failed = false;
    const ASIOBool found = driver->init(nullptr);
    std::printf("init: %s\n", found == ASIOTrue ? "the device was found" : "failed");
    if (found != ASIOTrue) {
        failed = !atStart;
    } else if (atStart) {
        // No recording: the stream is not meant to run.
        recording::Prepare(0, 0, nullptr);
        const ASIOError created = recording::CreateBuffers(driver, 512);
        const ASIOError started = created == ASE_OK ? driver->start() : created;
        std::printf("createBuffers: %ld, start: %ld\n", static_cast<long>(created),
                    static_cast<long>(started));
        failed = created == ASE_OK && started != ASE_OK;
        if (started == ASE_OK)
            driver->stop();
        if (created == ASE_OK)
            driver->disposeBuffers();
    }
    std::memset(message, kUnwritten, sizeof message);
    driver->getErrorMessage(reinterpret_cast<char*>(message));
    driver->Release();
    CoUninitialize();

    int failures = 0;
    const void* end = std::memchr(message, '\0', kHostMessageBytes);
    size_t written = 0;
    while (written < sizeof message && message[written] != kUnwritten)
        ++written;
    const std::string text = end != nullptr ? reinterpret_cast<const char*>(message) : "";
    std::printf("getErrorMessage before the call: \"%s\"\n", before.c_str());
    std::printf("getErrorMessage after it: \"%s\" (%zu bytes written)\n", text.c_str(), written);
    if (!failed) {
        std::printf("FAIL: %s did not fail\n", atStart ? "start" : "init");
        ++failures;
    }
    if (end == nullptr || written > kHostMessageBytes) {
        std::printf("FAIL: the message does not end within the host's %zu bytes\n", kHostMessageBytes);
        ++failures;
    }
    if (text.compare(0, expected.size(), expected) != 0) {
        std::printf("FAIL: the message does not begin with \"%s\"\n", expected.c_str());
        ++failures;
    }
    if (before != "Error") {
        std::printf("FAIL: before any failure the message is not \"Error\"\n");
        ++failures;
    }
    // The log's line for the call carries the same cause.
    const std::wstring prefix = std::wcscmp(argv[1], L"0") == 0 ? L"KS" : L"WASAPI";
    const std::wstring wanted = prefix + L" - " + argv[3] + L" failed: ";
    bool logged = false;
    std::printf("log:\n");
    for (const std::wstring& line : recording::RunLogLines(logPath, logStart)) {
        std::printf("  %ls\n", line.c_str());
        const size_t at = line.find(wanted);
        if (at != std::wstring::npos && Narrow(line.c_str() + at + wanted.size()) == text)
            logged = true;
    }
    if (!logged) {
        std::printf("FAIL: no log line \"%ls%s\"\n", wanted.c_str(), text.c_str());
        ++failures;
    }
    std::printf("%s\n", failures == 0 ? "init failure: the cause is told" : "init failure: FAILED");
    return failures == 0 ? 0 : 1;
}
