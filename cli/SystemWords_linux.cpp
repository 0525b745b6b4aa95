// SPDX-License-Identifier: MIT
#include "cli/SystemWords.h"

const char DEVICE_OPTION_HELP[] = "The dongle's node, e.g. /dev/hidraw3";
const char SYSTEM_HID_NAME[] = "hidraw";
// This is the form a Linux port takes in the list's output.
const char PORT_EXAMPLE[] = "usb-0000:00:14.0-1.3";
// The embedded newlines break the paragraph into help lines of the same length, and each signal
// named here is one the station answers.
const char STATION_STOP_HELP[] =
    "Runs until Ctrl-C (SIGINT), SIGTERM or a hang-up (SIGHUP, a closed terminal). The\n"
    "first Ctrl-C lets the running upgrades finish and starts no more; a second one,\n"
    "SIGTERM or a hang-up stops them (each of those runs fails and is recorded); so does\n"
    "the station's own end, even by SIGKILL.";
