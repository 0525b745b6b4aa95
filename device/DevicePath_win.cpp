// SPDX-License-Identifier: MIT
#include "device/DevicePath.h"
#include "device/WinText.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// The object manager's own rule for names: ordinal, case folded by the
// system's upper-case table, as CompareStringOrdinal does.
int Compare(const std::string& a, const std::string& b)
{
    const auto wa = WideFromUtf8(a), wb = WideFromUtf8(b);
    if (!wa || !wb)
        return a.compare(b);  // not UTF-8: only the same bytes are the same name
    return CompareStringOrdinal(wa->c_str(), static_cast<int>(wa->size()), wb->c_str(), static_cast<int>(wb->size()),
                                TRUE) -
           CSTR_EQUAL;
}

}  // namespace

bool SameDevicePath(const std::string& a, const std::string& b)
{
    return Compare(a, b) == 0;
}

bool DevicePathLess::operator()(const std::string& a, const std::string& b) const
{
    return Compare(a, b) < 0;
}
