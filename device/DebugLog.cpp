#include "device/DebugLog.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_sinkMutex;
std::function<void(std::string_view)> g_sink;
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
