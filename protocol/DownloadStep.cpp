// SPDX-License-Identifier: MIT
#include "protocol/DownloadStep.h"

// Gives each step the text that a failed run reports. None reads "none", because a run's step
// stays None until it fails. The switch has no default, so a compiler can warn when a new step
// gets no case here.
const char* StepName(DownloadStep step)
{
    switch (step) {
    case DownloadStep::None: return "none";
    case DownloadStep::GetVersion: return "Get Version";
    case DownloadStep::ImageRefused: return "image refused (not for a real dongle)";
    case DownloadStep::VersionCheck: return "version check (the dongle runs newer firmware)";
    case DownloadStep::BeginDownload: return "Begin Download";
    case DownloadStep::BeginReply: return "Begin Download reply (OK)";
    case DownloadStep::StreamStart: return "Stream Start";
    case DownloadStep::Data: return "data stream";
    case DownloadStep::Complete: return "Complete";
    case DownloadStep::CompleteReply: return "Complete reply (SUCC)";
    case DownloadStep::ReadBack: return "ReadBack";
    case DownloadStep::Verify: return "checksum read-back";
    case DownloadStep::FinalVersion: return "final Get Version";
    case DownloadStep::FileIsOK: return "FileIsOK";
    }
    // Reached only by a value outside the enumerators, such as a cast integer, so callers always
    // get a printable string.
    return "unknown";
}
