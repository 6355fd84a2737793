// The log shared by several processes: 32- and 64-bit hosts load the built
// DLLs of both build trees at once, and every line must arrive whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "com_test_env.h"
#include "test_env.h"

using namespace comtest;

namespace {

constexpr int kHostsPerArch = 4;
constexpr int kCreationsPerHost = 50;
constexpr DWORD kHostWaitMs = 120000;
constexpr int kBannerLines = 3;

// A host program and the DLL it loads, from one build tree.
struct HostSide {
    std::wstring host;
    std::wstring dll;
};

HostSide ThisSide()
{
    return {testenv::ProgramFolder() + L"\\" + COM_TEST_HOST_NAME, testenv::DllPath()};
}

// The other architecture's build tree stands beside this one (build/x86 and
// build/x64); absent when only one architecture was built.
bool OtherSide(HostSide& side)
{
    const std::wstring other = sizeof(void*) == 8 ? L"x86" : L"x64";
    // Hosts report their path without the "..": so must the expected banner.
    wchar_t folder[MAX_PATH] = {};
    if (GetFullPathNameW((testenv::ProgramFolder() + L"\\..\\" + other).c_str(), MAX_PATH, folder,
                         nullptr) == 0)
        return false;
    side = {std::wstring(folder) + L"\\" + COM_TEST_HOST_NAME,
            std::wstring(folder) + L"\\HolbrixASIO." + other + L".dll"};
    return testenv::FileExists(side.host) && testenv::FileExists(side.dll);
}

// A process handle that ends the process if the test gives up on it.
class ChildProcess {
public:
    explicit ChildProcess(const std::wstring& commandLine)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        std::wstring line = commandLine;
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info)) {
            CloseHandle(info.hThread);
            m_process = info.hProcess;
        }
    }
    ~ChildProcess()
    {
        if (m_process == nullptr)
            return;
        if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT)
            TerminateProcess(m_process, 1);
        CloseHandle(m_process);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    HANDLE Get() const { return m_process; }
    // The exit code, or -1 when the process did not end in time.
    int Wait(DWORD ms) const
    {
        if (m_process == nullptr || WaitForSingleObject(m_process, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD code = static_cast<DWORD>(-1);
        GetExitCodeProcess(m_process, &code);
        return static_cast<int>(code);
    }

private:
    HANDLE m_process = nullptr;
};

class KernelObject {
public:
    explicit KernelObject(HANDLE handle) : m_handle(handle) {}
    ~KernelObject()
    {
        if (m_handle != nullptr)
            CloseHandle(m_handle);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

TEST(LogFromManyProcesses, EveryLineOfEveryHostArrivesWhole)
{
    std::vector<HostSide> sides = {ThisSide()};
    HostSide other;
    if (OtherSide(other))
        sides.push_back(other);
    else
        std::cout << "note: no build of the other architecture beside this one; all hosts are "
                  << (sizeof(void*) == 8 ? "64" : "32") << "-bit\n";
    const int hosts = 2 * kHostsPerArch;

    FreshAppData appData;
    const std::wstring tag = std::to_wstring(GetCurrentProcessId());
    const std::wstring readyName = L"HolbrixLogTestReady" + tag;
    const std::wstring goName = L"HolbrixLogTestGo" + tag;
    KernelObject ready(CreateSemaphoreW(nullptr, 0, hosts, readyName.c_str()));
    KernelObject go(CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
    ASSERT_NE(nullptr, ready.Get());
    ASSERT_NE(nullptr, go.Get());

    std::vector<std::unique_ptr<ChildProcess>> children;
    std::set<std::wstring> hostPaths;
    for (int i = 0; i < hosts; ++i) {
        const HostSide& side = sides[(i * sides.size()) / hosts];
        hostPaths.insert(side.host);
        children.push_back(std::make_unique<ChildProcess>(
            L"\"" + side.host + L"\" log \"" + side.dll + L"\" " +
            std::to_wstring(kCreationsPerHost) + L" " + readyName + L" " + goName));
        ASSERT_NE(nullptr, children.back()->Get()) << testenv::Narrow(side.host);
    }
    // Every host has loaded its DLL (and written its banner): start them together.
    for (int i = 0; i < hosts; ++i)
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.Get(), kHostWaitMs)) << "host " << i;
    SetEvent(go.Get());
    for (int i = 0; i < hosts; ++i)
        ASSERT_EQ(0, children[i]->Wait(kHostWaitMs)) << "host " << i;

    // Whole lines only: a time stamp, then one of the texts a host writes.
    std::set<std::wstring> known = {L"===== ASIO Driver =====", WinVerLine(), L"APIMode = 0",
                                    L"KS - Destructor"};
    for (const std::wstring& host : hostPaths)
        known.insert(L"Load By '" + host + L"'");
    static const std::wregex stamped(L"<\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}> (.*)");
    const std::wstring text = testenv::ReadUtf16(appData.File(L"HolbrixASIO.log"));
    int whole = 0, torn = 0, apiModeLines = 0, banners = 0;
    for (const std::wstring& line : testenv::SplitLines(text)) {
        std::wsmatch match;
        if (std::regex_match(line, match, stamped) && known.count(match[1].str()) != 0) {
            ++whole;
            apiModeLines += match[1].str() == L"APIMode = 0" ? 1 : 0;
            banners += match[1].str() == L"===== ASIO Driver =====" ? 1 : 0;
        } else {
            ++torn;
            if (torn <= 3)
                ADD_FAILURE() << "torn line: '" << testenv::Narrow(line) << "'";
        }
    }
    size_t apiModeTexts = 0;
    for (size_t at = text.find(L"APIMode"); at != std::wstring::npos;
         at = text.find(L"APIMode", at + 1))
        ++apiModeTexts;
    std::cout << "log of " << hosts << " hosts: " << apiModeLines << " whole \"APIMode\" lines of "
              << hosts * kCreationsPerHost << " (" << apiModeTexts << " texts), " << whole
              << " whole lines, " << torn << " torn\n";

    const std::vector<unsigned char> bytes = testenv::ReadBytes(appData.File(L"HolbrixASIO.log"));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    EXPECT_EQ(0u, bytes.size() % 2);
    EXPECT_EQ(0, torn);
    EXPECT_EQ(hosts * kCreationsPerHost, apiModeLines);
    EXPECT_EQ(static_cast<size_t>(hosts * kCreationsPerHost), apiModeTexts);
    EXPECT_EQ(hosts, banners);
    // Each creation logs its mode, and its release the object's end.
    EXPECT_EQ(hosts * (2 * kCreationsPerHost + kBannerLines), whole);
}

}  // namespace
