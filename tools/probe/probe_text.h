#pragma once
// Text helpers of the probe: UTF-8 for the console, names of ASIO codes.
#include <windows.h>

#include <string>

#include "asio/asio.h"

namespace probe {

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
// printf to standard output; every line the probe prints goes through here.
void Print(const char* format, ...);

// "ASE_NotPresent (-1000)", "ASIOError 5" for codes without a name.
std::string AsioErrorText(ASIOError error);
// "ASIOSTInt16LSB", or "sample type 99".
std::string SampleTypeText(ASIOSampleType type);
// "0x80040111 CLASS_E_CLASSNOTAVAILABLE" with the system's text when it has one.
std::string HresultText(HRESULT hr);
// The system's text for a Win32 error code, on one line (may be empty).
std::string Win32Text(DWORD error);

}  // namespace probe
