// SPDX-License-Identifier: MIT
// The report descriptor each variant of the dongle presents: what uhid gives
// the kernel for the simulated dongle, and what the parser's tests read.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/DongleModel.h"

const std::vector<uint8_t>& ReportDescriptorOf(DongleVariant variant);
