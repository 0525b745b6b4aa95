// SPDX-License-Identifier: MIT
#include "cli/SystemWords.h"

// Backslashes are doubled for C++, so the help shows the path beginning \\?\hid#, with its ids in
// any case.
const char DEVICE_OPTION_HELP[] =
    "The dongle's interface path as list shows it (any case), e.g. \\\\?\\hid#vid_1d79&pid_05c1#...";
const char SYSTEM_HID_NAME[] = "Windows' HID driver";
// This is the form a Windows port takes in the list's output.
const char PORT_EXAMPLE[] = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)";
// Ctrl-Break and closing the console take the places that SIGTERM and a hang-up have on Linux; the
// paragraph keeps the same shape.
const char STATION_STOP_HELP[] =
    "Runs until Ctrl-C, Ctrl-Break or the console window is closed. The first Ctrl-C\n"
    "lets the running upgrades finish and starts no more; a second one, Ctrl-Break or\n"
    "closing the console stops them (each of those runs fails and is recorded); so does\n"
    "the station's own end, even when it is ended from the Task Manager.";
