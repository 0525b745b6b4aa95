// SPDX-License-Identifier: MIT
// What the help calls the things a person has on this system: how a dongle's
// interface and its port are named, what stops a station. One file per platform.
#pragma once

// --device's help: the node on Linux, the interface path on Windows.
extern const char DEVICE_OPTION_HELP[];
// What the system's HID stack is called ("hidraw").
extern const char SYSTEM_HID_NAME[];
// A USB port as list shows it, for --port's help.
extern const char PORT_EXAMPLE[];
// How a station is stopped, and what each way does: a paragraph of its help.
extern const char STATION_STOP_HELP[];
