#pragma once
#include <windows.h>

// The registry name of the driver: the ASIO entry and the class description.
constexpr const wchar_t* kRegistryDriverName = L"ASIO Holbrix Driver";

// Writes the COM class and the ASIO driver entry for the DLL at modulePath.
// A path of MAX_PATH characters or more, which COM cannot load from, is
// refused with HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE).
HRESULT RegisterAsioDriver(const CLSID& clsid, const wchar_t* modulePath);
// Removes both entries; S_OK also when nothing was registered.
HRESULT UnregisterAsioDriver(const CLSID& clsid);

// Deletes parent\name with every key below it.
bool DeleteKeyTree(HKEY root, const wchar_t* parentPath, const wchar_t* name);
