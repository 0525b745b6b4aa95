// SPDX-License-Identifier: MIT
#include "history/RunEnd.h"

const char* FrontEndText(FrontEnd frontEnd)
{
    // Any value but Window gives "cli".
    return frontEnd == FrontEnd::Window ? "window" : "cli";
}

RunRecord RecordOf(const RunEnd& run, std::string endUtc)
{
    RunRecord record;
    record.startUtc = run.startUtc;
    record.endUtc = std::move(endUtc);
    record.node = run.node;
    record.serial = run.serial;
    record.variant = run.variant;
    record.versionBefore = run.versionBefore;
    record.versionAfter = run.versionAfter;
    record.imageSha256 = run.image.sha256;
    record.imageFile = run.image.fileName;
    record.releaseVersion = run.image.release;
    record.signature = run.image.signature;
    record.keyFingerprint = run.image.keyFingerprint;
    record.componentId = run.image.componentId;
    record.result = ResultTextOf(run.outcome);
    // The outcome table's own step wins. Failing that, only a run that did not end well keeps the
    // step it reported, so a good run names no step.
    if (const char* step = RowOf(run.outcome).failedStep)
        record.failedStep = step;
    else if (!EndedWell(run.outcome))
        record.failedStep = run.failedStep;
    record.durationMs = run.durationMs;
    record.frontEnd = FrontEndText(run.frontEnd);
    record.kind = run.kind;
    record.cause = run.cause;
    // A window has no exit code to give.
    if (run.frontEnd == FrontEnd::Cli)
        record.exitCode = ExitCodeOf(run.outcome);
    record.port = run.port;
    record.slot = run.slot;
    record.stopped = run.stopped;
    // An empty run id is passed on as it is, for the store to fill.
    record.runId = run.runId;
    record.followsRunId = run.followsRunId;
    return record;
}
