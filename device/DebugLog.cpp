// SPDX-License-Identifier: MIT
#include "device/DebugLog.h"

#include "device/ErrnoText.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
// One mutex guards both sinks and every write. A sink swap never races a write, and whole lines
// from different threads never interleave. A sink runs while the lock is held, so it must not call
// DebugOutput, PlatformDebug or either setter.
std::mutex g_sinkMutex;
std::function<void(std::string_view)> g_sink;
std::function<void(std::string_view)> g_platformSink;
}  // namespace

void DebugOutput(std::string_view text)
{
    std::lock_guard lock(g_sinkMutex);
    if (g_sink)
        g_sink(text);
    else
        std::fwrite(text.data(), 1, text.size(), stderr);
}

void SetDebugSink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void PlatformDebug(std::string_view call, int error)
{
    // The line is built before the lock is taken, so the ErrnoText call does not hold other
    // writers up.
    const std::string line = std::string(call) + ": " + ErrnoText(error) + "\n";
    std::lock_guard lock(g_sinkMutex);
    if (g_platformSink)
        g_platformSink(line);
    else
        std::fwrite(line.data(), 1, line.size(), stderr);
}

void SetPlatformDebugSink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_platformSink = std::move(sink);
}
