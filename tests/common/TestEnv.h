// SPDX-License-Identifier: MIT
// Environment variables for tests, in UTF-8, with the value put back
// afterwards. One file per platform (TestEnv_*.cpp).
#pragma once

#include <optional>
#include <string>

std::optional<std::string> GetEnvVar(const char* name);
// nullptr removes it. On Windows an empty value removes it too.
void SetEnvVar(const char* name, const char* value);

class CEnvGuard {
public:
    explicit CEnvGuard(const char* name) : m_name(name), m_saved(GetEnvVar(name)) {}
    ~CEnvGuard() { SetEnvVar(m_name, m_saved ? m_saved->c_str() : nullptr); }
    CEnvGuard(const CEnvGuard&) = delete;
    CEnvGuard& operator=(const CEnvGuard&) = delete;
    void Set(const char* value) { SetEnvVar(m_name, value); }

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};
