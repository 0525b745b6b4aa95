// SPDX-License-Identifier: MIT
// How a run ended, as a front end knows it when it ends, and the one function
// that makes the history's record of it. The window, the command line and the
// station build every record here, so they cannot word a run differently.
#pragma once

#include <cstdint>
#include <string>

#include "history/History.h"
#include "history/Outcome.h"

// Which front end ran it: the record's "window" or "cli".
enum class FrontEnd { Window, Cli };
const char* FrontEndText(FrontEnd frontEnd);

// What the history keeps of the image a run streamed, as its package said it
// (all but the SHA-256 empty for a plain image).
struct RecordedImage {
    std::string sha256;
    std::string fileName;  // without its folder; empty: built in
    std::string release;   // in the dongle's form, "0001.0210"
    std::string signature;
    std::string keyFingerprint;
    std::string componentId;
    bool operator==(const RecordedImage&) const = default;
};

// The facts of an image whose type names them as the engine's FirmwareImage does
// (sha256, fileName, version, signature, keyFingerprint, componentId). history/
// includes no engine type, so each front end passes its image here as it is, and
// the facts are picked in this one place.
template <class Image>
RecordedImage RecordedImageOf(const Image& image)
{
    return {.sha256 = image.sha256,
            .fileName = image.fileName,
            .release = image.version,
            .signature = image.signature,
            .keyFingerprint = image.keyFingerprint,
            .componentId = image.componentId};
}

struct RunEnd {
    FrontEnd frontEnd = FrontEnd::Cli;
    Outcome outcome = Outcome::Fail;
    RunKind kind = RunKind::Upgrade;
    std::string failedStep;  // the step that failed; one the outcome names itself is taken from the table
    std::string cause;
    std::string node, port, serial, variant, slot;
    std::string versionBefore, versionAfter;  // a version read's version is the one before
    RecordedImage image;
    std::string startUtc;
    int64_t durationMs = 0;
    bool stopped = false;
    std::string runId, followsRunId;  // empty: the store makes a run id
};

// The record of a run that ended at `endUtc`. The result word and the
// command line's exit code come from the outcome table; a run that ended well
// names no failed step. Stamps the recorder fills in (tool version, host,
// operator, station, lot) stay empty.
RunRecord RecordOf(const RunEnd& run, std::string endUtc);
