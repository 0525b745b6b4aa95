// SPDX-License-Identifier: MIT
// Which system the tests run on, for tables that hold both systems' answers.
#pragma once

extern const bool TESTS_RUN_ON_WINDOWS;
