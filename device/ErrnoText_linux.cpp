// SPDX-License-Identifier: MIT
#include "device/ErrnoText.h"

#include <cstring>

std::string ErrnoText(int code)
{
    char buf[256];
    return strerror_r(code, buf, sizeof buf);  // the GNU form: returns the text
}
