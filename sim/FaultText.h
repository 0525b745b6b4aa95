// SPDX-License-Identifier: MIT
// The dongle's faults written as text, as the simulator tool and the command
// line's --simulate take them:
//   wrong-readbacks=N            N wrong read-back replies before the right one
//   readback-tail                a wrong read-back differs in its zero tail
//   unplug-at-data=K             the dongle leaves the bus when data report K arrives
//   CMD=wrong|silent|junk:N[@K]  CMD one of getversion begindownload complete readback
#pragma once

#include <string_view>

#include "sim/DongleModel.h"

// One fault into `plan`; false when the text is not one.
bool ParseFault(std::string_view text, DongleFaultPlan& plan);
// Faults joined by `separator`; an empty text is no fault.
bool ParseFaultList(std::string_view text, char separator, DongleFaultPlan& plan);
// A decimal number and nothing else.
bool ParseUnsigned(std::string_view text, unsigned long& out);
