// SPDX-License-Identifier: MIT
// --simulate: dongles on the in-process virtual bus instead of hidraw, for
// trying the tool and for tests. Each simulated dongle is written as '+'-joined
// words: "ok" (a healthy dongle), "gamepad" (the 0738:2217 variant), "real"
// (shows itself as a real USB dongle, so the placeholder must not go to it),
// "no-permission" or "busy" (its node cannot be opened), and the dongle faults
// that sim/FaultText.h lists.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid/ForwardingPlatform.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "sim/VirtualDongle.h"

// Q7_SIMULATED_TIME=virtual: simulated dongles skip the protocol's waits, on
// virtual time, so that tests of the command line run in a moment. A station
// hands it to its workers with the rest of its environment.
inline constexpr char SIMULATED_TIME_VARIABLE[] = "Q7_SIMULATED_TIME";
// True for a simulated dongle when `setting` (the variable's value, or null)
// says "virtual". A real dongle always gets the real clock: its waits are the
// dongle's needs, not the test's.
bool UseVirtualTime(bool simulated, const char* setting);

// The words --simulate takes, for --help (the man page lists the same).
inline constexpr char SIMULATE_WORDS_HELP[] =
    "Simulated dongles (--simulate), words joined by '+':\n"
    "  ok                           a healthy dongle (the default)\n"
    "  gamepad                      the 0738:2217 variant\n"
    "  real                         shows itself as a real USB dongle\n"
    "  version=XXXX.XXXX            the firmware it runs (0001.0209 otherwise)\n"
    "  no-permission, busy          its node cannot be opened\n"
    "  wrong-readbacks=N            N wrong read-back replies before the right one\n"
    "  readback-tail                a wrong read-back differs in its zero tail\n"
    "  unplug-at-data=K             it leaves when data report K arrives\n"
    "  CMD=wrong|silent|junk:N[@K]  CMD one of getversion, begindownload, complete, readback\n";

struct SimulatedDongle {
    DongleVariant variant = DongleVariant::Dongle05C1;
    DongleFaultPlan faults;
    int openError = 0;
    bool real = false;
    std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00};  // 0001.0209
    // The release of the image it is given, if that has one: what it runs once it has taken it.
    std::optional<std::array<uint8_t, 4>> versionAfterWrite;
};

// One dongle's words; nullopt with the offending word in `error`.
std::optional<SimulatedDongle> ParseSimulatedDongle(const std::string& text, std::string& error);
// What station --simulate takes: a count of healthy dongles, or one entry per
// dongle, comma-separated.
std::optional<std::vector<std::string>> ParseStationDongles(const std::string& text, std::string& error);

// The virtual bus with the platform's words for a simulated dongle's open
// errors (SimulatedOpen.h); everything else passes through.
class CSimulatedOpenErrors : public CForwardingPlatform {
public:
    explicit CSimulatedOpenErrors(IHidPlatform& inner) : CForwardingPlatform(inner) {}
    std::string ErrorText(int code) override;
};

// Passes everything through, and notes when each report left: the figures a
// simulated run reports about its own pacing.
class CTimedPlatform : public CForwardingPlatform {
public:
    explicit CTimedPlatform(IHidPlatform& inner) : CForwardingPlatform(inner) {}

    // Smallest time from a data report to the write after it; nullopt before two.
    std::optional<int64_t> MinDataGapUs() const;
    // CLOCK_MONOTONIC microseconds of the first write, to compare across processes.
    std::optional<int64_t> FirstWriteMonoUs() const;

    HidResult Write(HidHandle h, const uint8_t* r, size_t n) override;

private:
    mutable std::mutex m_mutex;
    std::optional<int64_t> m_firstWriteMonoUs;
    std::optional<int64_t> m_lastDataUs;  // steady clock, when the last write was a data report
    std::optional<int64_t> m_minDataGapUs;
};

// A virtual bus with one simulated dongle plugged in, whose node is `node`.
// A gamepad that takes Begin Download leaves, and comes back on the same
// port as a healthy dongle, as the real one does.
class CSimulatedBus {
public:
    // `virtualClock`: reply timeouts pass in its virtual time (nullptr: real time).
    CSimulatedBus(const SimulatedDongle& dongle, const std::string& node, IClock* virtualClock = nullptr);
    IHidPlatform& Platform() { return m_switching; }
    CTimedPlatform& Timed() { return m_timed; }

private:
    class CSwitching : public CForwardingPlatform {
    public:
        CSwitching(IHidPlatform& inner, CSimulatedBus& owner) : CForwardingPlatform(inner), m_owner(owner) {}
        HidResult Write(HidHandle h, const uint8_t* r, size_t n) override;

    private:
        CSimulatedBus& m_owner;
    };
    void SwitchIfAsked();

    CVirtualHidBus m_bus;
    CSimulatedOpenErrors m_errors{m_bus};
    CTimedPlatform m_timed{m_errors};
    CSwitching m_switching{m_timed, *this};
    std::string m_node;
    std::optional<std::array<uint8_t, 4>> m_versionAfterWrite;
    std::mutex m_mutex;
    std::shared_ptr<CVirtualDongle> m_dongle;
};
