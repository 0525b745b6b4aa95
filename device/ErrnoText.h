// SPDX-License-Identifier: MIT
// The C library's words for an errno value, safe from any thread.
#pragma once

#include <string>

std::string ErrnoText(int code);
