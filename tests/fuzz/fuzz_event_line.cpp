// SPDX-License-Identifier: MIT
// The station's reading of its workers' JSON events: any line is either one
// well-formed event or refused, and an event written out reads back the same.
#include <string>

#include "cli/Reporter.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool SameResult(const RunResult& a, const RunResult& b)
{
    return a.exitCode == b.exitCode && a.result == b.result && a.failedStep == b.failedStep && a.message == b.message &&
           a.node == b.node && a.serial == b.serial && a.variant == b.variant && a.versionBefore == b.versionBefore &&
           a.versionAfter == b.versionAfter && a.imageSha256 == b.imageSha256 && a.durationMs == b.durationMs &&
           a.minDataGapUs == b.minDataGapUs && a.firstWriteMonoUs == b.firstWriteMonoUs;
}

bool SameEvent(const RunEvent& a, const RunEvent& b)
{
    return a.event == b.event && a.node == b.node && a.stage == b.stage && a.percent == b.percent && a.when == b.when &&
           a.version == b.version && a.text == b.text && a.result.has_value() == b.result.has_value() &&
           (!a.result || SameResult(*a.result, *b.result));
}

// Each kind carries its own fields and no other's.
void CheckWellFormed(const RunEvent& e)
{
    const bool stage = e.event == "stage", progress = e.event == "progress", version = e.event == "version",
               message = e.event == "message", result = e.event == "result";
    FUZZ_CHECK(stage || progress || version || message || result, "an event of kind '%s'", e.event.c_str());
    FUZZ_CHECK(e.stage.has_value() == stage, "stage present: %d in a '%s' event", e.stage.has_value(), e.event.c_str());
    if (e.stage)
        FUZZ_CHECK(*e.stage >= Stage::Waiting && *e.stage <= Stage::Done, "stage %d", static_cast<int>(*e.stage));
    FUZZ_CHECK(progress ? e.percent >= 0 && e.percent <= 100 : e.percent == 0, "percent %d in a '%s' event", e.percent,
               e.event.c_str());
    FUZZ_CHECK(version || (e.when.empty() && e.version.empty()), "version fields in a '%s' event", e.event.c_str());
    FUZZ_CHECK(message || e.text.empty(), "text in a '%s' event", e.event.c_str());
    FUZZ_CHECK(e.result.has_value() == result, "result present: %d in a '%s' event", e.result.has_value(),
               e.event.c_str());
    if (e.result) {
        FUZZ_CHECK(e.result->exitCode >= 0 && e.result->exitCode <= 255, "exit code %d", e.result->exitCode);
        FUZZ_CHECK(e.result->node == e.node, "the result's node differs from the event's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::optional<RunEvent> event = ParseJsonLine(line);
    if (!event)
        return 0;  // refused
    CheckWellFormed(*event);

    const std::string written = ToJsonLine(*event);
    FUZZ_CHECK(written.find('\n') == std::string::npos, "a written event spans lines: %s", written.c_str());
    const std::optional<RunEvent> back = ParseJsonLine(written);
    FUZZ_CHECK(back.has_value(), "the written event does not parse: %s", written.c_str());
    FUZZ_CHECK(SameEvent(*event, *back), "the event changed on the way out and back: %s", written.c_str());
    FUZZ_CHECK(ToJsonLine(*back) == written, "a second round writes another line: %s", written.c_str());
    return 0;
}
