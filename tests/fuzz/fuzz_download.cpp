// SPDX-License-Identifier: MIT
// CDownloader::OpenDevice and Download against a dongle on the virtual bus
// whose every answer the fuzzer chooses, on virtual time.
//
// Input: one configuration byte (bit 0 the 0738:2217 variant, bit 1 Read
// Version mode, bits 2-3 the image, bit 4 a dongle that does not say it is
// simulated), image bytes when bits 2-3 ask for them, then events: a count of
// output reports that pass untouched, an action for the next one and the
// action's bytes, again and again. Reports after the last event pass.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/Clock.h"
#include "device/DebugLog.h"
#include "device/Reports.h"
#include "device/hid/ForwardingPlatform.h"
#include "device/hid/virtual/VirtualHidBus.h"
#include "protocol/Downloader.h"
#include "protocol/Firmware.h"
#include "sim/DongleModel.h"
#include "sim/VirtualDongle.h"
#include "tests/common/RecordingObserver.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Any bound will do: the platform below cuts every bounded wait to nothing.
constexpr uint32_t REPLY_TIMEOUT_MS = 1000;

// A dongle that stays silent lets the reply timeout run out; on virtual time
// it runs out at once, so silence costs no real time and never hangs.
class CInstantTimeoutPlatform : public CForwardingPlatform {
public:
    using CForwardingPlatform::CForwardingPlatform;
    HidReadResult Read(HidHandle h, uint8_t* report, size_t len, int timeoutMs) override
    {
        FUZZ_CHECK(timeoutMs >= 0, "a read without a bound although a reply timeout is set");
        return m_inner.Read(h, report, len, 0);
    }
};

enum Action : uint8_t {
    PASS,        // the model's answer as it is
    FLIP,        // one byte of one of the model's answers flipped
    RAW,         // the fuzzer's bytes instead of the model's answer
    REFUSE,      // the write fails; the model never sees it
    FAIL_READ,   // a failed read instead of the answer
    SILENCE,     // the write is taken and nothing comes back
    JUNK_FIRST,  // the fuzzer's bytes ahead of the model's answer
    UNPLUG,      // the dongle leaves the bus; the write fails
    ACTION_COUNT
};

struct Written {
    std::vector<uint8_t> bytes;
    bool accepted;
};

class CFuzzDongle : public CVirtualHidDevice {
public:
    CFuzzDongle(DongleVariant variant, bool presentAsReal, CFuzzInput& input, CVirtualClock& clock)
        : m_model(variant), m_variant(variant), m_real(presentAsReal), m_input(input), m_clock(clock)
    {
        m_haveEvent = !m_input.Empty();
        m_nextEventAt = m_input.Count();
    }

    void Attach(CVirtualHidBus& bus, uint32_t busId)
    {
        m_bus = &bus;
        m_busId = busId;
    }

    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        VirtualInterfaceInfo info = InterfaceOf(m_variant);
        if (m_real)
            info.phys = "usb-0000:00:14.0-2/input0";
        return {info};
    }

    bool OnOutput(size_t iface, const uint8_t* report, size_t len) override
    {
        const size_t index = m_written.size();
        Action action = PASS;
        if (m_haveEvent && index == m_nextEventAt) {
            action = static_cast<Action>(m_input.Byte() % ACTION_COUNT);
        }
        std::vector<uint8_t> bytes(report, report + len);

        if (action == REFUSE || action == UNPLUG) {
            m_written.push_back({std::move(bytes), false});
            if (action == UNPLUG) {
                m_unplugged = true;
                m_bus->Unplug(m_busId);  // the bus calls us outside its lock
            }
            ScheduleNext(index);
            return false;
        }

        DongleResponse response = m_model.OnOutput(report, len, m_clock.NowMs());
        auto& inputs = response.inputs;
        switch (action) {
        case FLIP: {
            const size_t which = m_input.Byte();
            const size_t at = m_input.Byte();
            uint8_t mask = m_input.Byte();
            if (!inputs.empty() && inputs[which % inputs.size()] && !inputs[which % inputs.size()]->empty()) {
                auto& r = *inputs[which % inputs.size()];
                r[at % r.size()] ^= mask ? mask : 0x01;
            }
            break;
        }
        case RAW: inputs.assign(1, m_input.Bytes(m_input.Byte() % 80)); break;
        case FAIL_READ: inputs.assign(1, std::nullopt); break;
        case SILENCE: inputs.clear(); break;
        case JUNK_FIRST: inputs.insert(inputs.begin(), m_input.Bytes(m_input.Byte() % 80)); break;
        default: break;
        }
        ScheduleNext(index);

        m_written.push_back({std::move(bytes), response.accepted});
        for (auto& in : inputs) {
            if (in) {
                m_sent.push_back(*in);
                Input(iface, std::move(*in));
            } else {
                InputFailure(iface);
            }
        }
        return response.accepted;
    }

    const std::vector<Written>& WrittenReports() const { return m_written; }
    const std::vector<std::vector<uint8_t>>& SentReports() const { return m_sent; }
    bool Unplugged() const { return m_unplugged; }

private:
    void ScheduleNext(size_t index)
    {
        if (index != m_nextEventAt || !m_haveEvent)
            return;
        m_haveEvent = !m_input.Empty();
        m_nextEventAt = index + 1 + m_input.Count();
    }

    CDongleModel m_model;
    const DongleVariant m_variant;
    const bool m_real;
    CFuzzInput& m_input;
    CVirtualClock& m_clock;
    CVirtualHidBus* m_bus = nullptr;
    uint32_t m_busId = 0;
    bool m_unplugged = false;
    bool m_haveEvent = false;
    size_t m_nextEventAt = 0;
    std::vector<Written> m_written;
    std::vector<std::vector<uint8_t>> m_sent;
};

// What a written report is, by the exact bytes the tool must send.
char KindOf(const std::vector<uint8_t>& r, size_t reportLen)
{
    if (r.size() != reportLen)
        return '!';
    if (r[0] == 0x00 && r[1] == DATA_MARK)
        return 'D';
    auto is = [&](const Report& command, uint8_t id) {
        return r[0] == id && std::equal(r.begin() + 1, r.end(), command.begin() + 1);
    };
    if (is(CMD_GET_VERSION, 0x00))
        return 'V';
    if (is(CMD_BEGIN_DOWNLOAD, 0x00))
        return 'B';
    if (is(CMD_BEGIN_DOWNLOAD, 0x03))
        return 'b';
    if (is(CMD_STREAM_START, 0x00))
        return 'S';
    if (is(CMD_COMPLETE, 0x00))
        return 'C';
    if (is(CMD_READBACK, 0x00))
        return 'R';
    if (is(CMD_WRONGDAT, 0x00))
        return 'W';
    if (is(CMD_FILEISOK, 0x00))
        return 'F';
    return '?';
}

struct Run {
    DongleVariant variant;
    bool readVersionOnly;
    bool real;
    const std::vector<uint8_t>& image;
    bool unplugged;  // later writes fail on the bus and never reach the dongle
    bool ok;
    DownloadStep step;
    const std::vector<Written>& written;
};

// Walks the writes as the download sequence must have made them and checks
// that they stop exactly where the run says it stopped.
class CSequenceCheck {
public:
    CSequenceCheck(const Run& run, size_t reportLen) : m_run(run)
    {
        for (const Written& w : run.written) {
            m_kinds += KindOf(w.bytes, reportLen);
            FUZZ_CHECK(m_kinds.back() != '!' && m_kinds.back() != '?',
                       "report %zu is no command of the protocol (length %zu, bytes 0-1 %02x %02x)", m_kinds.size() - 1,
                       w.bytes.size(), w.bytes.empty() ? 0 : w.bytes[0], w.bytes.size() < 2 ? 0 : w.bytes[1]);
        }
    }

    void Check()
    {
        if (m_run.readVersionOnly) {
            VersionQuery();
            return Stop({DownloadStep::GetVersion}, true);
        }
        if (!VersionQuery() || AtEnd()) {
            // Only a dongle that is not simulated may be refused the placeholder.
            if (m_run.real)
                return Stop({DownloadStep::GetVersion, DownloadStep::ImageRefused});
            return Stop({DownloadStep::GetVersion});
        }
        FUZZ_CHECK(!m_run.real, "a dongle that is not simulated got report %zu (%c) after Get Version", m_i,
                   m_kinds[m_i]);
        if (m_run.variant == DongleVariant::Gamepad2217)
            return CheckGamepad();

        if (!Take('B'))
            return Stop({DownloadStep::BeginDownload});
        if (AtEnd())
            return Stop({DownloadStep::BeginReply});
        if (!Take('S'))
            return Stop({DownloadStep::StreamStart});
        const size_t reports = (m_run.image.size() + CHUNK_LEN - 1) / CHUNK_LEN;
        for (size_t k = 0; k < reports; ++k) {
            Expect('D');
            CheckChunk(k);
            if (!Take('D'))
                return Stop({DownloadStep::Data});
        }
        if (!Take('C'))
            return Stop({DownloadStep::Complete});
        if (AtEnd())
            return Stop({DownloadStep::CompleteReply});
        if (!Take('R'))
            return Stop({DownloadStep::ReadBack});
        const ChecksumTable table = ComputeBlockChecksums(FillCountFor(m_run.image.size()), m_run.image);
        const size_t spans = (table.count * 4 + READBACK_SPAN - 1) / READBACK_SPAN;
        size_t readBacks = 1;
        while (At('R')) {
            FUZZ_CHECK(++readBacks <= spans, "ReadBack %zu for a table of %zu spans", readBacks, spans);
            if (!Take('R'))
                return Stop({DownloadStep::Verify});
        }
        if (AtEnd())
            return Stop({DownloadStep::Verify});
        if (At('W')) {
            ++m_i;
            return Stop({DownloadStep::Verify});
        }
        FUZZ_CHECK(readBacks == spans, "the final Get Version after %zu of %zu read-back spans", readBacks, spans);
        if (!VersionQuery() || AtEnd())
            return Stop({DownloadStep::FinalVersion});
        if (!Take('F'))
            return Stop({DownloadStep::FileIsOK});
        Stop({}, true);
    }

private:
    void CheckGamepad()
    {
        // Never answered; a refused write gets one repeat.
        if (Take('b'))
            return Stop({}, true);
        if (Take('b'))
            return Stop({}, true);
        Stop({DownloadStep::BeginDownload});
    }

    // Get Version: the write is repeated only when it was refused, three times at most.
    bool VersionQuery()
    {
        for (int k = 0; k < VERSION_WRITE_ATTEMPTS; ++k)
            if (Take('V'))
                return true;
        return false;
    }

    bool AtEnd() const { return m_i == m_kinds.size(); }
    bool At(char kind) const { return m_i < m_kinds.size() && m_kinds[m_i] == kind; }
    void Expect(char kind) const
    {
        FUZZ_CHECK(At(kind), "report %zu is %c where %c belongs (writes: %zu, ok %d, step %s)", m_i,
                   AtEnd() ? '-' : m_kinds[m_i], kind, m_kinds.size(), m_run.ok, StepName(m_run.step));
    }
    // The next write must be `kind`; true when the dongle took it.
    bool Take(char kind)
    {
        if (AtEnd() && m_run.unplugged)
            return false;  // failed on the bus, as a refusal does
        Expect(kind);
        return m_run.written[m_i++].accepted;
    }

    // Data report k carries image bytes k*63.. and 0xFF fill after the image's end.
    void CheckChunk(size_t k) const
    {
        const std::vector<uint8_t>& r = m_run.written[m_i].bytes;
        for (size_t b = 0; b < CHUNK_LEN; ++b) {
            const size_t at = k * CHUNK_LEN + b;
            const uint8_t want = at < m_run.image.size() ? m_run.image[at] : FILL_BYTE;
            FUZZ_CHECK(r[2 + b] == want, "data report %zu byte %zu is %02x, not %02x", k, 2 + b, r[2 + b], want);
        }
    }

    // The writes end here: nothing after the step the run failed at, or the
    // end of a run that passed.
    void Stop(std::initializer_list<DownloadStep> steps, bool mayPass = false)
    {
        FUZZ_CHECK(AtEnd(), "report %zu (%c) written after the run should have stopped (ok %d, step %s)", m_i,
                   m_kinds[m_i], m_run.ok, StepName(m_run.step));
        if (m_run.ok) {
            FUZZ_CHECK(mayPass, "the run passed, stopping after report %zu", m_i);
            FUZZ_CHECK(m_run.step == DownloadStep::None, "a passing run names step %s", StepName(m_run.step));
        } else {
            FUZZ_CHECK(std::find(steps.begin(), steps.end(), m_run.step) != steps.end(),
                       "the writes end at report %zu but the run failed at %s", m_i, StepName(m_run.step));
        }
    }

    const Run& m_run;
    std::string m_kinds;
    size_t m_i = 0;
};

std::vector<uint8_t> PatternImage(size_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>((i * (2u * seed + 1u) + (i >> 8)) ^ seed);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The search's debug lines would drown the fuzzer's own.
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    const uint8_t config = in.Byte();
    const DongleVariant variant = config & 0x01 ? DongleVariant::Gamepad2217 : DongleVariant::Dongle05C1;
    const bool readVersionOnly = config & 0x02;
    const unsigned imageKind = (config >> 2) & 0x03;
    const bool real = config & 0x10;

    CVirtualHidBus bus;
    CVirtualClock clock;
    auto dongle = std::make_shared<CFuzzDongle>(variant, real, in, clock);
    dongle->Attach(bus, bus.Plug(dongle));
    CInstantTimeoutPlatform platform(bus);
    CRecordingObserver observer;
    CDownloader downloader(platform, clock, observer);
    downloader.SetReplyTimeout(REPLY_TIMEOUT_MS);

    // Other bytes of the one size that ships, or a size that must be turned away.
    std::vector<uint8_t> image(BuiltInImage().begin(), BuiltInImage().end());
    if (imageKind == 2) {
        image = PatternImage(FIRMWARE_SIZE, in.Byte());
        FUZZ_CHECK(downloader.UseImage(image), "an image of %zu bytes was turned away", image.size());
    } else if (imageKind == 3) {
        const std::vector<uint8_t> other = PatternImage(in.U16() * 2u, in.Byte());
        FUZZ_CHECK(downloader.UseImage(other) == (other.size() == FIRMWARE_SIZE), "an image of %zu bytes was %s",
                   other.size(), other.size() == FIRMWARE_SIZE ? "turned away" : "taken");
        if (other.size() == FIRMWARE_SIZE)
            image = other;
    }

    FUZZ_CHECK(downloader.OpenDevice(), "the plugged dongle was not found");
    const size_t reportLen = variant == DongleVariant::Gamepad2217 ? REPORT_LEN_SHORT : REPORT_LEN_LONG;
    FUZZ_CHECK(observer.Connections().size() == 1, "%zu opens told for one", observer.Connections().size());
    const DeviceVariant& opened = *observer.Connections().back().variant;
    FUZZ_CHECK(opened.reportLen == reportLen, "report length %zu for the variant's %zu", opened.reportLen, reportLen);

    uint8_t version[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const bool ok = downloader.Download(readVersionOnly, version);
    const Run run{variant,
                  readVersionOnly,
                  real,
                  image,
                  dongle->Unplugged(),
                  ok,
                  downloader.FailedStep(),
                  dongle->WrittenReports()};
    CSequenceCheck(run, reportLen).Check();

    if (ok) {
        // The version shown is bytes 4-7 of a "Ver" reply the dongle sent, as read at the report's length.
        bool fromReply = false;
        for (const auto& sent : dongle->SentReports()) {
            std::vector<uint8_t> r(reportLen, 0);
            std::copy_n(sent.begin(), std::min(sent.size(), reportLen), r.begin());
            fromReply |= ReplyHas(r.data(), "Ver") && std::equal(version, version + 4, r.begin() + 4);
        }
        FUZZ_CHECK(fromReply, "version %02x%02x%02x%02x is in no Ver reply", version[0], version[1], version[2],
                   version[3]);
        if (variant == DongleVariant::Dongle05C1 && !readVersionOnly) {
            FUZZ_CHECK(!observer.Percents().empty() && observer.Percents().back() == 100,
                       "a passed run ends below 100%%");
            FUZZ_CHECK(downloader.VersionsRead().size() == 2, "%zu versions read", downloader.VersionsRead().size());
        }
    } else {
        FUZZ_CHECK(std::equal(version, version + 4, std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}.begin()) ||
                       downloader.FailedStep() != DownloadStep::GetVersion,
                   "a failed first version query changed the version");
    }
    FUZZ_CHECK(bus.BlockedReads() == 0, "a read still blocked");
    downloader.Close();
    FUZZ_CHECK(bus.OpenHandleCount() == 0, "%zu handles left open", bus.OpenHandleCount());
    return 0;
}
