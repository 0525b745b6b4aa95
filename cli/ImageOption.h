// SPDX-License-Identifier: MIT
// What the command line says of a firmware file: the warning for an
// unverified --image (read with firmware::LoadPackageImage), and check-image,
// which tells what the file is and whether a dongle gets it.
#pragma once

#include <optional>
#include <string>

#include "firmware/Package.h"
#include "protocol/Firmware.h"

// One line on stderr for an image nobody this build trusts vouches for: it
// is written (to simulated dongles, or everywhere in a build without keys),
// and the person should know.
void SayIfUnverified(const std::string& path, const firmware::Package& package);

// check-image's exit codes: 0 a real dongle gets it in this build; 1 usable,
// but unverified; 2 refused (a real dongle never gets it).
inline constexpr int CHECK_IMAGE_GOOD = 0;
inline constexpr int CHECK_IMAGE_UNVERIFIED = 1;
inline constexpr int CHECK_IMAGE_REFUSED = 2;

int CheckImageCommand(const std::string& path, bool json);
