// SPDX-License-Identifier: MIT
// What a download run tells whoever started it. The engine calls these on
// the thread that runs it; each front end decides how the news reaches its
// own thread (the window: its labels and timer; the command line: events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/HidDevice.h"
#include "device/hid/HidPlatform.h"
#include "protocol/DownloadStep.h"
#include "protocol/StatusText.h"

// Where a run is. The engine reports Downloading (the flash is being written
// from now on) and Checking (the transfer is confirmed and being checked),
// after the dongle opened (OnConnected); the command line's events name the
// others too: waiting for a dongle, its open, and the run's end.
enum class RunStage { Waiting, Connected, Downloading, Checking, Done };

// Which version query a version came from.
enum class VersionWhen { Before, After };

// How a run ended: where it stopped and the failed call that made it stop.
struct DownloadResult {
    bool ok = false;
    DownloadStep step = DownloadStep::None;  // None unless it failed
    HidError cause;                          // empty when no platform call failed
    // The gamepad's Get Version was refused for its report id (Windows' HID
    // class takes only the ids the device declares), and Begin Download went
    // out without it; `cause` is that refusal.
    bool versionNotAsked = false;
};

class IDownloadObserver {
public:
    virtual ~IDownloadObserver() = default;

    // The dongle is open: what a front end shows and records of it comes
    // here, once per open, and from nowhere else.
    virtual void OnConnected(const OpenedInterface& device) = 0;
    // The flash is being written from now on (Downloading), or the transfer
    // is confirmed and being checked (Checking).
    virtual void OnStage(RunStage stage) = 0;
    // A status text the run shows; `code`, when given, is stored before the
    // text, so that whoever colours the text by the code never sees them apart.
    virtual void OnStatus(std::optional<int32_t> code, StatusTextId text) = 0;
    // The progress bar's value, and the percentage text: they part only at the
    // end, when the text says 100 while the value waits for the last reply.
    virtual void OnPercent(int value) = 0;
    virtual void OnPercentText(int value) = 0;
    // A version the run shows ("%04x.%04x"), before and after an upgrade.
    virtual void OnVersion(VersionWhen when, const std::string& text) = 0;
    // Once per Download, as it returns.
    virtual void OnResult(const DownloadResult& result) = 0;
};

// An observer that takes everything and keeps nothing.
class CQuietObserver : public IDownloadObserver {
public:
    void OnConnected(const OpenedInterface&) override {}
    void OnStage(RunStage) override {}
    void OnStatus(std::optional<int32_t>, StatusTextId) override {}
    void OnPercent(int) override {}
    void OnPercentText(int) override {}
    void OnVersion(VersionWhen, const std::string&) override {}
    void OnResult(const DownloadResult&) override {}
};
