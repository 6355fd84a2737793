#pragma once

// Levels of the Kernel Streaming trace.
enum KsTraceLevel : int {
    KSTRACE_FAILURE = 1,
    KSTRACE_PIN_PROPERTY = 3,
    KSTRACE_NOTHING_FOUND = 4,
    KSTRACE_NOTE = 5,
    KSTRACE_EXIT = 6,
};

// Messages at or below this level reach the debugger output. 0 in the shipped
// build (silent); a diagnostic build (HOLBRIX_DIAGNOSTIC_BUILD) raises it to 6.
extern const int g_ksTraceThreshold;

// Formats (FormatText rules) into 260 characters and sends it to OutputDebugStringW.
void KsTrace(int level, const wchar_t* format, ...);
