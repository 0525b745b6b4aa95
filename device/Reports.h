// SPDX-License-Identifier: MIT
// Report layouts of the dongle's protocol: byte 0 report id, byte 1 the mark.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/Variants.h"

inline constexpr uint8_t CMD_MARK = 0xCD;
inline constexpr uint8_t DATA_MARK = 0xDA;

using Report = std::array<uint8_t, REPORT_LEN_LONG>;

// A command report: id, CMD_MARK, the name in ASCII without terminator, zeros.
constexpr Report MakeCommand(std::string_view name, uint8_t reportId = 0x00)
{
    Report r{};
    r[0] = reportId;
    r[1] = CMD_MARK;
    for (size_t i = 0; i < name.size() && i + 2 < r.size(); ++i)
        r[2 + i] = static_cast<uint8_t>(name[i]);
    return r;
}

inline constexpr Report CMD_GET_VERSION = MakeCommand("Get Version");
inline constexpr Report CMD_BEGIN_DOWNLOAD = MakeCommand("Begin Download");
inline constexpr Report CMD_COMPLETE = MakeCommand("Complete");
inline constexpr Report CMD_READBACK = MakeCommand("ReadBack");
inline constexpr Report CMD_WRONGDAT = MakeCommand("WrongDat");
inline constexpr Report CMD_FILEISOK = MakeCommand("FileIsOK");

// Stream start has no template: bytes 2 and 3 are 0x01, 0xFF.
constexpr Report MakeStreamStart()
{
    Report r{};
    r[1] = CMD_MARK;
    r[2] = 0x01;
    r[3] = 0xFF;
    return r;
}
inline constexpr Report CMD_STREAM_START = MakeStreamStart();

// Replies are recognised by ASCII letters from byte 1 on; byte 0 is never examined.
inline bool ReplyHas(const uint8_t* report, std::string_view letters)
{
    for (size_t i = 0; i < letters.size(); ++i)
        if (report[1 + i] != static_cast<uint8_t>(letters[i]))
            return false;
    return true;
}
