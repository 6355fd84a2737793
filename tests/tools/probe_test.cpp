// The built probe run as a user runs it, against the built DLL registered in
// this prefix with regsvr32, and against broken entries of the kinds that
// support meets: what each command prints, and the exit code and the one
// line of advice of each failure. Under Wine no Holbrix interface is
// present, so the Kernel Streaming back end's init fails: that is the
// failure this test sees from info and stream.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/guids.h"
#include "com_test_env.h"
#include "probe_exit.h"
#include "test_env.h"

using namespace comtest;

namespace {

constexpr DWORD kPanelWaitMs = 20000;

// ASIO entries that tests add beside the real one, each with a class id of its own.
struct FakeEntry {
    const wchar_t* name;
    const wchar_t* clsid;
};
constexpr FakeEntry kMissingDll = {L"Probe Test Missing DLL", L"{5E1F0A11-7A3B-4C55-9E01-000000000001}"};
constexpr FakeEntry kNoServer = {L"Probe Test No Server", L"{5E1F0A11-7A3B-4C55-9E01-000000000002}"};
constexpr FakeEntry kNotAProgram = {L"Probe Test Not A Program", L"{5E1F0A11-7A3B-4C55-9E01-000000000003}"};
constexpr FakeEntry kNoFactory = {L"Probe Test No Factory", L"{5E1F0A11-7A3B-4C55-9E01-000000000004}"};
constexpr FakeEntry kOtherBitness = {L"Probe Test Other Bitness", L"{5E1F0A11-7A3B-4C55-9E01-000000000005}"};
const FakeEntry kFakes[] = {kMissingDll, kNoServer, kNotAProgram, kNoFactory, kOtherBitness};

std::wstring ProbePath() { return testenv::ProgramFolder() + L"\\" + PROBE_NAME; }

std::vector<std::string> Lines(const std::string& output)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < output.size()) {
        size_t end = output.find('\n', begin);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& each : lines) {
        if (each == line)
            return true;
    }
    return false;
}

std::string LowerNarrow(const std::wstring& text) { return testenv::Narrow(Lower(text)); }

// The other architecture's DLL, from the build tree beside this one.
std::wstring OtherBitnessDll()
{
    const std::wstring other = sizeof(void*) == 8 ? L"x86" : L"x64";
    wchar_t folder[MAX_PATH] = {};
    if (GetFullPathNameW((testenv::ProgramFolder() + L"\\..\\" + other).c_str(), MAX_PATH, folder,
                         nullptr) == 0)
        return std::wstring();
    const std::wstring path = std::wstring(folder) + L"\\HolbrixASIO." + other + L".dll";
    return testenv::FileExists(path) ? path : std::wstring();
}

std::wstring SystemDll(const wchar_t* name)
{
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + name;
}

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveAll();
        ASSERT_EQ(0, testenv::RegSvr32(testenv::DllPath()));
    }
    void TearDown() override { RemoveAll(); }

    static void RemoveAll()
    {
        RemoveDriverKeys();
        for (const FakeEntry& fake : kFakes) {
            testenv::DeleteTree(HKEY_LOCAL_MACHINE, std::wstring(kAsioKey) + L"\\" + fake.name);
            testenv::DeleteTree(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + fake.clsid);
        }
    }

    // An ASIO entry; with a path, its class names that in-process server.
    static void AddEntry(const FakeEntry& fake, const std::wstring& dllPath)
    {
        const std::wstring entry = std::wstring(kAsioKey) + L"\\" + fake.name;
        testenv::WriteString(HKEY_LOCAL_MACHINE, entry, L"CLSID", fake.clsid);
        testenv::WriteString(HKEY_LOCAL_MACHINE, entry, L"Description", fake.name);
        if (dllPath.empty())
            return;
        const std::wstring server = std::wstring(L"CLSID\\") + fake.clsid + L"\\InprocServer32";
        testenv::WriteString(HKEY_CLASSES_ROOT, server, nullptr, dllPath);
        testenv::WriteString(HKEY_CLASSES_ROOT, server, L"ThreadingModel", L"Apartment");
    }

    // A file named like a DLL that holds text.
    std::wstring TextFileDll()
    {
        const std::wstring path = m_files.File(L"notes.dll");
        const std::string text = "not a program\r\n";
        testenv::WriteBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
        return path;
    }

    static int Probe(const std::wstring& arguments, std::string& output)
    {
        return testenv::RunProcessOutput(L"\"" + ProbePath() + L"\" " + arguments, output);
    }

    FreshAppData m_appData;
    testenv::TempFolder m_files;
};

// Every failure ends with one line, the last: "HolbrixProbe: <what>. Next: <what to do>".
::testing::AssertionResult EndsWithOneAdvice(const std::string& output, const std::string& what)
{
    const std::vector<std::string> lines = Lines(output);
    int advice = 0;
    for (const std::string& line : lines)
        advice += line.rfind("HolbrixProbe: ", 0) == 0 ? 1 : 0;
    if (advice != 1 || lines.empty() || lines.back().rfind("HolbrixProbe: ", 0) != 0)
        return ::testing::AssertionFailure() << "not one closing advice line:\n" << output;
    const std::string& last = lines.back();
    const size_t next = last.find(". Next: ");
    if (next == std::string::npos || last.size() <= next + 8)
        return ::testing::AssertionFailure() << "no 'Next:' in: " << last;
    if (last.find(what) == std::string::npos)
        return ::testing::AssertionFailure() << "'" << what << "' not in: " << last;
    return ::testing::AssertionSuccess();
}

TEST_F(ProbeTest, ListShowsTheDriverAsHostsOfThisBitnessFindIt)
{
    std::string output;
    ASSERT_EQ(probe::kExitOk, Probe(L"list", output)) << output;
    const std::vector<std::string> lines = Lines(output);
    const std::string bits = std::to_string(sizeof(void*) * 8);
    EXPECT_TRUE(HasLine(lines, "ASIO drivers for " + bits + "-bit hosts (HKLM\\SOFTWARE\\ASIO, " +
                                   bits + "-bit registry view): 1"))
        << output;
    EXPECT_TRUE(HasLine(lines, "ASIO Holbrix Driver")) << output;
    EXPECT_TRUE(HasLine(lines, "  CLSID:        " + testenv::Narrow(testenv::ClsidText(CLSID_HolbrixASIO))))
        << output;
    EXPECT_TRUE(HasLine(lines, "  description:  ASIO Holbrix Driver")) << output;
    EXPECT_TRUE(HasLine(lines, "  DLL:          " + LowerNarrow(testenv::DllPath()))) << output;
    EXPECT_TRUE(HasLine(lines, "  DLL state:    present, loads")) << output;
}

TEST_F(ProbeTest, ListSaysWhatIsWrongWithEachEntry)
{
    struct Case {
        FakeEntry entry;
        std::wstring dll;
        std::string state;  // the start of its "DLL state" line
    };
    std::vector<Case> cases = {
        {kMissingDll, m_files.File(L"gone.dll"), "missing"},
        {kNoServer, L"", "no DLL registered for the CLSID"},
        {kNotAProgram, TextFileDll(), "present, does not load (error "},
        {kNoFactory, SystemDll(L"version.dll"), "present, loads, exports no DllGetClassObject"},
    };
    const std::wstring other = OtherBitnessDll();
    if (!other.empty())
        cases.push_back({kOtherBitness, other, "present, does not load (error 193"});
    for (const Case& c : cases)
        AddEntry(c.entry, c.dll);

    std::string output;
    ASSERT_EQ(probe::kExitOk, Probe(L"list", output)) << output;
    const std::vector<std::string> lines = Lines(output);
    EXPECT_TRUE(HasLine(lines, "ASIO Holbrix Driver")) << output;
    for (const Case& c : cases) {
        const std::string name = testenv::Narrow(c.entry.name);
        bool found = false;
        for (size_t i = 0; i + 4 < lines.size(); ++i) {
            if (lines[i] != name)
                continue;
            found = true;
            EXPECT_EQ("  CLSID:        " + testenv::Narrow(c.entry.clsid), lines[i + 1]);
            EXPECT_EQ("  DLL:          " + testenv::Narrow(c.dll), lines[i + 3]);
            EXPECT_EQ(0u, lines[i + 4].rfind("  DLL state:    " + c.state, 0))
                << name << ": " << lines[i + 4];
        }
        EXPECT_TRUE(found) << name << " not listed:\n" << output;
    }
}

TEST_F(ProbeTest, ListWithoutAnyDriverSaysToInstall)
{
    RemoveDriverKeys();
    HKEY asio = nullptr;
    wchar_t left[256] = L"";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_READ, &asio) == ERROR_SUCCESS) {
        RegEnumKeyW(asio, 0, left, 256);
        RegCloseKey(asio);
    }
    ASSERT_STREQ(L"", left) << "the prefix holds another ASIO driver";
    std::string output;
    EXPECT_EQ(probe::kExitNoDriver, Probe(L"list", output)) << output;
    EXPECT_TRUE(EndsWithOneAdvice(output, "no ASIO driver is registered for " +
                                              std::to_string(sizeof(void*) * 8) + "-bit hosts"));
    EXPECT_NE(std::string::npos, output.find("run HolbrixASIO-setup.exe")) << output;
}

TEST_F(ProbeTest, InfoCreatesTheDriverAndShowsWhyInitFailedAndWhichLogToRead)
{
    std::string output;
    ASSERT_EQ(probe::kExitInitFailed, Probe(L"info", output)) << output;
    const std::vector<std::string> lines = Lines(output);
    const std::string log = testenv::Narrow(m_appData.File(L"HolbrixASIO.log"));
    EXPECT_TRUE(HasLine(lines, "driver:         ASIO Holbrix Driver")) << output;
    EXPECT_TRUE(HasLine(lines, "DLL:            " + LowerNarrow(testenv::DllPath()))) << output;
    EXPECT_TRUE(HasLine(lines, "init:           ASIOFalse")) << output;
    EXPECT_TRUE(HasLine(lines, "driver name:    ASIO Holbrix")) << output;
    // The version resource's "1, 0, 0, 10", one byte per part.
    EXPECT_TRUE(HasLine(lines, "driver version: 16777226 (0x0100000A)")) << output;
    bool messageShown = false;
    for (const std::string& line : lines)
        messageShown = messageShown || (line.rfind("error message:  ", 0) == 0 && line.size() > 16);
    EXPECT_TRUE(messageShown) << output;
    EXPECT_TRUE(HasLine(lines, "log:            " + log)) << output;
    EXPECT_TRUE(EndsWithOneAdvice(output, "the driver did not start up"));
    EXPECT_NE(std::string::npos, lines.back().find(log)) << output;
    // It really created the driver: the driver's own log has this probe's load.
    std::vector<std::wstring> texts;
    ASSERT_TRUE(ReadLogTexts(m_appData.File(L"HolbrixASIO.log"), texts));
    bool loadedByProbe = false;
    for (const std::wstring& text : texts)
        loadedByProbe = loadedByProbe || Lower(text) == Lower(L"Load By '" + ProbePath() + L"'");
    EXPECT_TRUE(loadedByProbe);
}

TEST_F(ProbeTest, EachFailureHasItsOwnExitCodeAndOneLineOfAdvice)
{
    AddEntry(kMissingDll, m_files.File(L"gone.dll"));
    AddEntry(kNotAProgram, TextFileDll());
    AddEntry(kNoFactory, SystemDll(L"version.dll"));
    const std::wstring wav = m_files.File(L"inputs.wav");
    const std::wstring plot = m_files.File(L"plot.png");
    const std::wstring nowhere = m_files.File(L"no such folder\\plot.png");
    struct Case {
        std::wstring arguments;
        int exitCode;
        std::string what;
    };
    const Case cases[] = {
        {L"", probe::kExitUsage, "wrong command line"},
        {L"frobnicate", probe::kExitUsage, "wrong command line"},
        {L"stream --seconds 0", probe::kExitUsage, "wrong command line"},
        {L"stream --buffer x", probe::kExitUsage, "wrong command line"},
        {L"info \"No Such Driver\"", probe::kExitNoDriver, "no ASIO driver named 'No Such Driver'"},
        {L"stream \"No Such Driver\"", probe::kExitNoDriver, "no ASIO driver named"},
        {L"panel \"No Such Driver\"", probe::kExitNoDriver, "no ASIO driver named"},
        {L"info \"Probe Test Missing DLL\"", probe::kExitCreateFailed, "the driver's DLL is missing"},
        {L"info \"Probe Test Not A Program\"", probe::kExitCreateFailed,
         "the driver's DLL does not load"},
        {L"stream \"Probe Test No Factory\"", probe::kExitCreateFailed,
         "the driver could not be created"},
        {L"info \"asio holbrix driver\"", probe::kExitInitFailed, "the driver did not start up"},
        {L"stream --seconds 1 --wav \"" + wav + L"\"", probe::kExitInitFailed,
         "the driver did not start up"},
        {L"stream --loopback --buffer 256 --wav \"" + wav + L"\"", probe::kExitInitFailed,
         "the driver did not start up"},
        {L"stream --wav \"" + m_files.File(L"no such folder\\inputs.wav") + L"\"",
         probe::kExitWavFailed, "cannot create the WAV file"},
        {L"stream --seconds 1 --wav \"" + wav + L"\" --plot \"" + plot + L"\"", probe::kExitInitFailed,
         "the driver did not start up"},
        {L"stream --wav \"" + wav + L"\" --plot \"" + nowhere + L"\"", probe::kExitPlotFailed,
         "cannot create the plot file"},
        {L"latency", probe::kExitInitFailed, "the driver did not start up"},
        {L"latency --sizes 128,512 --plot \"" + plot + L"\"", probe::kExitInitFailed,
         "the driver did not start up"},
        {L"latency \"No Such Driver\"", probe::kExitNoDriver, "no ASIO driver named"},
        {L"latency --sizes 128,x", probe::kExitUsage, "wrong command line"},
        {L"latency --sizes 0", probe::kExitUsage, "wrong command line"},
        {L"latency --seconds 0", probe::kExitUsage, "wrong command line"},
        {L"latency --plot \"" + nowhere + L"\"", probe::kExitPlotFailed, "cannot create the plot file"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(c.exitCode, Probe(c.arguments, output))
            << testenv::Narrow(c.arguments) << ":\n" << output;
        EXPECT_TRUE(EndsWithOneAdvice(output, c.what)) << testenv::Narrow(c.arguments);
        // A stream that never ran leaves no recording and no plot behind.
        EXPECT_FALSE(testenv::FileExists(wav)) << testenv::Narrow(c.arguments);
        EXPECT_FALSE(testenv::FileExists(plot)) << testenv::Narrow(c.arguments);
    }
}

struct PanelSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindPanel(HWND window, LPARAM context)
{
    PanelSearch& search = *reinterpret_cast<PanelSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[64] = {};
    wchar_t title[64] = {};
    GetClassNameW(window, className, 64);
    InternalGetWindowText(window, title, 64);
    if (owner == search.processId && IsWindowVisible(window) &&
        std::wstring(className) == L"#32770" && std::wstring(title) == L"Setting") {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

TEST_F(ProbeTest, PanelShowsTheDriversDialogAndEndsWhenItCloses)
{
    const std::wstring outputPath = m_files.File(L"panel.txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process = {};
    std::wstring line = L"\"" + ProbePath() + L"\" panel";
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(file);
    ASSERT_TRUE(started);
    PanelSearch search = {process.dwProcessId, nullptr};
    for (DWORD waited = 0; search.found == nullptr && waited < kPanelWaitMs; waited += 50) {
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0)
            break;
        EnumWindows(FindPanel, reinterpret_cast<LPARAM>(&search));
    }
    EXPECT_NE(nullptr, search.found) << "no visible setting dialog of the probe";
    if (search.found != nullptr)
        PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    const bool ended = WaitForSingleObject(process.hProcess, kPanelWaitMs) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(ended) << "the probe did not end after the dialog closed";
    const std::vector<unsigned char> bytes = testenv::ReadBytes(outputPath);
    const std::string output(bytes.begin(), bytes.end());
    EXPECT_EQ(static_cast<DWORD>(probe::kExitOk), code) << output;
    const std::vector<std::string> lines = Lines(output);
    // The panel opens whatever init answered: it is where another API is chosen.
    EXPECT_TRUE(HasLine(lines, "init:           ASIOFalse")) << output;
    EXPECT_TRUE(HasLine(lines, "controlPanel:   ASE_OK (0)")) << output;
}

}  // namespace
