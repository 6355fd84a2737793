#include "test_env.h"

#include <shlobj.h>

#include <atomic>
#include <cstdio>

namespace testenv {

namespace {

constexpr const wchar_t* kUserShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

void RemoveFolder(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveFolder(child);
            else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

std::wstring DllPath() { return ProgramFolder() + L"\\" + HOLBRIX_DLL_NAME; }

TempFolder::TempFolder()
{
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (;;) {
        wchar_t name[MAX_PATH];
        wsprintfW(name, L"%sholbrix-test-%lu-%u", temp, GetCurrentProcessId(), counter++);
        if (CreateDirectoryW(name, nullptr)) {
            m_path = name;
            return;
        }
    }
}

TempFolder::~TempFolder() { RemoveFolder(m_path); }

AppDataRedirect::AppDataRedirect(const std::wstring& folder)
{
    HKEY key = nullptr;
    RegCreateKeyW(HKEY_CURRENT_USER, kUserShellFolders, &key);
    wchar_t old[MAX_PATH * 2];
    DWORD bytes = sizeof old;
    if (RegQueryValueExW(key, L"AppData", nullptr, &m_oldType, reinterpret_cast<BYTE*>(old),
                         &bytes) == ERROR_SUCCESS) {
        m_hadValue = true;
        m_oldValue.assign(old, bytes / sizeof(wchar_t));
    }
    RegSetValueExW(key, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

AppDataRedirect::~AppDataRedirect()
{
    HKEY key = nullptr;
    RegCreateKeyW(HKEY_CURRENT_USER, kUserShellFolders, &key);
    if (m_hadValue)
        RegSetValueExW(key, L"AppData", 0, m_oldType,
                       reinterpret_cast<const BYTE*>(m_oldValue.data()),
                       static_cast<DWORD>(m_oldValue.size() * sizeof(wchar_t)));
    else
        RegDeleteValueW(key, L"AppData");
    RegCloseKey(key);
}

bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<unsigned char> ReadBytes(const std::wstring& path)
{
    std::vector<unsigned char> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty())
        ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    bytes.resize(read);
    CloseHandle(file);
    return bytes;
}

void WriteBytes(const std::wstring& path, const std::vector<unsigned char>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    if (!bytes.empty())
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring ReadUtf16(const std::wstring& path)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    size_t start = (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) ? 2 : 0;
    std::wstring text;
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
        text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
}

std::wstring JoinLines(const std::vector<std::wstring>& lines)
{
    std::wstring text;
    for (const std::wstring& line : lines)
        text += line + L"\n";
    return text;
}

std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

bool CopyFileTo(const std::wstring& from, const std::wstring& to)
{
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

namespace {

// -1 is also an exit code a child can give: what failed on our side is said
// on stderr (and in the collected output), with the error Windows gave.
std::string SayFailure(const char* what, const std::wstring& commandLine)
{
    char text[160];
    wsprintfA(text, "testenv: %s failed (error %lu) for: ",
              what, static_cast<unsigned long>(GetLastError()));
    const std::string message = text + Narrow(commandLine);
    std::fprintf(stderr, "%s\n", message.c_str());
    return message + "\n";
}

// Waits for the child and takes its exit code; an exit code of -1, or of an
// NTSTATUS error (a crash, a process that died in start-up), is named as the
// child's own, so that it is not mistaken for one of ours.
int WaitAndTakeExitCode(const PROCESS_INFORMATION& process, const std::wstring& commandLine,
                        std::string* output)
{
    int code = -1;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
        const std::string message = SayFailure("WaitForSingleObject", commandLine);
        if (output)
            *output += message;
    } else {
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
            const std::string message = SayFailure("GetExitCodeProcess", commandLine);
            if (output)
                *output += message;
        } else {
            code = static_cast<int>(exitCode);
            if (exitCode == static_cast<DWORD>(-1) || exitCode >= 0xC0000000u)
                std::fprintf(stderr, "testenv: the child itself ended with exit code 0x%08lX: %ls\n",
                             static_cast<unsigned long>(exitCode), commandLine.c_str());
        }
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace

int RunProcess(const std::wstring& commandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring line = commandLine;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        SayFailure("CreateProcessW", commandLine);
        return -1;
    }
    return WaitAndTakeExitCode(process, commandLine, nullptr);
}

int RunCores()
{
    wchar_t text[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"HOLBRIX_CORES", text, 16);
    if (length == 0 || length >= 16)
        return 0;
    const int cores = _wtoi(text);
    return cores > 0 ? cores : 0;
}

int RunProcessOutput(const std::wstring& commandLine, std::string& output)
{
    output.clear();
    // A file, not a pipe: nothing can stall on a full pipe while we wait.
    const TempFolder folder;
    const std::wstring path = folder.File(L"output.txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        output = SayFailure("CreateFileW of the output file", commandLine);
        return -1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process = {};
    std::wstring line = commandLine;
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    if (!started) {
        output = SayFailure("CreateProcessW", commandLine);
        CloseHandle(file);
        return -1;
    }
    CloseHandle(file);
    std::string failure;
    const int code = WaitAndTakeExitCode(process, commandLine, &failure);
    const std::vector<unsigned char> bytes = ReadBytes(path);
    output.assign(bytes.begin(), bytes.end());
    output += failure;
    return code;
}

int RegSvr32(const std::wstring& dllPath, bool unregister)
{
    return RunProcess(std::wstring(L"regsvr32.exe ") + (unregister ? L"/u " : L"") + L"/s \"" +
                      dllPath + L"\"");
}

void DeleteTree(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    wchar_t child[512];
    while (RegEnumKeyW(key, 0, child, 512) == ERROR_SUCCESS) {
        const std::wstring childPath = path + L"\\" + child;
        DeleteTree(root, childPath);
        if (KeyExists(root, childPath))
            break;  // cannot delete: do not loop forever
    }
    RegCloseKey(key);
    RegDeleteKeyW(root, path.c_str());
}

bool KeyExists(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool ReadString(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring& value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    wchar_t data[1024] = {};
    DWORD bytes = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return false;
    value.assign(data);
    return true;
}

void WriteString(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyW(root, path.c_str(), &key) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

std::wstring ClsidText(const GUID& clsid)
{
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    return text;
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text)
        narrow += c < 128 ? static_cast<char>(c) : '?';
    return narrow;
}

}  // namespace testenv
