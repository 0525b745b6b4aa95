// SPDX-License-Identifier: MIT
// The front ends' recorder: a history that cannot be written never stops an upgrade.
#include <cstdlib>
#include <iostream>
#include <utility>

#include "history/History.h"
#include "history/HistoryFiles.h"
#include "history/HistoryPlace.h"

using history::NearlyFull;

CHistoryRecorder::CHistoryRecorder(std::string path) : CHistoryRecorder(std::move(path), std::cerr) {}

CHistoryRecorder::CHistoryRecorder(std::string path, std::ostream& warnings)
    : m_history(std::move(path), RECORD_DEADLINE), m_warnings(warnings), m_host(HostName())
{
}

CHistoryRecorder::~CHistoryRecorder()
{
    if (!Drain(RECORD_DEADLINE))
        m_history.Cancel();  // the write in progress gives up; it and the rest go to the spool
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    if (m_writer.joinable())
        m_writer.join();
}

void CHistoryRecorder::SetProgramName(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_programName = std::move(name);
}

std::string DefaultOperator()
{
    const char* name = std::getenv("Q7_OPERATOR");
    return name ? name : "";
}

void CHistoryRecorder::SetStamp(std::string toolVersion, std::string operatorName)
{
    std::lock_guard lock(m_mutex);
    m_toolVersion = std::move(toolVersion);
    m_operatorName = std::move(operatorName);
}

void CHistoryRecorder::SetPlace(std::string station, std::string lot)
{
    std::lock_guard lock(m_mutex);
    m_station = std::move(station);
    m_lot = std::move(lot);
}

RunRecord CHistoryRecorder::Stamped(RunRecord run) const
{
    if (run.toolVersion.empty())
        run.toolVersion = m_toolVersion;
    if (run.operatorName.empty())
        run.operatorName = m_operatorName;
    if (run.host.empty())
        run.host = m_host;
    if (run.station.empty())
        run.station = m_station.empty() ? m_host : m_station;
    if (run.lot.empty())
        run.lot = m_lot;
    return run;
}

void CHistoryRecorder::Say(const std::string& text) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        m_warnings << m_programName << ": " << text << '\n' << std::flush;
    } catch (...) {
        // As Warn.
    }
}

void CHistoryRecorder::Warn(const std::string& text) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        if (m_warned)
            return;
        m_warned = true;
        // One line, whatever the error text holds.
        std::string line = text;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        m_warnings << line << '\n' << std::flush;
    } catch (...) {
        // A full disk or a closed stream must not end the upgrade that is being recorded.
    }
}

RecordStatus CHistoryRecorder::Record(const RunRecord& run) noexcept
{
    const RecordStatus status = Write(run);
    try {
        std::lock_guard lock(m_mutex);
        ++(status == RecordStatus::Stored    ? m_counts.stored
           : status == RecordStatus::Spooled ? m_counts.spooled
                                             : m_counts.lost);
    } catch (...) {
        // Counting must not end the upgrade either.
    }
    return status;
}

CHistoryRecorder::Counts CHistoryRecorder::Tally() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

RecordStatus CHistoryRecorder::Write(const RunRecord& run) noexcept
{
    try {
        RunRecord stamped;
        {
            std::lock_guard lock(m_mutex);
            stamped = Stamped(run);
        }
        // One id for the database and the spool: a record that reaches both is still one run.
        if (stamped.runId.empty())
            stamped.runId = NewRunId();
        std::string error;
        // On a disk that is nearly full the database's attempt (its -shm, its WAL) would take the room the
        // spool needs: the record goes to the spool first, and the next write with room merges it.
        const bool stored = NearlyFull(m_history.Path()) ? (error = "the disk is nearly full", false)
                                                         : m_history.Append(stamped, error);
        if (const std::string notice = m_history.TakeNotice(); !notice.empty())
            Say(notice);
        if (stored)
            return RecordStatus::Stored;
        const std::string& path = m_history.Path().empty() ? "(no path)" : m_history.Path();
        std::string head;
        {
            std::lock_guard lock(m_mutex);
            head = m_programName + ": run history not saved to " + path + ": " + error;
        }
        std::string spoolError;
        if (!m_history.Path().empty() && m_history.Spool(stamped, spoolError)) {
            Warn(head + "; the run is kept in " + m_history.SpoolPath() + " until a later write can add it");
            return RecordStatus::Spooled;
        }
        Warn(head + "; the run is lost" + (spoolError.empty() ? "" : ": " + spoolError));
    } catch (...) {
        // A full disk or a closed stream must not end the upgrade that is being recorded.
    }
    return RecordStatus::Lost;
}

void CHistoryRecorder::Prepare() noexcept
{
    try {
        std::string ignored;  // the first record says what is wrong, as always
        m_history.Prepare(RECORD_DEADLINE, ignored);
    } catch (...) {
        // Only a head start: the records are written as ever.
    }
}

bool CHistoryRecorder::SpoolNow(const RunRecord& run) noexcept
{
    try {
        RunRecord stamped;
        {
            std::lock_guard lock(m_mutex);
            stamped = Stamped(run);
        }
        std::string error;
        return !stamped.runId.empty() && !m_history.Path().empty() && m_history.Spool(stamped, error);
    } catch (...) {
        return false;
    }
}

void CHistoryRecorder::Cancel() noexcept
{
    m_history.Cancel();
}

void CHistoryRecorder::RecordLater(RunRecord run)
{
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(run));
        if (!m_writer.joinable())
            m_writer = std::thread([this] { WriterLoop(); });
    }
    m_queueChanged.notify_all();
}

bool CHistoryRecorder::Drain(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_queueMutex);
    return m_queueChanged.wait_for(lock, limit, [this] { return m_queue.empty() && m_writing == 0; });
}

void CHistoryRecorder::WriterLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty())
            return;
        RunRecord run = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_writing;
        lock.unlock();
        Record(run);
        lock.lock();
        --m_writing;
        m_queueChanged.notify_all();
    }
}
