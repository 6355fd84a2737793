#include "device/device_identity.h"

#include "diagnostics/format_text.h"

namespace {

// Only A-Z fold: the identity is plain ASCII, and nothing else may change.
wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

void FormatDeviceIdentity(wchar_t (&identity)[kDeviceIdentityChars + 1])
{
    FormatText(identity, kDeviceIdentityChars + 1, L"vid_%04x&pid_%04x", kUsbVendorId,
               kUsbProductId);
}

bool PathHasDeviceIdentity(const wchar_t* path)
{
    if (path == nullptr)
        return false;
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);
    // Compared in place: a path of any length, nothing copied.
    for (const wchar_t* at = path; *at != L'\0'; ++at) {
        size_t i = 0;
        while (i < kDeviceIdentityChars && at[i] != L'\0' && AsciiLower(at[i]) == identity[i])
            ++i;
        if (i == kDeviceIdentityChars)
            return true;
    }
    return false;
}
