#pragma once
// What tests need of the machine: fresh folders, the application-data folder
// redirected, registry keys cleaned, files read back, programs run.
#include <windows.h>

#include <string>
#include <vector>

namespace testenv {

// The folder that holds the test program (and the built DLL).
std::wstring ProgramFolder();
// Full path of the built DLL of this architecture.
std::wstring DllPath();

// A new, empty folder under the temporary folder, removed with its contents
// when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// Points the user's roaming application-data folder (as SHGetFolderPathW
// reports it) at a folder of the test's for the object's lifetime.
class AppDataRedirect {
public:
    explicit AppDataRedirect(const std::wstring& folder);
    ~AppDataRedirect();
    AppDataRedirect(const AppDataRedirect&) = delete;
    AppDataRedirect& operator=(const AppDataRedirect&) = delete;

private:
    bool m_hadValue = false;
    std::wstring m_oldValue;
    DWORD m_oldType = REG_EXPAND_SZ;
};

bool FileExists(const std::wstring& path);
std::vector<unsigned char> ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::vector<unsigned char>& bytes);
// The file as UTF-16LE text, without its byte-order mark.
std::wstring ReadUtf16(const std::wstring& path);
std::vector<std::wstring> SplitLines(const std::wstring& text);  // on "\r\n"
std::wstring JoinLines(const std::vector<std::wstring>& lines);   // with "\n", for failure messages

bool CopyFileTo(const std::wstring& from, const std::wstring& to);

// Runs a command line, waits, and returns its exit code (or -1).
int RunProcess(const std::wstring& commandLine);
// The same, with the program's standard output and error (in the order
// written) collected in `output`.
int RunProcessOutput(const std::wstring& commandLine, std::string& output);
// regsvr32 [/u] /s path: 0 on success.
int RegSvr32(const std::wstring& dllPath, bool unregister = false);

// Registry: recursive delete (no error when absent) and value reads.
void DeleteTree(HKEY root, const std::wstring& path);
bool KeyExists(HKEY root, const std::wstring& path);
bool ReadString(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring& value);
void WriteString(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& value);
std::wstring ClsidText(const GUID& clsid);

// Text helpers for assertions.
std::string Narrow(const std::wstring& text);

// The cores the test run may use (HOLBRIX_CORES, which ./run sets from
// nproc: Wine reports the machine's); 0 when not said.
int RunCores();

// Polls until the condition holds (true) or the time is up (false). Only a
// fault ever reaches the time: tests give it many times what a run takes.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms)
{
    const ULONGLONG end = GetTickCount64() + ms;
    while (!condition()) {
        if (GetTickCount64() > end)
            return false;
        Sleep(1);
    }
    return true;
}

}  // namespace testenv
