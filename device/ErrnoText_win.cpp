// SPDX-License-Identifier: MIT
#include "device/ErrnoText.h"

#include <cstring>

std::string ErrnoText(int code)
{
    char buf[256];
    // A nonzero return means no text, so the number alone stands in.
    if (strerror_s(buf, sizeof buf, code) != 0)
        return "error " + std::to_string(code);
    return buf;
}
