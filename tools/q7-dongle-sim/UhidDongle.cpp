// SPDX-License-Identifier: MIT
#include "tools/q7-dongle-sim/UhidDongle.h"

#include <linux/input.h>
#include <linux/uhid.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool WriteEvent(int fd, const uhid_event& ev)
{
    for (;;) {
        const ssize_t n = write(fd, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace

// uhid hands an output report over as the program wrote it to hidraw: byte 0
// is the report id even though these descriptors number no reports. usbhid on
// a real dongle drops a 0 id before the wire and sends any other first byte as
// data. The dongle must be shown exactly what it would receive, so:
//  - the wire transfer is the written bytes minus a leading 0;
//  - a transfer of the declared report length is an unnumbered report, which
//    the model takes with id 0 in front (its layout is the one the tool writes);
//  - any other transfer reaches the firmware as it is, with its first byte
//    where the model reads the id (the gamepad's Begin Download with 3), and
//    the model refuses whatever no real dongle would take, by its length.
WireReport WireFromHidraw(const uint8_t* data, size_t size, size_t outputPayloadLen)
{
    WireReport r;
    if (size > 0 && data[0] == 0x00)
        r.wire.assign(data + 1, data + size);
    else
        r.wire.assign(data, data + size);
    if (r.wire.size() == outputPayloadLen) {
        r.model.reserve(outputPayloadLen + 1);
        r.model.push_back(0x00);
        r.model.insert(r.model.end(), r.wire.begin(), r.wire.end());
    } else {
        r.model = r.wire;
    }
    return r;
}

uint64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

CTranscript::CTranscript(const char* path)
{
    if (path)
        m_file.reset(std::fopen(path, "w"));
}

void CTranscript::Line(const char* fmt, ...)
{
    if (!m_file)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(m_file.get(), fmt, ap);
    va_end(ap);
    std::fputc('\n', m_file.get());
    // A test reads it while we run, and an unplug may end us with a signal.
    std::fflush(m_file.get());
}

std::string CTranscript::Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s.empty() ? "-" : s;
}

CUhidDongle::CUhidDongle(DongleVariant variant, std::array<uint8_t, 4> version, DongleFaultPlan faults, unsigned plug,
                         CTranscript* transcript)
    : m_variant(variant), m_model(variant, version, std::move(faults)), m_plug(plug), m_transcript(transcript)
{
}

CUhidDongle::~CUhidDongle()
{
    Destroy();
}

bool CUhidDongle::Create()
{
    m_fd.Reset(open("/dev/uhid", O_RDWR | O_CLOEXEC));
    if (!m_fd)
        return false;

    DongleIdentity id = IdentityOf(m_variant);
    if (m_ids) {
        id.vendorId = m_ids->first;
        id.productId = m_ids->second;
    }
    const std::vector<uint8_t>& descriptor = ReportDescriptorOf(m_variant);
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
                  m_variant == DongleVariant::Gamepad2217 ? "q7-dongle-sim gamepad 0738:2217"
                                                          : "q7-dongle-sim dongle 1D79:05C1");
    if (m_phys)
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "%s", m_phys->c_str());
    else
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "q7-dongle-sim/%u", m_plug);
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s-%u", m_serialPrefix.c_str(),
                  m_plug);
    ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = id.vendorId;
    ev.u.create2.product = id.productId;
    ev.u.create2.version = 0x0209;
    ev.u.create2.country = 0;
    std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
    if (!WriteEvent(m_fd.Get(), ev)) {
        const int saved = errno;
        m_fd.Reset();
        errno = saved;
        return false;
    }
    m_t0 = MonotonicUs();
    if (m_transcript)
        m_transcript->Line("P %llu %u plug %04X:%04X", static_cast<unsigned long long>(m_t0), m_plug, id.vendorId,
                           id.productId);
    return true;
}

void CUhidDongle::Destroy()
{
    if (!m_fd)
        return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    WriteEvent(m_fd.Get(), ev);
    // Closing the fd would destroy it too; the explicit event says what we mean.
    m_fd.Reset();
    if (m_transcript)
        m_transcript->Line("U %llu %u unplug", static_cast<unsigned long long>(MonotonicUs()), m_plug);
}

void CUhidDongle::SendInput(const std::vector<uint8_t>& report)
{
    // The model answers in the tool's layout, byte 0 the report id. These
    // devices number no reports, so only the payload goes to the kernel, as
    // the USB dongle sends it; hidraw's read() then returns it without an id.
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    const size_t payload = report.empty() ? 0 : report.size() - 1;
    ev.u.input2.size = static_cast<uint16_t>(payload);
    if (payload)
        std::memcpy(ev.u.input2.data, report.data() + 1, payload);
    const bool ok = WriteEvent(m_fd.Get(), ev);
    if (m_transcript)
        m_transcript->Line("S %llu %u %s %s", static_cast<unsigned long long>(MonotonicUs()), m_plug,
                           ok ? "sent" : "error", CTranscript::Hex(report).c_str());
}

void CUhidDongle::ReplyToRequest(uint32_t type, uint32_t id, uint16_t err)
{
    // Answered at once: the kernel holds the caller until the answer comes,
    // for up to 5 s. The dongle has no feature reports.
    uhid_event ev{};
    if (type == UHID_GET_REPORT) {
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = id;
        ev.u.get_report_reply.err = err;
    } else {
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = id;
        ev.u.set_report_reply.err = err;
    }
    WriteEvent(m_fd.Get(), ev);
}

bool CUhidDongle::HandleOutput(const uint8_t* data, size_t size)
{
    const uint64_t now = MonotonicUs();
    const size_t payloadLen = ReportLengthOf(m_variant) - 1;
    const WireReport r = WireFromHidraw(data, size, payloadLen);
    const DongleResponse resp = m_model.OnOutput(r.model.data(), r.model.size(), (now - m_t0) / 1000);
    const auto timeline = m_model.Timeline();
    const char* name = timeline.empty() ? "?" : CommandName(timeline.back().command);
    // Columns: R time_us plug index wire_len accepted command report(model layout)
    if (m_transcript)
        m_transcript->Line("R %llu %u %ld %zu %d %s %s", static_cast<unsigned long long>(now), m_plug, m_outputs,
                           r.wire.size(), resp.accepted ? 1 : 0, name, CTranscript::Hex(r.model).c_str());
    ++m_outputs;
    // On the interrupt path uhid has already told the writer its report went
    // out, so a refusal can only show as the missing reply, as with a dongle
    // that drops it.
    for (const auto& input : resp.inputs) {
        if (input)
            SendInput(*input);
        else if (m_transcript)
            // A failed read has no uhid counterpart: the reply is withheld.
            m_transcript->Line("S %llu %u withheld -", static_cast<unsigned long long>(MonotonicUs()), m_plug);
    }
    if (resp.unplug)
        Destroy();
    if (m_stallAfterData && !m_stalled && Present() && m_model.DataReportCount() == *m_stallAfterData + 1) {
        m_stalled = true;
        // Columns: T time_us plug stall|set-report-output
        if (m_transcript)
            m_transcript->Line("T %llu %u stall", static_cast<unsigned long long>(MonotonicUs()), m_plug);
    }
    return resp.accepted;
}

long CUhidDongle::HandleEvent()
{
    uhid_event ev{};
    const ssize_t n = read(m_fd.Get(), &ev, sizeof ev);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? m_outputs : -1;
    if (n == 0)
        return -1;

    switch (ev.type) {
    case UHID_OUTPUT: HandleOutput(ev.u.output.data, std::min<size_t>(ev.u.output.size, UHID_DATA_MAX)); break;
    // Requests are logged too: a tool that must leave a dongle alone writes nothing, feature reports included.
    // Columns: Q time_us plug get|set report_number data(set only)
    case UHID_GET_REPORT:
        if (m_transcript)
            m_transcript->Line("Q %llu %u get %u -", static_cast<unsigned long long>(MonotonicUs()), m_plug,
                               static_cast<unsigned>(ev.u.get_report.rnum));
        ReplyToRequest(UHID_GET_REPORT, ev.u.get_report.id, EIO);
        break;
    case UHID_SET_REPORT: {
        const size_t size = std::min<size_t>(ev.u.set_report.size, UHID_DATA_MAX);
        if (ev.u.set_report.rtype == UHID_OUTPUT_REPORT) {
            // The kernel sends an output report over the control pipe when told
            // to (usbhid's quirk NO_OUTPUT_REPORTS_ON_INTR_EP): the firmware
            // takes it as any output report, and the writer waits for this answer.
            if (!m_setReportOutputs && m_transcript)
                m_transcript->Line("T %llu %u set-report-output", static_cast<unsigned long long>(MonotonicUs()),
                                   m_plug);
            m_setReportOutputs = true;
            const bool accepted = HandleOutput(ev.u.set_report.data, size);
            if (Present())
                ReplyToRequest(UHID_SET_REPORT, ev.u.set_report.id, accepted ? 0 : EIO);
            break;
        }
        if (m_transcript)
            m_transcript->Line("Q %llu %u set %u %s", static_cast<unsigned long long>(MonotonicUs()), m_plug,
                               static_cast<unsigned>(ev.u.set_report.rnum),
                               CTranscript::Hex({ev.u.set_report.data, ev.u.set_report.data + size}).c_str());
        ReplyToRequest(UHID_SET_REPORT, ev.u.set_report.id, EIO);
        break;
    }
    case UHID_OPEN:
    case UHID_CLOSE:
        if (m_transcript)
            m_transcript->Line("E %llu %u %s", static_cast<unsigned long long>(MonotonicUs()), m_plug,
                               ev.type == UHID_OPEN ? "open" : "close");
        break;
    default: break;
    }
    return m_outputs;
}
