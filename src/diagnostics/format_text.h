#pragma once
#include <cstdarg>
#include <cstddef>

// Formats like swprintf, with the Windows convention that "%s" takes a wide
// string. The result is always zero-terminated within capacity; longer output is cut.
void FormatText(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);
void FormatTextV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args);

// Capacities used by the driver's callers.
constexpr size_t kLogLineChars = 4096;
constexpr size_t kShortTextChars = 260;
