#pragma once
#include <windows.h>

#include <string>

// Process-wide state of the in-process server.
extern HINSTANCE g_hModule;             // the driver DLL, set at process attach
extern std::wstring g_driverVersionText;  // "1.0.0.10" once read; "0.0.0.0" until then
extern volatile LONG g_objectCount;     // live driver objects (interlocked)
extern volatile LONG g_serverLockCount; // LockServer balance (interlocked)

// Reads a file's "FileVersion" text from its version resource, choosing the
// string table as hosts do. False when the file has none.
bool ReadFileVersionText(const wchar_t* path, std::wstring& text);

// The operating system's version record (what GetVersionExW reports).
OSVERSIONINFOW WindowsVersion();

// The longest name of the driver DLL's own file that is read (for its
// version resource and its registration).
constexpr DWORD kDriverPathChars = 4095;

// Full file name of a module, at most maxChars characters ("" on failure).
std::wstring ModuleFileName(HMODULE module, DWORD maxChars);
