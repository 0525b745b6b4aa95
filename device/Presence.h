// SPDX-License-Identifier: MIT
// Whether an interface is still in the platform's list: a run that failed
// because its dongle left is told apart from one the dongle failed, the same
// way by the window and the command line.
#pragma once

#include <string>

#include "device/Clock.h"
#include "device/hid/HidPlatform.h"

// True while `path` is listed, or when the list cannot be read (then the dongle is not blamed).
bool StillPresent(IHidPlatform& platform, const std::string& path);

// Whether the interface has left, after a run failed. A failed platform call
// may come before the system drops the interface from its list (Windows'
// lags by up to a second), so after a `deviceError` the list is looked at for
// a while longer, its pauses on `clock` (a virtual clock takes no time).
bool LeftDuringRun(IHidPlatform& platform, const std::string& path, bool deviceError, IClock& clock);

// What the list says of `path`: its port and serial, for a record of a run
// that could not read them from an open device. False when it is not listed.
bool FindListed(IHidPlatform& platform, const std::string& path, HidInterfaceInfo& found);
