// SPDX-License-Identifier: MIT
// e2e-win-probe: a small stand-in for the command line's upgrade on Windows,
// for the end-to-end runs under Wine. It waits for the dongle by rescanning
// the HID class, opens it and runs one upgrade with the image file given,
// through the same CWinHidPlatform and CDownloader the tool uses, and prints
// one JSON line shaped like the command line's result event.
//
//   e2e-win-probe --image FILE [--wait SECONDS]
//   e2e-win-probe --list     every HID interface SetupAPI lists, one JSON line each
//
// Exit codes as the command line's: 0 PASS, 1 FAIL, 2 bad usage or image,
// 4 no dongle, 5 the dongle left during the run.
#include "device/HidDevice.h"
#include "device/hid/win/WinHidPlatform.h"
#include "protocol/DownloadStep.h"
#include "protocol/Downloader.h"
#include "protocol/Firmware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Logs the stages on stderr, so that the scenario's log shows where time went.
class CStageLog : public CQuietObserver {
public:
    explicit CStageLog(Clock::time_point start) : m_start(start) {}
    void OnConnected(const OpenedInterface& device) override
    {
        opened = device;
        std::fprintf(stderr, "probe: %lld ms: connected\n", MsSince(m_start));
    }
    void OnStage(RunStage stage) override
    {
        static constexpr const char* NAMES[] = {"downloading", "checking"};
        std::fprintf(stderr, "probe: %lld ms: %s\n", MsSince(m_start), NAMES[static_cast<int>(stage)]);
    }
    void OnVersion(VersionWhen when, const std::string& text) override
    {
        (when == VersionWhen::Before ? before : after) = text;
    }
    std::string before, after;
    OpenedInterface opened;

private:
    Clock::time_point m_start;
};

bool Present(CWinHidPlatform& platform, const std::string& path)
{
    const HidInterfaceList list = platform.ListInterfaces();
    if (!list.available)
        return true;  // cannot tell: do not blame the dongle
    return std::any_of(list.interfaces.begin(), list.interfaces.end(),
                       [&](const HidInterfaceInfo& i) { return i.path == path; });
}

// What the guest's Wine sees before any dongle: its own devices, if any.
int ListAll()
{
    CWinHidPlatform platform;
    const HidInterfaceList list = platform.ListInterfaces();
    if (!list.available) {
        std::printf("{\"event\":\"list\",\"error\":%s}\n", JsonString(platform.ErrorText(list.error)).c_str());
        return 1;
    }
    for (const HidInterfaceInfo& i : list.interfaces)
        std::printf("{\"event\":\"interface\",\"path\":%s,\"ids\":%s}\n", JsonString(i.path).c_str(),
                    JsonString(VariantText(i.vendorId, i.productId)).c_str());
    std::printf("{\"event\":\"list\",\"count\":%zu}\n", list.interfaces.size());
    return 0;
}

struct Outcome {
    const char* result;
    int exitCode;
};

}  // namespace

int main(int argc, char** argv)
{
    const auto start = Clock::now();
    std::string imagePath;
    double waitSeconds = 60;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--image" && i + 1 < argc) {
            imagePath = argv[++i];
        } else if (arg == "--wait" && i + 1 < argc) {
            waitSeconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--list") {
            list = true;
        } else {
            std::fprintf(stderr, "usage: e2e-win-probe --image FILE [--wait SECONDS] | --list\n");
            return 2;
        }
    }
    if (list)
        return ListAll();

    std::string fields;
    auto field = [&](const char* key, const std::string& value) {
        fields += std::string(",") + JsonString(key) + ":" + JsonString(value);
    };
    auto finish = [&](Outcome outcome) {
        std::printf("{\"event\":\"result\",\"tool\":\"e2e-win-probe\",\"result\":%s,\"exit_code\":%d%s}\n",
                    JsonString(outcome.result).c_str(), outcome.exitCode, fields.c_str());
        std::fflush(stdout);
        return outcome.exitCode;
    };

    std::string error;
    const std::optional<FirmwareImage> image = imagePath.empty() ? std::nullopt : LoadFirmwareFile(imagePath, error);
    if (!image) {
        field("message", imagePath.empty() ? std::string("no --image given") : error);
        return finish({"ERROR", 2});
    }
    field("image_sha256", image->sha256);

    CWinHidPlatform platform;
    // Rescans only: in the guest no WM_DEVICECHANGE ever comes, so a scan is
    // the one way to see the dongle arrive.
    const auto deadline = start + std::chrono::milliseconds(static_cast<long long>(waitSeconds * 1000));
    std::fprintf(stderr, "probe: waiting up to %g s for the dongle\n", waitSeconds);
    size_t scans = 0;
    for (;;) {
        ++scans;
        if (!DongleInterfaces(platform.ListInterfaces()).empty())
            break;
        if (Clock::now() >= deadline) {
            field("message", "no dongle arrived within " + std::to_string(scans) + " scans");
            return finish({"NO DONGLE", 4});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long long foundMs = MsSince(start);
    std::fprintf(stderr, "probe: %lld ms: the dongle is listed (scan %zu)\n", foundMs, scans);
    field("found_after_ms", std::to_string(foundMs));

    CPreciseClock clock;
    CStageLog observer(start);
    CDownloader downloader(platform, clock, observer);
    if (!downloader.UseImage(*image)) {
        field("message", "the image was not taken");
        return finish({"ERROR", 2});
    }
    if (!downloader.OpenDevice()) {
        const auto& failure = downloader.LastOpenFailure();
        field("failed_step", "open");
        if (failure)
            field("cause", DescribeError(SystemFailure(platform, "open", failure->error.code)));
        return finish(failure ? Outcome{"FAIL", 1} : Outcome{"NO DONGLE", 4});
    }
    const std::string path = observer.opened.path;
    field("node", path);
    field("variant", VariantText(observer.opened.variant->vendorId, observer.opened.variant->productId));

    uint8_t version[4] = {};
    const bool ok = downloader.Download(false, version);
    field("version_before", observer.before);
    field("version_after", observer.after);
    if (ok)
        return finish({"PASS", 0});

    field("failed_step", StepName(downloader.FailedStep()));
    field("cause", DescribeError(downloader.Result().cause));
    // Whether the dongle left. Under Wine the interface is still listed when
    // the write that found it gone fails, and drops out of the list a while
    // later (the JSON says when): a single look, as the command line takes
    // now, calls that a failure. So look again, for up to LEFT_GRACE_MS.
    constexpr long long LEFT_GRACE_MS = 5000;
    const auto failedAt = Clock::now();
    field("present_at_failure", Present(platform, path) ? "yes" : "no");
    bool present = true;
    while ((present = Present(platform, path)) && MsSince(failedAt) < LEFT_GRACE_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!present) {
        field("gone_after_ms", std::to_string(MsSince(failedAt)));
        return finish({"LEFT", 5});
    }
    return finish({"FAIL", 1});
}
