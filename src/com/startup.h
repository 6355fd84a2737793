#pragma once
#include <windows.h>

#include <string>

// "Sample.x86.dll" (with or without a folder) gives "Sample".
std::wstring BaseNameOf(const std::wstring& fileName);

// The folder of the settings file and the log, ending in a backslash: the
// roaming application-data folder, else the temporary folder, else "".
std::wstring SettingsFolderText();

// Builds the paths, opens the log, writes the banner, reads the version text.
void OnProcessAttach(HINSTANCE instance);
void OnProcessDetach();
