// SPDX-License-Identifier: MIT
// The system's error codes an open fails with, and what the advice for each
// must say: one file per platform, like the advice itself (device/OpenAdvice_*.cpp).
#pragma once

#include <string>
#include <vector>

#include "device/HidDevice.h"

struct OpenAdviceCase {
    int error;
    OpenFailureKind kind;
    std::vector<std::string> says;
};

std::vector<OpenAdviceCase> OpenAdviceCases();
