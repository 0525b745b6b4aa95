// SPDX-License-Identifier: MIT
#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <climits>

std::string Utf8FromWide(const wchar_t* text, int length)
{
    // A null pointer or a non-positive length gives an empty string without calling the system.
    if (!text || length <= 0)
        return {};
    // The first call, with no buffer, only measures the UTF-8 byte count. The second fills a
    // string of exactly that size, so no terminator is written into it.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string Utf8FromWide(const std::wstring& text)
{
    // Lengths above INT_MAX are clamped, so such a text is converted only up to its first INT_MAX
    // characters.
    return Utf8FromWide(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX)));
}

std::optional<std::wstring> WideFromUtf8(const std::string& text)
{
    // An embedded NUL is refused, so no wide result ever carries a NUL within its length.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    if (text.empty())
        return std::wstring();
    const int length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail with 0 instead of being replaced, and that
    // failure becomes nullopt.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
    return out;
}

std::string WinErrorText(unsigned long code)
{
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its pointer
    // through `&text`, hence the cast. That buffer is released with LocalFree below.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text)
        out = Utf8FromWide(text, static_cast<int>(length));
    if (text)
        LocalFree(text);
    // Trailing line ends, spaces and full stops are stripped. For example, "Access is denied.\r\n"
    // becomes "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // A code the system has no words for, where FormatMessageW returns 0, ends as "Windows error "
    // followed by its number.
    if (out.empty())
        out = "Windows error " + std::to_string(code);
    return out;
}
