// SPDX-License-Identifier: MIT
// The command line's JSON events, as the station reads its workers' lines and
// scripts read the station's: any line is either one well-formed event or
// refused, and an event written out reads back the same.
#include <string>

#include "cli/EventJson.h"
#include "cli/Reporter.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Each kind carries what it must, within its range.
void CheckWellFormed(const RunEvent& e)
{
    if (const auto* s = e.As<StageEvent>())
        FUZZ_CHECK(s->stage >= RunStage::Waiting && s->stage <= RunStage::Done, "stage %d", static_cast<int>(s->stage));
    if (const auto* p = e.As<ProgressEvent>())
        FUZZ_CHECK(p->percent >= 0 && p->percent <= 100, "percent %d", p->percent);
    if (const auto* v = e.As<VersionEvent>())
        FUZZ_CHECK(v->when == VersionWhen::Before || v->when == VersionWhen::After, "when %d",
                   static_cast<int>(v->when));
    if (const auto* r = e.As<ResultEvent>()) {
        const RunResult& result = r->result;
        FUZZ_CHECK(result.node == e.node, "the result's node differs from the event's");
        // Its text and code come from one row of the outcome table, or it is a version read's.
        const auto outcome = OutcomeOf(result.ResultText(), result.ExitCode());
        FUZZ_CHECK(outcome || result.kind == RunKind::ReadVersion, "result '%s' with exit code %d",
                   result.ResultText().c_str(), result.ExitCode());
    }
    if (const auto* s = e.As<SummaryEvent>())
        for (const StationUnitRun& run : s->summary.runs)
            FUZZ_CHECK(OutcomeOf(run.result.ResultText(), run.result.ExitCode()) && run.result.node == run.node,
                       "a summary's unit '%s' with exit code %d", run.result.ResultText().c_str(),
                       run.result.ExitCode());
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
    FUZZ_CHECK(*event == *back, "the event changed on the way out and back: %s", written.c_str());
    FUZZ_CHECK(ToJsonLine(*back) == written, "a second round writes another line: %s", written.c_str());
    return 0;
}
