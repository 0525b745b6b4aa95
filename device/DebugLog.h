// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

// The debug channel, in place of the platform's debugger output: stderr by
// default, never shown in the window.
void DebugOutput(std::string_view text);

// Redirects the channel (tests capture it); an empty function restores stderr.
void SetDebugSink(std::function<void(std::string_view)> sink);

// The platform channel: one line per failed operating-system call, with the
// call and strerror of its errno. Kept apart from the channel above, whose
// lines are fixed texts.
void PlatformDebug(std::string_view call, int error);
void SetPlatformDebugSink(std::function<void(std::string_view)> sink);
