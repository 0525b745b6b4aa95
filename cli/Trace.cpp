// SPDX-License-Identifier: MIT
#include "cli/Trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void Trace(const char* what)
{
    // The variable is read once, on the first call: it must be set and must not start with '0', so
    // an empty value or 0 leaves tracing off for the process.
    static const bool on = [] {
        const char* v = std::getenv("Q7_TRACE");
        return v && *v && *v != '0';
    }();
    if (!on)
        return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // One write, so that lines of processes sharing a pipe never interleave.
    char line[256];
    // Seconds times a million plus nanoseconds over a thousand gives microseconds: 2 s and 500000
    // ns print as 2000500.
    const int n = std::snprintf(line, sizeof line, "q7-trace %lld %d %s\n",
                                static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000, getpid(), what);
    // snprintf returns the untruncated length, so a long line is clipped to 255 bytes and loses
    // its newline.
    if (n > 0) [[maybe_unused]]
        ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}
