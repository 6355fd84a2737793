#include "probe_text.h"

#include <cstdarg>
#include <cstdio>

namespace probe {

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], bytes,
                        nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int chars =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (chars <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], chars);
    return out;
}

void Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

namespace {

template <typename Code>
struct CodeName {
    Code code;
    const char* name;
};

const CodeName<ASIOError> kAsioErrors[] = {
    {ASE_OK, "ASE_OK"},
    {ASE_SUCCESS, "ASE_SUCCESS"},
    {ASE_NotPresent, "ASE_NotPresent"},
    {ASE_HWMalfunction, "ASE_HWMalfunction"},
    {ASE_InvalidParameter, "ASE_InvalidParameter"},
    {ASE_InvalidMode, "ASE_InvalidMode"},
    {ASE_SPNotAdvancing, "ASE_SPNotAdvancing"},
    {ASE_NoClock, "ASE_NoClock"},
    {ASE_NoMemory, "ASE_NoMemory"},
};

const CodeName<ASIOSampleType> kSampleTypes[] = {
    {ASIOSTInt16LSB, "ASIOSTInt16LSB"},     {ASIOSTInt24LSB, "ASIOSTInt24LSB"},
    {ASIOSTInt32LSB, "ASIOSTInt32LSB"},     {ASIOSTFloat32LSB, "ASIOSTFloat32LSB"},
    {ASIOSTFloat64LSB, "ASIOSTFloat64LSB"}, {ASIOSTInt32LSB16, "ASIOSTInt32LSB16"},
    {ASIOSTInt32LSB18, "ASIOSTInt32LSB18"}, {ASIOSTInt32LSB20, "ASIOSTInt32LSB20"},
    {ASIOSTInt32LSB24, "ASIOSTInt32LSB24"},
};

const CodeName<HRESULT> kHresults[] = {
    {S_OK, "S_OK"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_FAIL, "E_FAIL"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
    {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "ERROR_MOD_NOT_FOUND"},
    {HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), "ERROR_BAD_EXE_FORMAT"},
    {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "ERROR_PROC_NOT_FOUND"},
};

template <typename Code, size_t N>
const char* NameOf(const CodeName<Code> (&table)[N], Code code)
{
    for (const CodeName<Code>& entry : table) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}

}  // namespace

std::string AsioErrorText(ASIOError error)
{
    const char* name = NameOf(kAsioErrors, error);
    const std::string number = std::to_string(static_cast<long>(error));
    return name != nullptr ? std::string(name) + " (" + number + ")" : "ASIOError " + number;
}

std::string SampleTypeText(ASIOSampleType type)
{
    const char* name = NameOf(kSampleTypes, type);
    return name != nullptr ? std::string(name) : "sample type " + std::to_string(type);
}

std::string Win32Text(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring line = length != 0 && text != nullptr ? std::wstring(text, length) : L"";
    if (text != nullptr)
        LocalFree(text);
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r' || line.back() == L' ' ||
                             line.back() == L'.'))
        line.pop_back();
    // Texts made for FormatMessage's inserts ("%1 is not a valid ...").
    for (size_t at = line.find(L"%1"); at != std::wstring::npos; at = line.find(L"%1"))
        line.replace(at, 2, L"the file");
    for (wchar_t& c : line) {
        if (c == L'\r' || c == L'\n')
            c = L' ';
    }
    return Utf8(line);
}

std::string HresultText(HRESULT hr)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = number;
    if (const char* name = NameOf(kHresults, hr))
        text += std::string(" ") + name;
    const std::string system = Win32Text(static_cast<DWORD>(hr));
    if (!system.empty())
        text += ": " + system;
    return text;
}

}  // namespace probe
