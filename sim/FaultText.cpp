// SPDX-License-Identifier: MIT
#include "sim/FaultText.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Only these four lowercase names are accepted, and the match is case-sensitive; any other name,
// such as "streamstart" or "data", gives nullopt, so ParseFault refuses it.
std::optional<DongleCommand> CommandFromName(std::string_view s)
{
    static const std::map<std::string_view, DongleCommand> names = {
        {"getversion", DongleCommand::GetVersion},
        {"begindownload", DongleCommand::BeginDownload},
        {"complete", DongleCommand::Complete},
        {"readback", DongleCommand::ReadBack},
    };
    if (auto it = names.find(s); it != names.end())
        return it->second;
    return std::nullopt;
}

}  // namespace

bool ParseUnsigned(std::string_view s, unsigned long& out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    // std::strtoul needs a terminated string, and a string_view need not end in '\0', so the text
    // is copied first.
    const std::string copy(s);
    errno = 0;
    out = std::strtoul(copy.c_str(), &end, 10);
    // The whole text must be digits, so "12x" fails because end stops at 'x'; a number too large
    // for unsigned long sets errno to ERANGE and also fails.
    return errno == 0 && end && *end == '\0';
}

bool ParseFault(std::string_view text, DongleFaultPlan& plan)
{
    unsigned long n = 0;
    // This is the only fault written without '=', so it is checked before the text is split.
    if (text == "readback-tail") {
        plan.wrongReadBackInTail = true;
        return true;
    }
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return false;
    // The key is everything before the first '='; the rest, including any later '=', is the value.
    const std::string_view key = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (key == "unplug-at-data") {
        if (!ParseUnsigned(value, n))
            return false;
        plan.unplugAtDataReport = static_cast<uint32_t>(n);
        return true;
    }
    if (key == "wrong-readbacks") {
        if (!ParseUnsigned(value, n))
            return false;
        plan.wrongReadBacks = static_cast<uint32_t>(n);
        return true;
    }
    // Any other key must be a command name, and its value must be a reply fault.
    const auto command = CommandFromName(key);
    if (!command)
        return false;
    ReplyFault fault;
    // An optional "@K" ends the value. For "complete=junk:3@2", K is 2 and sets fromOccurrence,
    // and what is left is "junk:3".
    if (const auto at = value.find('@'); at != std::string_view::npos) {
        if (!ParseUnsigned(value.substr(at + 1), n))
            return false;
        fault.fromOccurrence = static_cast<uint32_t>(n);
        value = value.substr(0, at);
    }
    if (value == "wrong")
        fault.wrong = true;
    else if (value == "silent")
        fault.silent = true;
    else if (value.substr(0, 5) == "junk:" && ParseUnsigned(value.substr(5), n))
        fault.junkBefore = static_cast<uint32_t>(n);
    else
        return false;
    // A second fault for the same command replaces the first one whole; the two are not merged.
    plan.replies[*command] = fault;
    return true;
}

bool ParseFaultList(std::string_view text, char separator, DongleFaultPlan& plan)
{
    while (!text.empty()) {
        // With no separator left, npos makes substr take the rest of the text. An empty piece, as
        // in "a,,b", has no '=' and so fails. A trailing separator leaves the text empty and ends
        // the loop with success.
        const auto end = text.find(separator);
        // The plan is filled in place, so faults parsed before a failing piece stay in it.
        if (!ParseFault(text.substr(0, end), plan))
            return false;
        if (end == std::string_view::npos)
            break;
        text = text.substr(end + 1);
    }
    return true;
}
