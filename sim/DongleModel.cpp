// SPDX-License-Identifier: MIT
#include "sim/DongleModel.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Second byte of a report: 0xCD marks a command, 0xDA a data report whose 63 image bytes start at
// offset 2.
constexpr uint8_t kCmdMark = 0xCD;
constexpr uint8_t kDataMark = 0xDA;
constexpr size_t kDataBytes = 63;
// FlashChecksumsLocked records its running total each time the bytes summed reach a multiple of
// this.
constexpr size_t kSumBoundary = 4096;
// The only report id the gamepad takes Begin Download on; every other recognised command uses id
// 0.
constexpr uint8_t kBeginDownloadId2217 = 0x03;

struct NamedCommand {
    std::string_view name;
    DongleCommand command;
};
// Classify tries these in order, and only after the data mark and the 01 FF stream-start pair have
// been ruled out.
constexpr NamedCommand kNamedCommands[] = {
    {"Get Version", DongleCommand::GetVersion}, {"Begin Download", DongleCommand::BeginDownload},
    {"Complete", DongleCommand::Complete},      {"ReadBack", DongleCommand::ReadBack},
    {"WrongDat", DongleCommand::WrongDat},      {"FileIsOK", DongleCommand::FileIsOK},
};

// The name must be followed by a zero byte (or the report's end): the
// firmware matches whole names, so "CompleteX" is not Complete.
bool HasName(const uint8_t* report, size_t len, std::string_view name)
{
    // A name sits at byte 2, after the report id and the command mark; a report too short to hold
    // it cannot match.
    if (2 + name.size() > len)
        return false;
    if (std::memcmp(report + 2, name.data(), name.size()) != 0)
        return false;
    return 2 + name.size() == len || report[2 + name.size()] == 0;
}

}  // namespace

DongleIdentity IdentityOf(DongleVariant variant)
{
    if (variant == DongleVariant::Gamepad2217)
        return {0x0738, 0x2217, 0x0001, 0x0005, 32, 32};
    return {0x1D79, 0x05C1, 0x000C, 0x0001, 65, 65};
}

size_t ReportLengthOf(DongleVariant variant)
{
    return variant == DongleVariant::Gamepad2217 ? 32 : 65;
}

const char* CommandName(DongleCommand command)
{
    switch (command) {
    case DongleCommand::GetVersion: return "Get Version";
    case DongleCommand::BeginDownload: return "Begin Download";
    case DongleCommand::StreamStart: return "Stream Start";
    case DongleCommand::Data: return "Data";
    case DongleCommand::Complete: return "Complete";
    case DongleCommand::ReadBack: return "ReadBack";
    case DongleCommand::WrongDat: return "WrongDat";
    case DongleCommand::FileIsOK: return "FileIsOK";
    case DongleCommand::Unknown: break;
    }
    return "Unknown";
}

CDongleModel::CDongleModel(DongleVariant variant, std::array<uint8_t, 4> version, DongleFaultPlan faults)
    : m_variant(variant), m_version(version), m_faults(std::move(faults))
{
}

void CDongleModel::SetVersion(std::array<uint8_t, 4> version)
{
    std::lock_guard lock(m_mutex);
    m_version = version;
}

// A version set here replaces m_version when an accepted Complete follows a stream start; nullopt
// leaves the version as it is.
void CDongleModel::SetVersionAfterWrite(std::optional<std::array<uint8_t, 4>> version)
{
    std::lock_guard lock(m_mutex);
    m_versionAfterWrite = version;
}

void CDongleModel::SetFaults(DongleFaultPlan faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = std::move(faults);
}

DongleCommand CDongleModel::Classify(const uint8_t* report, size_t len) const
{
    // Under four bytes there is no room for the id, the mark and the stream-start pair, so the
    // report is Unknown.
    if (len < 4)
        return DongleCommand::Unknown;
    const uint8_t id = report[0];
    if (m_variant == DongleVariant::Gamepad2217) {
        // The gamepad takes Begin Download on its own output report 3, and
        // answers nothing but Get Version on report 0.
        if (id == kBeginDownloadId2217 && report[1] == kCmdMark && HasName(report, len, "Begin Download"))
            return DongleCommand::BeginDownload;
        if (id == 0x00 && report[1] == kCmdMark && HasName(report, len, "Get Version"))
            return DongleCommand::GetVersion;
        return DongleCommand::Unknown;
    }
    if (id != 0x00)
        return DongleCommand::Unknown;
    // Data is known by its mark alone, with no name check; the gamepad branch above never yields
    // Data.
    if (report[1] == kDataMark)
        return DongleCommand::Data;
    if (report[1] != kCmdMark)
        return DongleCommand::Unknown;
    if (report[2] == 0x01 && report[3] == 0xFF)
        return DongleCommand::StreamStart;
    for (const auto& c : kNamedCommands)
        if (HasName(report, len, c.name))
            return c.command;
    return DongleCommand::Unknown;
}

// Byte 0 stays 0 as the report id, the letters follow from byte 1, then the extra bytes; whatever
// would pass the variant's report length is dropped. For Get Version, "Ver" fills bytes 1..3 and
// the version bytes 4..7.
CDongleModel::Input CDongleModel::MakeReply(const char* letters, const uint8_t* extra, size_t extraLen) const
{
    Input r(ReportLengthOf(m_variant), 0);
    size_t at = 1;
    for (const char* p = letters; *p && at < r.size(); ++p)
        r[at++] = static_cast<uint8_t>(*p);
    for (size_t i = 0; i < extraLen && at < r.size(); ++i)
        r[at++] = extra[i];
    return r;
}

std::vector<uint32_t> CDongleModel::FlashChecksumsLocked() const
{
    // Sum the flash as it was written, fill bytes included, in little-endian
    // words; a word that runs past the end reads erased flash (0xFF). A
    // running total is kept at every 4 KiB and at the end of the data.
    std::vector<uint32_t> sums;
    uint32_t sum = 0;
    const size_t n = m_flash.size();
    // With 8194 flash bytes, totals are pushed after bytes 4096 and 8192 and at the last word,
    // whose two missing bytes read 0xFF.
    for (size_t at = 0; at < n; at += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b) {
            const uint8_t byte = at + b < n ? m_flash[at + b] : 0xFF;
            word |= uint32_t{byte} << (8 * b);
        }
        sum += word;
        const size_t end = at + 4;
        if (end % kSumBoundary == 0 || end >= n)
            sums.push_back(sum);
    }
    // Totals past SUM_ENTRIES are dropped so the list fits the table ReadBackReply fills.
    if (sums.size() > SUM_ENTRIES)
        sums.resize(SUM_ENTRIES);
    return sums;
}

std::vector<uint32_t> CDongleModel::FlashChecksums() const
{
    std::lock_guard lock(m_mutex);
    return FlashChecksumsLocked();
}

CDongleModel::Input CDongleModel::ReadBackReply(bool wrong) const
{
    // The table as the dongle keeps it: 112 entries, zero behind those in use.
    std::array<uint8_t, SUM_ENTRIES * 4> table{};
    const auto sums = FlashChecksumsLocked();
    for (size_t i = 0; i < sums.size(); ++i)
        for (size_t b = 0; b < 4; ++b)
            table[4 * i + b] = static_cast<uint8_t>(sums[i] >> (8 * b));

    Input r(ReportLengthOf(m_variant), 0);
    // A 65-byte report carries 64 table bytes, the step OnOutput advances by, so the 448-byte
    // table takes seven ReadBacks; bytes past the table end stay zero.
    for (size_t i = 1; i < r.size() && m_readBackPos + i - 1 < table.size(); ++i)
        r[i] = table[m_readBackPos + i - 1];
    // A wrong reply flips the low bit of the first table byte or, by the fault plan, of the last
    // report byte.
    if (wrong) {
        if (m_faults.wrongReadBackInTail)
            r.back() ^= 0x01;
        else
            r[1] ^= 0x01;
    }
    return r;
}

// Junk and extra wrong ReadBacks use up failReads indices too; a failed read is queued as nullopt
// in the report's place.
void CDongleModel::Emit(Input report, DongleResponse& out)
{
    const uint32_t index = m_inputsSent++;
    if (m_faults.failReads.count(index))
        out.inputs.push_back(std::nullopt);
    else
        out.inputs.push_back(std::move(report));
}

// OnOutput has already counted this command, so occurrence is zero-based: a fault with
// fromOccurrence 1 spares the first accepted Complete and hits every later one.
void CDongleModel::Reply(DongleCommand command, const Input& good, const Input& bad, DongleResponse& out)
{
    const uint32_t occurrence = m_occurrences[command] - 1;
    ReplyFault fault;
    if (auto it = m_faults.replies.find(command);
        it != m_faults.replies.end() && occurrence >= it->second.fromOccurrence)
        fault = it->second;
    if (fault.silent)
        return;
    for (uint32_t i = 0; i < fault.junkBefore; ++i) {
        // Junk has id 0, "JUNK" at bytes 1..4 and 0xA5 everywhere else.
        Input junk(ReportLengthOf(m_variant), 0xA5);
        junk[0] = 0x00;
        std::memcpy(junk.data() + 1, "JUNK", 4);
        Emit(std::move(junk), out);
    }
    Emit(fault.wrong ? bad : good, out);
}

// Every write is logged, and its index is taken before any check, so failWrites indices count all
// writes; only accepted reports change state or get replies.
DongleResponse CDongleModel::OnOutput(const uint8_t* report, size_t len, uint64_t timeMs)
{
    std::lock_guard lock(m_mutex);
    DongleResponse out;
    const uint32_t writeIndex = m_writes++;
    const DongleCommand command = Classify(report, len);
    ReceivedReport rec{timeMs, Input(report, report + len), command, true};

    // A report of another length never reaches the firmware.
    if (len != ReportLengthOf(m_variant) || m_faults.failWrites.count(writeIndex))
        rec.accepted = false;
    // Refuses the data report whose zero-based index among those accepted since the last stream
    // start equals unplugAtDataReport: with 0, the first is refused, nothing is stored and
    // out.unplug is set.
    if (rec.accepted && command == DongleCommand::Data && m_faults.unplugAtDataReport &&
        m_dataReports == *m_faults.unplugAtDataReport) {
        rec.accepted = false;
        out.unplug = true;
    }
    out.accepted = rec.accepted;
    m_timeline.push_back(std::move(rec));
    if (!out.accepted)
        return out;

    // Counted only once accepted, so Reply and the ReadBack step see how many of this command got
    // through.
    ++m_occurrences[command];
    switch (command) {
    case DongleCommand::GetVersion:
        Reply(command, MakeReply("Ver", m_version.data(), 4), MakeReply("ver", m_version.data(), 4), out);
        break;
    case DongleCommand::BeginDownload:
        // The gamepad starts its own download and never answers.
        if (m_variant == DongleVariant::Dongle05C1)
            Reply(command, MakeReply("OK"), MakeReply("NG"), out);
        break;
    case DongleCommand::StreamStart:
        m_flash.clear();
        m_dataReports = 0;
        m_streamStarted = true;
        m_complete = false;
        m_readBackPos = 0;
        break;
    case DongleCommand::Data:
        ++m_dataReports;
        // A data report that would pass FLASH_CAPACITY is still counted but its bytes are dropped,
        // so DataReportCount can exceed what Flash holds.
        if (m_flash.size() + kDataBytes <= FLASH_CAPACITY)
            m_flash.insert(m_flash.end(), report + 2, report + 2 + kDataBytes);
        break;
    case DongleCommand::Complete:
        m_complete = true;
        // The new version takes effect only on Complete, and only after a stream start.
        if (m_versionAfterWrite && m_streamStarted)
            m_version = *m_versionAfterWrite;
        m_readBackPos = 0;
        Reply(command, MakeReply("SUCC"), MakeReply("FAIL"), out);
        break;
    case DongleCommand::ReadBack: {
        // Each ReadBack after the first moves on to the next 64 table bytes.
        if (m_occurrences[command] > 1)
            m_readBackPos = std::min<size_t>(m_readBackPos + 64, SUM_ENTRIES * 4);
        // Extra wrong replies come first: with wrongReadBacks 2, two bad tables precede the good
        // or faulted reply.
        for (uint32_t i = 0; i < m_faults.wrongReadBacks; ++i)
            Emit(ReadBackReply(true), out);
        Reply(command, ReadBackReply(false), ReadBackReply(true), out);
        break;
    }
    case DongleCommand::WrongDat: ++m_wrongDat; break;
    case DongleCommand::FileIsOK: ++m_fileIsOk; break;
    case DongleCommand::Unknown: break;
    }
    return out;
}

// Each getter locks and returns a copy, so it can be called from another thread while OnOutput
// runs.
std::vector<ReceivedReport> CDongleModel::Timeline() const
{
    std::lock_guard lock(m_mutex);
    return m_timeline;
}

std::vector<uint8_t> CDongleModel::Flash() const
{
    std::lock_guard lock(m_mutex);
    return m_flash;
}

size_t CDongleModel::DataReportCount() const
{
    std::lock_guard lock(m_mutex);
    return m_dataReports;
}

bool CDongleModel::StreamStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_streamStarted;
}

bool CDongleModel::CompleteReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_complete;
}

uint32_t CDongleModel::WrongDatCount() const
{
    std::lock_guard lock(m_mutex);
    return m_wrongDat;
}

uint32_t CDongleModel::FileIsOkCount() const
{
    std::lock_guard lock(m_mutex);
    return m_fileIsOk;
}
