// SPDX-License-Identifier: MIT
#include "firmware/TrustedKeys.h"

#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace firmware {

std::string SystemKeyFolder()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
    // When the value fits, n is its length without the NUL. 0 (unset) or MAX_PATH or more (too
    // long) falls back to the default folder.
    const std::wstring root = n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring(L"C:\\ProgramData");
    return Utf8FromWide(root) + "\\q7-upgrade\\keys";
}

}  // namespace firmware
