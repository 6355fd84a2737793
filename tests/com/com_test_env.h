#pragma once
// What the COM server tests share: copies of the built DLL under chosen
// names, a fresh application-data folder, the loaded module and its exports,
// the driver's registry entries and the log read back line by line.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace comtest {

// The driver's entries, as this program's registry view shows them.
constexpr const wchar_t* kAsioKey = L"SOFTWARE\\ASIO";
constexpr const wchar_t* kAsioEntry = L"SOFTWARE\\ASIO\\ASIO Holbrix Driver";
constexpr const wchar_t* kDriverName = L"ASIO Holbrix Driver";
std::wstring ClassKey();    // CLSID\{clsid} under HKEY_CLASSES_ROOT
std::wstring InprocKey();   // ...\InprocServer32
void RemoveDriverKeys();    // both entries, wherever they are

std::wstring Lower(std::wstring text);
std::wstring Upper(std::wstring text);

// Points the application-data folder at a new, empty folder for the object's
// lifetime, so that each load of the DLL writes its log and reads its
// settings where the test looks.
class FreshAppData {
public:
    FreshAppData() : m_redirect(m_folder.Path()) {}
    const std::wstring& Path() const { return m_folder.Path(); }
    std::wstring File(const std::wstring& name) const { return m_folder.File(name); }
    // Names of the files in the folder, sorted.
    std::vector<std::wstring> FileNames() const;

private:
    testenv::TempFolder m_folder;
    testenv::AppDataRedirect m_redirect;
};

// A copy of the built DLL under the given file name, in a folder of its own.
class DriverCopy {
public:
    explicit DriverCopy(const std::wstring& fileName);
    const std::wstring& Path() const { return m_path; }
    const std::wstring& Folder() const { return m_folder.Path(); }

private:
    testenv::TempFolder m_folder;
    std::wstring m_path;
};

// LoadLibraryW for the object's lifetime.
class LoadedModule {
public:
    explicit LoadedModule(const std::wstring& path);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HMODULE Get() const { return m_module; }
    void Unload();

    // An export as a typed function pointer (null when missing).
    template <typename Function>
    Function Export(const char* name) const
    {
        // Through void(*)() so that the compiler accepts the change of signature.
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_module, name)));
    }

private:
    HMODULE m_module;
};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// CoInitialize (a single-threaded apartment, as hosts use) for the object's lifetime.
class Apartment {
public:
    Apartment() : m_hr(CoInitialize(nullptr)) {}
    ~Apartment()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

// The texts of the log's lines without their "<YYYY-MM-DD hh:mm:ss> "
// prefix; fails when a line lacks the prefix or the file does not start
// with the UTF-16LE byte-order mark.
::testing::AssertionResult ReadLogTexts(const std::wstring& path,
                                        std::vector<std::wstring>& texts);

// Full path of this test program, as the loader reports it.
std::wstring ThisProgram();
// The banner's system line as the DLL should write it in this process:
// "WinVer = %d.%d Build %d %s" from GetVersionExW.
std::wstring WinVerLine();

// A drive letter from Q to Y that names no drive here (0 when all are used):
// a folder on it can be neither found nor created.
wchar_t MissingDrive();

// Writes a settings file as a user would edit it by hand.
void WriteSettingsFile(const std::wstring& path, const std::string& text);

}  // namespace comtest
