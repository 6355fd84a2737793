#include <gtest/gtest.h>

#include <string>

#include "device/device_identity.h"

namespace {

// The identity as the build spells it, lower case.
const std::wstring kIdentity = HOLBRIX_USB_IDENTITY_TEXT;

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// Every other letter a capital: the fold is per character.
std::wstring Alternating(std::wstring text)
{
    for (size_t i = 0; i < text.size(); i += 2)
        if (text[i] >= L'a' && text[i] <= L'z')
            text[i] = static_cast<wchar_t>(text[i] - L'a' + L'A');
    return text;
}

std::wstring WithCharAt(std::wstring text, size_t at, wchar_t c)
{
    text[at] = c;
    return text;
}

const std::wstring kHead = L"\\\\?\\usb#";
const std::wstring kTail = L"&mi_00#5&1a2b3c4d&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";

}  // namespace

TEST(DeviceIdentity, IsTheBuildsIdsInLowerCase)
{
    wchar_t identity[kDeviceIdentityChars + 1];
    FormatDeviceIdentity(identity);
    EXPECT_STREQ(kIdentity.c_str(), identity);
    EXPECT_EQ(kDeviceIdentityChars, kIdentity.size());
}

TEST(DeviceIdentity, PathsThatNameTheDevice)
{
    struct Case {
        const char* what;
        std::wstring path;
        bool names;
    };
    const Case cases[] = {
        {"lower case, inside a USB path", kHead + kIdentity + kTail, true},
        {"capitals", kHead + Upper(kIdentity) + kTail, true},
        {"capitals and small letters mixed", kHead + Alternating(kIdentity) + kTail, true},
        {"the whole path", kIdentity, true},
        {"at the very end", kHead + kIdentity, true},
        // A false start right before the match must not hide it.
        {"after a partial identity", kHead + kIdentity.substr(0, 8) + kIdentity + kTail, true},
        {"past MAX_PATH characters", std::wstring(300, L'x') + kIdentity, true},
        {"cut one character short at the end", kHead + kIdentity.substr(0, kDeviceIdentityChars - 1), false},
        {"last digit differs", kHead + WithCharAt(kIdentity, kDeviceIdentityChars - 1,
                                                  kIdentity.back() == L'0' ? L'1' : L'0') + kTail,
         false},
        {"separator differs", kHead + WithCharAt(kIdentity, 8, L'#') + kTail, false},
        // Only A-Z fold: a capital I with a dot above is not an i.
        {"a look-alike letter outside ASCII", kHead + WithCharAt(kIdentity, 1, L'\u0130') + kTail,
         false},
        {"vendor differs", kHead + WithCharAt(kIdentity, 4, kIdentity[4] == L'f' ? L'e' : L'f') + kTail,
         false},
        {"empty", L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.names, PathHasDeviceIdentity(c.path.c_str())) << c.what;
    EXPECT_FALSE(PathHasDeviceIdentity(nullptr));
}
