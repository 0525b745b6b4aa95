// SPDX-License-Identifier: MIT
// Output that never holds up the loop that writes it. A reader that stops
// reading (a paused pipe, a full one) would otherwise block the station in
// write(), deaf to SIGTERM and to its own watchdog. Lines go into a queue that
// a thread of its own writes out; while more than `backlog` bytes wait, the
// lines that `droppable` picks (progress) are dropped, never any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

class CQueuedOutput {
public:
    using Droppable = std::function<bool(std::string_view line)>;
    CQueuedOutput(std::ostream& out, Droppable droppable, size_t backlog = 64 * 1024);
    // Waits as Flush(0) does: a writer still stuck in a write is left to the process's end.
    ~CQueuedOutput();
    CQueuedOutput(const CQueuedOutput&) = delete;
    CQueuedOutput& operator=(const CQueuedOutput&) = delete;

    // Where the lines go in; each is queued once its newline comes.
    std::ostream& Stream() { return m_stream; }
    // Waits until every queued line is written, at most `limit`. False when the reader did not take them.
    bool Flush(std::chrono::milliseconds limit);
    // How many lines were dropped because the reader was slow.
    size_t Dropped() const;

private:
    struct Shared {
        std::ostream& out;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        size_t bytes = 0;
        size_t dropped = 0;
        bool writing = false;
        bool stop = false;
        explicit Shared(std::ostream& o) : out(o) {}
    };
    class CBuffer : public std::streambuf {
    public:
        explicit CBuffer(CQueuedOutput& owner) : m_owner(owner) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        CQueuedOutput& m_owner;
    };
    void Take(std::string_view text);
    void Queue(std::string line);
    static void WriterLoop(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    Droppable m_droppable;
    const size_t m_backlog;
    std::string m_partial;  // the line being written, until its newline
    CBuffer m_buffer{*this};
    std::ostream m_stream{&m_buffer};
    std::thread m_writer;
};
