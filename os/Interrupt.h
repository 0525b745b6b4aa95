// SPDX-License-Identifier: MIT
// Ctrl-C and the requests to end, taken from their default (the end of the
// process, mid-write) and handed to the program. One file per platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

enum class Interruption {
    Interrupt,  // Ctrl-C, SIGINT: a station lets its running upgrades finish
    Terminate,  // SIGTERM, SIGHUP; on Windows Ctrl-Break, the console closing, or the station's stop: stop now
};

// While it lives, each interruption goes to `handler`, on a thread of its own.
// One at a time in a process; Linux: made before any other thread, since
// SIGINT, SIGTERM and SIGHUP must be blocked in every thread.
class CInterruptWatch {
public:
    explicit CInterruptWatch(std::function<void(Interruption)> handler);
    // No call of the handler is running once it returns, and none comes after.
    ~CInterruptWatch();
    CInterruptWatch(const CInterruptWatch&) = delete;
    CInterruptWatch& operator=(const CInterruptWatch&) = delete;

    // False when the interruptions could not be taken; Error() says why.
    bool Watching() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::string m_error;
};
