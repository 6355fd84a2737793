#pragma once
// Why a host call failed, in plain words: filled where the failure is found
// (discovery, stream set-up), said by the driver object in its log and in
// getErrorMessage. The text is bounded by what getErrorMessage may hand a
// host (124 bytes with the terminator), so it fits there whole.
#include <cstddef>

constexpr size_t kFailureCauseChars = 124;

struct FailureCause {
    wchar_t text[kFailureCauseChars] = {};
    bool Known() const { return text[0] != L'\0'; }
};

// Formats into why when it is there (FormatText rules: "%s" takes a wide string).
void SayWhy(FailureCause* why, const wchar_t* format, ...);
