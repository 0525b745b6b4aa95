// SPDX-License-Identifier: MIT
// The C runtime's wide environment, which _wgetenv (and so the tool) reads.
#include "common/TestEnv.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::wstring Wide(const char* utf8)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8))).wstring();
}

}  // namespace

std::optional<std::string> GetEnvVar(const char* name)
{
    const wchar_t* value = _wgetenv(Wide(name).c_str());
    if (!value)
        return std::nullopt;
    const std::u8string text = std::filesystem::path(value).u8string();
    return std::string(text.begin(), text.end());
}

void SetEnvVar(const char* name, const char* value)
{
    _wputenv_s(Wide(name).c_str(), value ? Wide(value).c_str() : L"");
}
