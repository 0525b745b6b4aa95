// SPDX-License-Identifier: MIT
// Windows only: our strings are UTF-8, the system's wide. Conversions both
// ways and the system's words for an error code, for the Windows files of the
// device link and the layers above it. Without <windows.h> (see HidPlatform.h).
#pragma once

#include <optional>
#include <string>

// Nothing for an empty or unconvertible text.
std::string Utf8FromWide(const wchar_t* text, int length);
std::string Utf8FromWide(const std::wstring& text);
// Nothing for text that is not UTF-8 or holds a NUL, which no path does.
std::optional<std::wstring> WideFromUtf8(const std::string& text);
// FormatMessageW's words for a GetLastError() code, in UTF-8, without the line
// end and full stop (like strerror's words); "Windows error N" when it has none.
std::string WinErrorText(unsigned long code);
