// SPDX-License-Identifier: MIT
#include "history/Spool.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "history/HistoryFiles.h"
#include "history/HistoryPlace.h"
#include "history/RecordJson.h"
#include "history/Timestamps.h"

namespace history {

namespace {

// One spool line as a run, or none when it cannot be read.
std::optional<SpooledRun> ParseSpoolLine(const std::string& line)
{
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("run_id") || !j["run_id"].is_string())
        return std::nullopt;
    auto run = RecordFromJson(j);
    std::string ignored;
    if (!run || !HasWallClockTimes(*run, ignored))
        return std::nullopt;
    return SpooledRun{j["run_id"].get<std::string>(), std::move(*run)};
}

// Calls `each(line, complete)` for every line; `complete` is false for a last line without its newline.
template <class F>
void ForEachLine(const std::string& text, F each)
{
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        const bool complete = nl != std::string::npos;
        each(text.substr(start, (complete ? nl : text.size()) - start), complete);
        start = complete ? nl + 1 : text.size();
    }
}

}  // namespace

bool HasWallClockTimes(const RunRecord& run, std::string& error)
{
    if (history::IsWallClockIso(run.startUtc) && history::IsWallClockIso(run.endUtc))
        return true;
    error =
        "run times must look like 2026-12-16T03:14:15.123Z, got \"" + run.startUtc + "\" and \"" + run.endUtc + "\"";
    return false;
}

SpoolContents ParseSpool(const std::string& text)
{
    SpoolContents out;
    ForEachLine(text, [&](const std::string& line, bool complete) {
        auto s = ParseSpoolLine(line);
        if (!s) {
            out.unreadable += complete && !line.empty();
            return;
        }
        // A run spooled twice (by its worker and by its station) is one run; its own record
        // takes the place of the one written before it ended.
        const auto same =
            std::find_if(out.runs.begin(), out.runs.end(), [&](const SpooledRun& r) { return r.id == s->id; });
        if (same == out.runs.end())
            out.runs.push_back(std::move(*s));
        else if (IsUnfinished(same->run) && !IsUnfinished(s->run))
            *same = std::move(*s);
    });
    return out;
}

SpoolSplit WithoutMerged(const std::string& text, const MergedRuns& merged)
{
    SpoolSplit out;
    ForEachLine(text, [&](const std::string& line, bool complete) {
        if (line.empty())
            return;
        const auto s = ParseSpoolLine(line);
        if (const auto m = s ? merged.find(s->id) : merged.end();
            m != merged.end() && (m->second || IsUnfinished(s->run)))
            return;
        (s || !complete ? out.kept : out.unreadable) += line + "\n";
    });
    return out;
}

SpoolContents ReadSpool(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::file_size(FsPath(path), ec) == 0 || ec)
        return {};
    std::string text, ignored;
    const auto spool = CSpoolFile::Open(path, false, 0, ignored);
    if (!spool || !spool->ReadAll(text, ignored))
        return {};
    return ParseSpool(text);
}

}  // namespace history

using namespace history;

std::string CHistory::SpoolPath() const
{
    return m_path + "-spool.jsonl";
}

std::string CHistory::QuarantinePath() const
{
    return m_path + "-spool-quarantine.jsonl";
}

bool CHistory::Spool(const RunRecord& run, std::string& error)
{
    if (!HasWallClockTimes(run, error))
        return false;
    // Another process holds the spool's lock only for a moment.
    constexpr int kSpoolLockWaitMs = 200;
    if (m_path == kInMemory) {
        error = "an in-memory history has no spool";
        return false;
    }
    const std::string path = SpoolPath();
    if (!MakeParentDirectories(path, error))
        return false;
    // The spool's own file is checked as it is opened; a link at the database must not lose the run.
    if (std::string refused = RefusedFiles(m_path, true); !refused.empty()) {
        error = "cannot write " + path + ": " + refused;
        return false;
    }
    nlohmann::json j = RecordToJson(run);
    j["run_id"] = run.runId.empty() ? NewRunId() : run.runId;
    const std::string line = JsonLine(j) + "\n";
    std::string why;
    auto spool = CSpoolFile::Open(path, true, kSpoolLockWaitMs, why);
    bool written = spool && spool->Append(line, why);
    // A full disk: the room kept for this moment takes the line. A failed append has taken back what it wrote.
    // A record written before its run ended leaves that room to the runs' own.
    if (!written && !IsUnfinished(run) && ReleaseSpoolReserve()) {
        if (!spool)
            spool = CSpoolFile::Open(path, true, kSpoolLockWaitMs, why);
        written = spool && spool->Append(line, why);
    }
    if (!written) {
        error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

std::string CHistory::ReservePath() const
{
    return m_path + "-spool.reserve";
}

void CHistory::KeepSpoolReserve() const
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(FsPath(ReservePath()), ec);
    if (!ec && size >= kSpoolReserveBytes)
        return;
    // Only with room to spare: on a disk that is nearly full it would take what other writers need.
    const auto room = RoomBeside(m_path);
    if (!room || *room < 4 * kSpoolReserveBytes)
        return;
    std::string ignored;
    const auto reserve = CSpoolFile::Open(ReservePath(), true, 0, ignored);
    if (reserve && reserve->Locked() && !reserve->Replace(std::string(kSpoolReserveBytes, '\n'), ignored))
        std::filesystem::remove(FsPath(ReservePath()), ec);  // no room for it now: made at a later write
}

bool CHistory::ReleaseSpoolReserve() const
{
    // A piece at a time, enough for a spool line: what is given up is only what the spool needs now.
    constexpr uintmax_t kPiece = 8 * 1024;
    std::error_code ec;
    const auto size = std::filesystem::file_size(FsPath(ReservePath()), ec);
    if (ec || size == 0)
        return false;
    std::filesystem::resize_file(FsPath(ReservePath()), size > kPiece ? size - kPiece : 0, ec);
    return !ec;
}
