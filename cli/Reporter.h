// SPDX-License-Identifier: MIT
// What a run of the command line tells the person or the script that started
// it: stages, progress, versions and the result, drawn as a progress bar on a
// terminal, as plain lines otherwise, or as one JSON object per line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Exit codes of the command line; the station reads them from its workers too.
enum ExitCode : int {
    EXIT_PASS = 0,
    EXIT_FAIL = 1,
    EXIT_USAGE = 2,
    EXIT_NO_PERMISSION = 3,
    EXIT_NO_DONGLE = 4,
    EXIT_DONGLE_LEFT = 5,
};

enum class Stage { Waiting, Connected, Downloading, Checking, Done };
const char* StageName(Stage stage);

struct RunResult {
    int exitCode = EXIT_FAIL;
    std::string result;      // "PASS", "FAIL", "NO DONGLE", ...
    std::string failedStep;  // empty unless a step failed
    std::string cause;       // why it failed: the failed call and the system's words, or the dongle's answer
    std::string message;     // what a person can do about it
    std::string node;
    std::string serial;   // the device's serial or uniq, when it has one
    std::string variant;  // "1D79:05C1"
    std::string versionBefore, versionAfter;
    std::string imageSha256;
    int64_t durationMs = 0;
    // Simulated runs only: measured where the reports leave the tool.
    std::optional<int64_t> minDataGapUs;
    std::optional<int64_t> firstWriteMonoUs;
};

// One event as the JSON form carries it; the station reads these from its workers.
struct RunEvent {
    std::string event;  // "stage", "progress", "version", "result", "message"
    std::string node;
    std::optional<Stage> stage;
    int percent = 0;
    std::string when, version;  // version: "before" / "after"
    std::string text;           // message
    std::optional<RunResult> result;
};
RunEvent StageEvent(Stage stage);
RunEvent ProgressEvent(int percent);
RunEvent VersionEvent(std::string when, std::string version);
RunEvent ResultEvent(RunResult result);
std::string ToJsonLine(const RunEvent& event);
// nullopt for anything that is not one well-formed event.
std::optional<RunEvent> ParseJsonLine(const std::string& line);

class IRunReporter {
public:
    virtual ~IRunReporter() = default;
    virtual void OnEvent(const RunEvent& event) = 0;
};

enum class OutputMode { Terminal, Plain, Json };
// Terminal when `out` is a terminal and JSON was not asked for.
OutputMode ChooseOutputMode(bool json, int fd);
std::unique_ptr<IRunReporter> CreateReporter(OutputMode mode, std::ostream& out);
