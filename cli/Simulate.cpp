// SPDX-License-Identifier: MIT
#include "cli/Simulate.h"
#include "cli/SimulatedOpen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "cli/Trace.h"
#include "device/Reports.h"
#include "protocol/Version.h"
#include "sim/FaultText.h"

namespace {

int64_t SteadyUs()
{
    using namespace std::chrono;
    // These are steady-clock microseconds, used only for differences between writes.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // This combines seconds and nanoseconds into CLOCK_MONOTONIC microseconds, a reading of its
    // own for the first write's time.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A dongle whose one interface cannot be opened, or that shows a real USB location.
class CSimDongle : public CVirtualDongle {
public:
    CSimDongle(const SimulatedDongle& dongle, const std::string& node)
        : CVirtualDongle(dongle.variant, dongle.version, dongle.faults), m_openError(dongle.openError), m_node(node)
    {
        Model().SetVersionAfterWrite(dongle.versionAfterWrite);
        if (dongle.real)
            PresentAsReal("usb-0000:00:14.0-1/input0");
        // The serial comes from this object's address modulo 100000. A dongle recreated after a
        // switch is a new object, and its serial may differ.
        m_serial = "SIM" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);
    }
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        auto interfaces = CVirtualDongle::Interfaces();
        const DongleIdentity id = IdentityOf(Model().Variant());
        char path[96];
        // The path is built from the variant's vendor and product ids and the node. Every
        // interface gets the same path, serial, port and open error.
        std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x&mi_00#%s", id.vendorId, id.productId,
                      m_node.c_str());
        for (auto& i : interfaces) {
            i.openError = m_openError;
            i.serial = m_serial;
            i.path = path;
            i.port = m_node;  // its own port: the same before and after a gamepad switches
        }
        return interfaces;
    }

private:
    int m_openError;
    std::string m_node;
    std::string m_serial;
};

}  // namespace

bool UseVirtualTime(bool simulated, const char* setting)
{
    return simulated && setting && std::string_view(setting) == "virtual";
}

std::optional<SimulatedDongle> ParseSimulatedDongle(const std::string& text, std::string& error)
{
    SimulatedDongle d;
    size_t start = 0;
    // The `<=` test lets the text's end count as a word boundary. For "gamepad+busy", the loop
    // visits "gamepad" and then "busy". When no '+' remains, min yields size(), and start =
    // size()+1 ends the loop. Empty words, such as after a trailing '+', are skipped.
    while (start <= text.size()) {
        const size_t end = std::min(text.find('+', start), text.size());
        const std::string word = text.substr(start, end - start);
        if (word.empty() || word == "ok") {
        } else if (word == "gamepad") {
            d.variant = DongleVariant::Gamepad2217;
        } else if (word == "real") {
            d.real = true;
        } else if (word.starts_with("version=")) {
            // This skips the eight characters of "version=".
            const auto version = ParseVersionText(std::string_view(word).substr(8));
            if (!version) {
                error = "not a version in the dongle's form (0001.0210): '" + word + "'";
                return std::nullopt;
            }
            d.version = *version;
        } else if (word == "no-permission") {
            d.openError = SIMULATED_NO_PERMISSION;
        } else if (word == "busy") {
            d.openError = SIMULATED_BUSY;
        } else if (!ParseFault(word, d.faults)) {
            error = "not a simulated dongle's fault: '" + word + "'";
            return std::nullopt;
        }
        start = end + 1;
    }
    return d;
}

std::optional<std::vector<std::string>> ParseStationDongles(const std::string& text, std::string& error)
{
    std::vector<std::string> entries;
    unsigned long count = 0;
    // Empty text means one "ok" dongle, and a number means that many. Anything else is a comma
    // list of per-dongle specs, such as "ok,gamepad+busy".
    if (text.empty()) {
        entries.emplace_back("ok");
    } else if (ParseUnsigned(text, count)) {
        if (count == 0 || count > 64) {
            error = "--simulate takes 1 to 64 dongles";
            return std::nullopt;
        }
        entries.assign(count, "ok");
    } else {
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find(',', start), text.size());
            entries.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    // Every entry is checked, but the specs are returned as text. error holds the message of the
    // first bad one.
    for (const auto& e : entries)
        if (!ParseSimulatedDongle(e, error))
            return std::nullopt;
    return entries;
}

std::string CSimulatedOpenErrors::ErrorText(int code)
{
    // Codes of the simulated open errors get their own text; any other code goes to the wrapped
    // platform.
    if (auto text = SimulatedOpenErrorText(code))
        return *text;
    return m_inner.ErrorText(code);
}

HidResult CTimedPlatform::Write(HidHandle h, const uint8_t* r, size_t n)
{
    const int64_t now = SteadyUs();
    {
        std::lock_guard lock(m_mutex);
        // Only the first write sets this, so later writes leave the recorded time and trace
        // unchanged.
        if (!m_firstWriteMonoUs) {
            m_firstWriteMonoUs = MonotonicUs();
            Trace("first write");
        }
        // A gap runs from a data write to the very next write of any kind. Data at 1000 us
        // followed by a write at 1250 us gives 250, and the minimum over the run is kept. The
        // reset means a non-data write starts no gap.
        if (m_lastDataUs) {
            const int64_t gap = now - *m_lastDataUs;
            m_minDataGapUs = m_minDataGapUs ? std::min(*m_minDataGapUs, gap) : gap;
        }
        m_lastDataUs.reset();
        // The n > 1 test guards the read of r[1].
        if (n > 1 && r[1] == DATA_MARK)
            m_lastDataUs = now;
    }
    return m_inner.Write(h, r, n);
}

std::optional<int64_t> CTimedPlatform::MinDataGapUs() const
{
    std::lock_guard lock(m_mutex);
    return m_minDataGapUs;
}

std::optional<int64_t> CTimedPlatform::FirstWriteMonoUs() const
{
    std::lock_guard lock(m_mutex);
    return m_firstWriteMonoUs;
}

CSimulatedBus::CSimulatedBus(const SimulatedDongle& dongle, const std::string& node, IClock* virtualClock)
    : m_node(node), m_versionAfterWrite(dongle.versionAfterWrite)
{
    m_bus.SetReadClock(virtualClock);
    auto d = std::make_shared<CSimDongle>(dongle, node);
    d->AttachTo(m_bus, m_bus.Plug(d));
    m_dongle = d;
}

HidResult CSimulatedBus::CSwitching::Write(HidHandle h, const uint8_t* r, size_t n)
{
    // The inner write runs first, so the dongle has taken the BeginDownload before it may be
    // replaced.
    const HidResult result = m_inner.Write(h, r, n);
    m_owner.SwitchIfAsked();
    return result;
}

void CSimulatedBus::SwitchIfAsked()
{
    std::lock_guard lock(m_mutex);
    // Only a gamepad switches, and only once its timeline shows an accepted BeginDownload.
    if (m_dongle->Model().Variant() != DongleVariant::Gamepad2217)
        return;
    const auto timeline = m_dongle->Model().Timeline();
    if (std::none_of(timeline.begin(), timeline.end(),
                     [](const ReceivedReport& r) { return r.command == DongleCommand::BeginDownload && r.accepted; }))
        return;
    // A fresh CSimDongle is plugged on the same node, so Interfaces reports the same port before
    // and after the switch.
    m_bus.Unplug(m_dongle->BusId());
    // Back as the dongle, which takes the image as any dongle does.
    SimulatedDongle back;
    // Only versionAfterWrite carries over; the replacement's other settings are SimulatedDongle's
    // defaults.
    back.versionAfterWrite = m_versionAfterWrite;
    auto d = std::make_shared<CSimDongle>(back, m_node);
    d->AttachTo(m_bus, m_bus.Plug(d));
    m_dongle = d;
}
