#include "diagnostics/failure_cause.h"

#include <cstdarg>

#include "diagnostics/format_text.h"

void SayWhy(FailureCause* why, const wchar_t* format, ...)
{
    if (why == nullptr)
        return;
    va_list args;
    va_start(args, format);
    FormatTextV(why->text, kFailureCauseChars, format, args);
    va_end(args);
}
