// SPDX-License-Identifier: MIT
#include "cli/StationWords.h"

#include <cstdio>

// Divides as a double and keeps one decimal, so 1500 prints as "1.5 s" and 1540 also as "1.5 s".
std::string Seconds(int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

bool Failed(const RunResult& r)
{
    // Any run that Passed() rejects counts as a failure, except Current, Switched and NoDongle;
    // those three neither ring nor count.
    return !r.Passed() && r.outcome != Outcome::Current && r.outcome != Outcome::Switched &&
           r.outcome != Outcome::NoDongle;
}

const std::string& PlaceOf(const RunResult& r, const std::string& node)
{
    // The slot wins over the port, and the port over the node. It returns a reference, so the
    // `node` passed in must outlive its use.
    return !r.slot.empty() ? r.slot : r.port.empty() ? node : r.port;
}

std::string SlotAndPort(const RunResult& r, const std::string& node)
{
    // The two are joined by two blanks only when both are known; otherwise it is PlaceOf's single
    // name.
    return r.slot.empty() || r.port.empty() ? PlaceOf(r, node) : r.slot + "  " + r.port;
}

std::string ShortVerdict(const RunResult& r)
{
    // Passing the port as the fallback node makes this the slot, or else the port, so the hint
    // never names a node.
    if (r.outcome == Outcome::Left && (!r.slot.empty() || !r.port.empty()))
        return r.ResultText() + ": plug it into " + PlaceOf(r, r.port) + " again";
    // "(stopped)" is added only to a run that did not pass, and " at" only when a failed step was
    // recorded.
    return r.ResultText() + (r.stopped && !r.Passed() ? " (stopped)" : "") +
           (r.failedStep.empty() ? "" : " at " + r.failedStep);
}

const char* ColourOf(const RunResult& r)
{
    // Bold green means passed or already current, yellow means switched, red means Failed();
    // anything else, such as NoDongle, is plain bold.
    if (r.Passed() || r.outcome == Outcome::Current)
        return "\033[1;32m";
    if (r.outcome == Outcome::Switched)
        return "\033[1;33m";
    return Failed(r) ? "\033[1;31m" : "\033[1m";
}
