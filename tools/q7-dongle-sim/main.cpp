// SPDX-License-Identifier: MIT
// q7-dongle-sim: plugs a simulated dongle into the running kernel through
// /dev/uhid, so that q7-upgrade (or anything else reading hidraw) can upgrade
// it without the hardware. Every report the dongle receives goes to the
// dongle model of sim/ and into an optional transcript.
#include "sim/FaultText.h"
#include "tools/q7-dongle-sim/UhidDongle.h"

#include <poll.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Prints the option summary; main sends it to stdout for --help and to stderr, after its error
// line, when an option is unknown or its value fails to parse.
void Usage(FILE* to)
{
    std::fputs(
        "usage: q7-dongle-sim [options]\n"
        "Creates the dongle as a HID device through /dev/uhid (needs the uhid module and\n"
        "write access to /dev/uhid, usually root) and answers the upgrade tool until\n"
        "SIGINT/SIGTERM, which unplugs it.\n"
        "\n"
        "  --variant 05c1|2217     1D79:05C1 dongle (65-byte reports, default) or the\n"
        "                          0738:2217 gamepad (32-byte reports)\n"
        "  --fw-version HHHHHHHH   the four version bytes the dongle reports (default 09020100)\n"
        "  --fault FAULT           misbehave, repeatable, for every plug-in:\n"
        "      wrong-readbacks=N     N wrong read-back replies before the right one\n"
        "      readback-tail         a wrong read-back differs in its zero tail, not a checksum\n"
        "      CMD=wrong|silent|junk:N[@K]\n"
        "                            CMD one of getversion begindownload complete readback:\n"
        "                            a wrong reply, no reply, or N junk reports before it,\n"
        "                            from the K-th (0-based) such command on\n"
        "  --unplug-after K        leave the bus once output report K (0-based) has arrived\n"
        "                          (first plug-in only)\n"
        "  --unplug-at-data K      leave the bus when data report K (0-based) arrives\n"
        "                          (first plug-in only)\n"
        "  --stall-after-data K    stop reading /dev/uhid for good once data report K (0-based)\n"
        "                          has been taken (first plug-in only): the next report stays\n"
        "                          unread and unanswered, so a write over the control pipe\n"
        "                          (SET_REPORT) waits in the kernel until its 5 s timeout\n"
        "  --replug-after MS       after an unplug, plug in again as a new device MS ms later\n"
        "  --switch-after-begin MS as the gamepad: once it has taken Begin Download, leave the\n"
        "                          bus and come back MS ms later as the 1D79:05C1 dongle, as a\n"
        "                          real one switches to download mode\n"
        "  --usb-id VVVV:PPPP      announce these ids instead of the variant's\n"
        "  --phys TEXT             announce this physical path (at most 63 bytes, e.g.\n"
        "                          usb-0000:00:14.0-4/input0) instead of q7-dongle-sim/PLUG;\n"
        "                          the tool then takes the device for a real dongle\n"
        "  --serial TEXT           announce TEXT-PLUG as the serial (HID uniq, at most 50\n"
        "                          bytes of TEXT) instead of sim-PLUG\n"
        "  --transcript FILE       log every report received and sent and every get/set report\n"
        "                          request, with CLOCK_MONOTONIC microseconds\n"
        "  --exit-after SECONDS    unplug and exit after this long (0: never, the default)\n"
        "  --realtime              run SCHED_FIFO, so that receive times follow the tool's\n"
        "                          writes closely (for pacing checks)\n",
        to);
}

// Takes exactly eight characters as four two-digit hex bytes in order, so "09020100" gives 09 02
// 01 00. On a bad pair it returns false with the earlier bytes already written into out; main
// exits then, so the partial version is never used.
bool ParseVersion(std::string_view s, std::array<uint8_t, 4>& out)
{
    if (s.size() != 8)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        unsigned v = 0;
        // The pair is copied into a std::string because sscanf needs a NUL-terminated buffer,
        // which a string_view slice does not give.
        if (std::sscanf(std::string(s.substr(2 * i, 2)).c_str(), "%2x", &v) != 1)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// True once the model's timeline holds a Begin Download report that it accepted; a refused one
// does not count, so the gamepad does not switch on it. main runs this after every handled event
// while the switch is pending.
bool TookBeginDownload(const CDongleModel& model)
{
    const auto timeline = model.Timeline();
    return std::any_of(timeline.begin(), timeline.end(),
                       [](const ReceivedReport& r) { return r.command == DongleCommand::BeginDownload && r.accepted; });
}

}  // namespace

int main(int argc, char** argv)
{
    DongleVariant variant = DongleVariant::Dongle05C1;
    std::array<uint8_t, 4> version{0x09, 0x02, 0x01, 0x00};
    DongleFaultPlan faults;
    std::optional<long> unplugAfter;
    std::optional<uint32_t> unplugAtData;
    std::optional<unsigned long> replugAfterMs;
    std::optional<unsigned long> switchAfterBeginMs;
    std::optional<uint32_t> stallAfterData;
    const char* transcriptPath = nullptr;
    unsigned long exitAfter = 0;
    bool realtime = false;
    std::optional<std::pair<uint16_t, uint16_t>> usbIds;
    std::optional<std::string> phys;
    std::optional<std::string> serial;

    // Options are read left to right, and a repeated option overwrites the earlier value, except
    // that each --fault is handed to ParseFault with the same plan.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // value() consumes the next argument by advancing i, so after the call argv[i] names the
        // value, not the option. A missing value ends the process with status 2 from inside the
        // lambda.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "q7-dongle-sim: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--variant") {
            const std::string_view v = value();
            if (v == "05c1" || v == "05C1")
                variant = DongleVariant::Dongle05C1;
            else if (v == "2217")
                variant = DongleVariant::Gamepad2217;
            else {
                // argv[i] is the rejected value here, because value() has already advanced i.
                std::fprintf(stderr, "q7-dongle-sim: unknown variant %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--fw-version") {
            if (!ParseVersion(value(), version)) {
                std::fprintf(stderr, "q7-dongle-sim: --fw-version takes 8 hex digits\n");
                return 2;
            }
        } else if (arg == "--fault") {
            if (!ParseFault(value(), faults)) {
                std::fprintf(stderr, "q7-dongle-sim: bad fault '%s'\n", argv[i]);
                return 2;
            }
        } else if (arg == "--unplug-after" && ParseUnsigned(value(), n)) {
            unplugAfter = static_cast<long>(n);
        } else if (arg == "--unplug-at-data" && ParseUnsigned(value(), n)) {
            unplugAtData = static_cast<uint32_t>(n);
        } else if (arg == "--stall-after-data" && ParseUnsigned(value(), n)) {
            stallAfterData = static_cast<uint32_t>(n);
        } else if (arg == "--replug-after" && ParseUnsigned(value(), n)) {
            replugAfterMs = n;
        } else if (arg == "--switch-after-begin" && ParseUnsigned(value(), n)) {
            switchAfterBeginMs = n;
        } else if (arg == "--usb-id") {
            unsigned vid = 0, pid = 0;
            char tail = 0;
            // The trailing %c catches extra text: "1d79:05c1" gives 2 conversions and is accepted,
            // while "1d79:05c1x" gives 3 and is refused. Five digits also fail: "12345:05c1" reads
            // 1234 and then finds 5 where the colon should be.
            if (std::sscanf(value(), "%4x:%4x%c", &vid, &pid, &tail) != 2) {
                std::fprintf(stderr, "q7-dongle-sim: --usb-id takes VVVV:PPPP in hex\n");
                return 2;
            }
            usbIds = std::make_pair(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
        } else if (arg == "--phys") {
            const std::string_view v = value();
            // uhid keeps 64 bytes with the terminating NUL; a cut path would name another port.
            if (v.empty() || v.size() > 63) {
                std::fprintf(stderr, "q7-dongle-sim: --phys takes 1 to 63 bytes\n");
                return 2;
            }
            phys = std::string(v);
        } else if (arg == "--serial") {
            const std::string_view v = value();
            // uhid keeps 64 bytes with the NUL, and "-PLUG" must fit behind it.
            if (v.empty() || v.size() > 50) {
                std::fprintf(stderr, "q7-dongle-sim: --serial takes 1 to 50 bytes\n");
                return 2;
            }
            serial = std::string(v);
        } else if (arg == "--transcript") {
            transcriptPath = value();
        } else if (arg == "--exit-after" && ParseUnsigned(value(), n)) {
            exitAfter = n;
        } else if (arg == "--realtime") {
            realtime = true;
        } else {
            std::fprintf(stderr, "q7-dongle-sim: bad option or value: %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }

    // The transcript is built even without a path; only a path that was given and cannot be opened
    // is fatal, and errno still holds the reason.
    CTranscript transcript(transcriptPath);
    if (transcriptPath && !transcript.Ok()) {
        std::fprintf(stderr, "q7-dongle-sim: cannot write %s: %s\n", transcriptPath, std::strerror(errno));
        return 1;
    }
    // A refused SCHED_FIFO request is only a warning; the simulator then runs with its normal
    // scheduling.
    if (realtime) {
        sched_param sp{};
        sp.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
            std::fprintf(stderr, "q7-dongle-sim: SCHED_FIFO refused (%s), going on without\n", std::strerror(errno));
    }

    // SIGINT and SIGTERM are blocked before the signalfd is created, so their default action
    // cannot kill the process. They arrive as readable data on sigfd instead, which lets the loop
    // break and the dongle's destructor unplug the device.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("q7-dongle-sim: signalfd");
        return 1;
    }

    unsigned plug = 1;
    // Captures by reference, so each call uses the current plug number and variant: after the
    // gamepad switch changes the variant, the replug comes up as the 05C1 dongle. Every plug-in
    // starts from a fresh copy of the fault plan, and the data-report unplug and the stall go to
    // the first plug-in only. On failure it prints the reason and returns null.
    auto plugIn = [&](bool first) -> std::unique_ptr<CUhidDongle> {
        DongleFaultPlan plan = faults;
        if (first)
            plan.unplugAtDataReport = unplugAtData;
        auto d = std::make_unique<CUhidDongle>(variant, version, plan, plug, &transcript);
        if (usbIds)
            d->SetUsbIds(usbIds->first, usbIds->second);
        if (first && stallAfterData)
            d->SetStallAfterData(*stallAfterData);
        if (phys)
            d->SetPhys(*phys);
        if (serial)
            d->SetSerialPrefix(*serial);
        if (!d->Create()) {
            // errno from Create picks the hint: ENOENT usually means /dev/uhid is absent, and
            // EACCES means it cannot be opened for writing.
            std::fprintf(stderr, "q7-dongle-sim: cannot create the device through /dev/uhid: %s%s\n",
                         std::strerror(errno),
                         errno == ENOENT   ? " (load the uhid module: modprobe uhid)"
                         : errno == EACCES ? " (needs write access to /dev/uhid, usually root)"
                                           : "");
            return nullptr;
        }
        std::fprintf(stderr, "q7-dongle-sim: plug-in %u: %s%s%s\n", plug,
                     variant == DongleVariant::Gamepad2217 ? "0738:2217" : "1D79:05C1", phys ? " at " : "",
                     phys ? phys->c_str() : "");
        return d;
    };

    std::unique_ptr<CUhidDongle> dongle = plugIn(true);
    if (!dongle)
        return 1;
    bool replugged = false;
    uint64_t unpluggedAt = 0;
    bool stallSaid = false;
    // --exit-after counts from this moment, after the first plug-in succeeded.
    const uint64_t start = MonotonicUs();
    int rc = 0;

    // Each round builds the poll timeout from the deadlines still pending; -1 means poll waits
    // until a signal or a uhid event arrives.
    for (;;) {
        const uint64_t now = MonotonicUs();
        int timeoutMs = -1;
        if (exitAfter) {
            const uint64_t end = start + exitAfter * 1000000u;
            if (now >= end)
                break;
            // The remaining time is rounded up by a millisecond so that poll never wakes just
            // before the deadline. With 1500 us left it waits 2 ms, and the next round sees now >=
            // end and breaks.
            timeoutMs = static_cast<int>((end - now) / 1000 + 1);
        }
        // There is at most one replug per run: replugged is set before plugIn, so a later unplug
        // is never followed by another plug-in. While the replug is pending, the timeout is
        // whichever comes first, the replug or the exit deadline.
        if (!dongle->Present() && replugAfterMs && !replugged) {
            // replugAfterMs is in milliseconds and unpluggedAt in microseconds: 250 ms gives due =
            // unpluggedAt + 250000.
            const uint64_t due = unpluggedAt + *replugAfterMs * 1000u;
            if (now >= due) {
                ++plug;
                replugged = true;
                dongle = plugIn(false);
                if (!dongle)
                    return 1;
                // The round starts again so that the timeouts and the poll set are built for the
                // new device.
                continue;
            }
            const int wait = static_cast<int>((due - now) / 1000 + 1);
            timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
        }

        // The stall is announced once, on the first round that sees it.
        if (dongle->Stalled() && !stallSaid) {
            stallSaid = true;
            std::fprintf(stderr, "q7-dongle-sim: plug-in %u stopped reading /dev/uhid\n", plug);
        }
        // fds[1] is filled in even for an absent or stalled dongle; nfds below keeps poll from
        // looking at it.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {dongle->Fd(), POLLIN, 0}};
        // A stalled dongle leaves its events in the kernel's queue.
        const int nfds = dongle->Present() && !dongle->Stalled() ? 2 : 1;
        const int ready = poll(fds, nfds, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("q7-dongle-sim: poll");
            rc = 1;
            break;
        }
        // The signal is checked first, so SIGINT or SIGTERM ends the loop even when uhid events
        // are waiting. Reading the siginfo takes the pending signal off the descriptor.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            (void)!read(sigfd, &si, sizeof si);
            break;
        }
        // Any revents, not only POLLIN, goes to HandleEvent, so a hang-up or error on /dev/uhid
        // shows up as its -1 return.
        if (nfds == 2 && fds[1].revents) {
            // Presence is sampled before the event, so an unplug at any point in this round is
            // logged once and timestamped for the replug delay.
            const bool wasPresent = dongle->Present();
            const long taken = dongle->HandleEvent();
            if (taken < 0) {
                std::perror("q7-dongle-sim: /dev/uhid");
                rc = 1;
                break;
            }
            // taken counts all output reports so far: with --unplug-after 0 the dongle leaves
            // after the first one (taken 1 > 0). The Present check stops a second Destroy, and
            // plug == 1 keeps the replugged device from leaving on the same count.
            if (plug == 1 && unplugAfter && dongle->Present() && taken > *unplugAfter)
                dongle->Destroy();
            // plug == 1 and Present together keep the switch from firing twice or on the replugged
            // device. The destroy, the new variant and the borrowed replug delay together make the
            // next plug-in the 05C1 dongle, MS ms later.
            if (plug == 1 && switchAfterBeginMs && variant == DongleVariant::Gamepad2217 && dongle->Present() &&
                TookBeginDownload(dongle->Model())) {
                // The next plug-in is the dongle the gamepad became.
                dongle->Destroy();
                variant = DongleVariant::Dongle05C1;
                replugAfterMs = switchAfterBeginMs;
            }
            if (wasPresent && !dongle->Present()) {
                // The replug delay is measured from this time.
                unpluggedAt = MonotonicUs();
                std::fprintf(stderr, "q7-dongle-sim: plug-in %u unplugged after %ld output reports\n", plug, taken);
                // This holds when no replug was asked for or the one replug is used up: the
                // process then idles until a signal or the --exit-after deadline.
                if (!replugAfterMs || replugged) {
                    // Nothing more will happen; stay until told to go, unless bounded.
                    if (!exitAfter)
                        std::fprintf(stderr, "q7-dongle-sim: unplugged; waiting for SIGTERM\n");
                }
            }
        }
    }
    // Destroying the dongle unplugs a device that is still present. It runs on every loop exit:
    // signal, deadline, or a poll or uhid error.
    dongle.reset();
    return rc;
}
