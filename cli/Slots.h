// SPDX-License-Identifier: MIT
// A line's names for its hub's sockets ("A1" ... "D4"), read from a small text
// file that maps each USB port, as the tool names it (list's PORT column), to
// its slot:
//
//     # bench 3, left hub
//     usb-0000:00:14.0-1.1  A1
//     usb-0000:00:14.0-1.2  A2
//
// One port and its slot per line, separated by spaces or tabs; a line whose
// first character that is not a blank is '#' is a comment (a Windows port
// holds '#' itself, so there are no comments after a port); blank lines do not
// count. Ports and slot names are printable ASCII without blanks; a slot name
// is at most MAX_SLOT_NAME characters. A port listed twice, or a slot name
// given twice (in any case), is a mistake, as is a file that names no port.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/DevicePath.h"

inline constexpr size_t MAX_SLOT_NAME = 16;
inline constexpr size_t MAX_SLOT_PORT = 255;
// A hub's worth of lines fits many times over; a larger file is not a slots file.
inline constexpr size_t MAX_SLOTS_FILE = 64 * 1024;

class CSlotMap {
public:
    // The slot of the unit on `port` (compared as the system compares ports); empty when none is named.
    std::string SlotOf(const std::string& port) const;
    size_t Size() const { return m_slots.size(); }
    bool Empty() const { return m_slots.empty(); }
    // Every slot's name, in the order the file gives them (the line's own order, as its tiles are laid out).
    const std::vector<std::string>& Names() const { return m_names; }

    // The map a file's text gives; nullopt with `error` ("line 4: ...") when the text has a mistake.
    static std::optional<CSlotMap> Parse(std::string_view text, std::string& error);
    // The file at `path` (UTF-8), read once; nullopt with `error` naming the file (and the line) otherwise.
    static std::optional<CSlotMap> Read(const std::string& path, std::string& error);

private:
    std::map<std::string, std::string, DevicePathLess> m_slots;  // port -> slot
    std::vector<std::string> m_names;
};

// Why `name` cannot be a slot's name; empty when it can.
std::string SlotNameError(std::string_view name);
