#include "diagnostics/ks_trace.h"

#include <windows.h>

#include <cstdarg>

#include "diagnostics/format_text.h"

#ifndef HOLBRIX_KS_TRACE_THRESHOLD
#define HOLBRIX_KS_TRACE_THRESHOLD 0
#endif

const int g_ksTraceThreshold = HOLBRIX_KS_TRACE_THRESHOLD;

void KsTrace(int level, const wchar_t* format, ...)
{
    if (level > g_ksTraceThreshold)
        return;
    wchar_t message[kShortTextChars];
    va_list args;
    va_start(args, format);
    FormatTextV(message, kShortTextChars, format, args);
    va_end(args);
    OutputDebugStringW(message);
}
