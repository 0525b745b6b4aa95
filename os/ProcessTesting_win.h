// SPDX-License-Identifier: MIT
// Windows only, for tests: the next wait of a worker's reader thread fails,
// as a wait on a handle the system no longer takes would.
#pragma once

void FailNextReaderWaitForTesting();
