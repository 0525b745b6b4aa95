// SPDX-License-Identifier: MIT
// The steps of an upgrade run, by which a failed run says where it stopped.
#pragma once

// Where a run stopped, for people and scripts; None while it has not failed.
enum class DownloadStep {
    None,
    GetVersion,
    ImageRefused,
    VersionCheck,  // the dongle runs newer firmware than the image, and the caller refuses to go back
    BeginDownload,
    BeginReply,
    StreamStart,
    Data,
    Complete,
    CompleteReply,
    ReadBack,
    Verify,
    FinalVersion,
    FileIsOK,
};
const char* StepName(DownloadStep step);
