// SPDX-License-Identifier: MIT
#include "cli/QueuedOutput.h"

#include <utility>

CQueuedOutput::CQueuedOutput(std::ostream& out, Droppable droppable, size_t backlog)
    : m_shared(std::make_shared<Shared>(out)), m_droppable(std::move(droppable)), m_backlog(backlog)
{
    // The writer thread holds its own shared_ptr to Shared, so the queue, mutex and stream
    // reference stay alive even if the destructor detaches a writer that is still blocked.
    m_writer = std::thread(WriterLoop, m_shared);
}

CQueuedOutput::~CQueuedOutput()
{
    // A zero limit only checks the state and does not wait: it returns true when nothing is queued
    // and no chunk is being written.
    const bool written = Flush(std::chrono::milliseconds(0));
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->changed.notify_all();
    // A writer stuck in a write to a reader that never reads again must not hold up the end.
    if (written)
        m_writer.join();
    else
        m_writer.detach();
}

bool CQueuedOutput::Flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_shared->mutex);
    // wait_for with a predicate returns the predicate's last value. A chunk already taken off the
    // queue but still being written keeps `writing` true, so it counts as not yet flushed.
    return m_shared->changed.wait_for(lock, limit, [&] { return m_shared->lines.empty() && !m_shared->writing; });
}

size_t CQueuedOutput::Dropped() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->dropped;
}

CQueuedOutput::CBuffer::int_type CQueuedOutput::CBuffer::overflow(int_type c)
{
    // An eof argument only asks for a flush, and nothing is queued for it.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char ch = traits_type::to_char_type(c);
        m_owner.Take(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
}

std::streamsize CQueuedOutput::CBuffer::xsputn(const char* s, std::streamsize n)
{
    m_owner.Take(std::string_view(s, static_cast<size_t>(n)));
    return n;
}

void CQueuedOutput::Take(std::string_view text)
{
    // Each newline closes a line. Given "a\nb" with "x" held, "xa\n" is queued and "b" waits in
    // m_partial for its newline.
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
        m_partial.append(text.substr(0, nl + 1));
        Queue(std::exchange(m_partial, std::string()));
    }
    m_partial.append(text);
}

void CQueuedOutput::Queue(std::string line)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // `bytes` counts both queued and in-flight bytes. Dropping starts only once it exceeds
        // m_backlog, and then only for lines that m_droppable accepts. Without m_droppable, the
        // queue is never trimmed.
        if (m_shared->bytes > m_backlog && m_droppable && m_droppable(line)) {
            ++m_shared->dropped;
            return;
        }
        m_shared->bytes += line.size();
        m_shared->lines.push_back(std::move(line));
    }
    m_shared->changed.notify_all();
}

void CQueuedOutput::WriterLoop(std::shared_ptr<Shared> shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return !shared->lines.empty() || shared->stop; });
        // After stop, lines already queued are still written; the loop returns only once the queue
        // is empty.
        if (shared->lines.empty())
            return;
        // Everything queued so far in one write: a reader that keeps up gets few large ones.
        std::string chunk;
        while (!shared->lines.empty()) {
            chunk += shared->lines.front();
            shared->lines.pop_front();
        }
        // This is set before unlocking, so Flush does not take the emptied queue for a finished
        // write.
        shared->writing = true;
        lock.unlock();
        try {
            shared->out << chunk << std::flush;
        } catch (...) {
            // A stream that throws has lost its reader: nothing more to do for it.
        }
        lock.lock();
        shared->bytes -= std::min(shared->bytes, chunk.size());
        shared->writing = false;
        shared->changed.notify_all();
    }
}
