// SPDX-License-Identifier: MIT
#include "firmware/TrustedKeys.h"

namespace firmware {

std::string SystemKeyFolder()
{
    return "/etc/q7-upgrade/keys";
}

}  // namespace firmware
