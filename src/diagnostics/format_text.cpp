#include "diagnostics/format_text.h"

#include <cstdio>
#include <cwchar>

// The C99 swprintf family that mingw-w64's C++ mode selects reads "%s" as a
// narrow string; the runtime's _vsnwprintf keeps the Windows meaning.
void FormatTextV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args)
{
    if (buffer == nullptr || capacity == 0)
        return;
    if (format == nullptr) {
        buffer[0] = L'\0';
        return;
    }
    // _vsnwprintf does not terminate a cut result; the last slot is ours.
    _vsnwprintf(buffer, capacity - 1, format, args);
    buffer[capacity - 1] = L'\0';
}

void FormatText(wchar_t* buffer, size_t capacity, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatTextV(buffer, capacity, format, args);
    va_end(args);
}
