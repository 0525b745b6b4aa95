// SPDX-License-Identifier: MIT
#include "ThisSystem.h"

const bool TESTS_RUN_ON_WINDOWS = true;
