// SPDX-License-Identifier: MIT
// Q7_TRACE=1: one line on stderr at each step of a run or a station, with the
// CLOCK_MONOTONIC time in microseconds and the process id, to find the time a
// run spends outside the protocol's own waits (start-up, the history, the
// station's reading of its workers). Lines from several processes sort by time.
#pragma once

// "q7-trace <monotonic us> <pid> <what>"; nothing unless Q7_TRACE is set.
void Trace(const char* what);
