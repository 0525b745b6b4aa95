// SPDX-License-Identifier: MIT
// Why a dongle would not open, and what to do about it, on Linux: errno
// values, and the udev rule that gives the person at the computer access.
#include <cerrno>
#include <filesystem>
#include <string>

#include "device/HidDevice.h"

namespace {
constexpr char UDEV_RULE_PACKAGED[] = "/usr/lib/udev/rules.d/70-q7-dongle.rules";
constexpr char UDEV_RULE_LOCAL[] = "/etc/udev/rules.d/70-q7-dongle.rules";
}  // namespace

OpenFailureKind KindOf(const OpenFailure& failure)
{
    switch (failure.error.code) {
    case EACCES:
    case EPERM: return OpenFailureKind::NoPermission;
    case EBUSY: return OpenFailureKind::Busy;
    default: return OpenFailureKind::Other;
    }
}

std::string DescribeOpenFailure(const OpenFailure& failure)
{
    const std::string node = failure.error.node.empty() ? failure.path : failure.error.node;
    switch (KindOf(failure)) {
    case OpenFailureKind::NoPermission: {
        std::string text = "No permission to open " + node + ".\n";
        // The package installs the rule; a build from source has only its own copy.
        if (std::filesystem::exists(UDEV_RULE_PACKAGED) || std::filesystem::exists(UDEV_RULE_LOCAL)) {
            text +=
                "The udev rule is installed, but it gives access only to the person logged in at this "
                "computer (not over SSH or to a service). Load it again, then plug the dongle in again:\n";
        } else {
            text +=
                "Install and load the udev rule that lets the person at this computer use the dongle, "
                "then plug the dongle in again:\n";
            text += std::string("  sudo install -m 644 ") + Q7_UDEV_RULE_SOURCE + " " + UDEV_RULE_LOCAL + "\n";
        }
        text +=
            "  sudo udevadm control --reload-rules\n"
            "  sudo udevadm trigger --subsystem-match=hidraw --action=add";
        return text;
    }
    case OpenFailureKind::Busy:
        return node + " is busy: another program holds it. Close that program, then plug the dongle in again.";
    case OpenFailureKind::Other: break;
    }
    return "Opening " + node + " failed: " + failure.text + ".";
}
