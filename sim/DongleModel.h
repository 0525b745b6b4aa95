// SPDX-License-Identifier: MIT
// The dongle seen from its own side of the protocol: what it does with each
// output report it receives. Free of any transport, so the in-process bus and
// the uhid program share one behaviour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

enum class DongleVariant {
    Dongle05C1,   // 1D79:05C1, 65-byte reports, takes the whole upgrade
    Gamepad2217,  // 0738:2217, 32-byte reports, only takes Begin Download (id 0x03)
};

struct DongleIdentity {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;
    uint16_t usage;
    uint16_t inputLen;   // bytes, counting the report id
    uint16_t outputLen;  // bytes, counting the report id
};
DongleIdentity IdentityOf(DongleVariant variant);
size_t ReportLengthOf(DongleVariant variant);

// What the dongle recognises in byte 1 onward of an output report.
enum class DongleCommand {
    GetVersion,
    BeginDownload,
    StreamStart,
    Data,
    Complete,
    ReadBack,
    WrongDat,
    FileIsOK,
    Unknown,
};
const char* CommandName(DongleCommand command);

// How the dongle misbehaves when it answers one kind of command.
struct ReplyFault {
    uint32_t fromOccurrence = 0;  // applies to this occurrence of the command (0-based) and later ones
    uint32_t junkBefore = 0;      // junk input reports sent ahead of the reply
    bool wrong = false;           // the reply is sent, but with wrong letters (or checksums)
    bool silent = false;          // nothing is sent at all (junk included)
};

struct DongleFaultPlan {
    // Output reports (0-based, counting every write attempt) that the device refuses.
    std::set<uint32_t> failWrites;
    // Input reports (0-based, counting everything the dongle sends, junk included)
    // delivered as a failed read instead.
    std::set<uint32_t> failReads;
    // Per command: junk, wrong or missing replies.
    std::map<DongleCommand, ReplyFault> replies;
    // ReadBack: this many wrong replies, then the right one, to each command.
    uint32_t wrongReadBacks = 0;
    // A wrong read-back keeps the checksums right but has a non-zero byte in the
    // zero tail behind them (last payload byte) instead of a wrong checksum.
    bool wrongReadBackInTail = false;
    // The dongle leaves the bus when data report k (0-based) is written; that write fails.
    std::optional<uint32_t> unplugAtDataReport;
};

// One output report as the dongle received it.
struct ReceivedReport {
    uint64_t timeMs;
    std::vector<uint8_t> bytes;  // byte 0 report id, as written
    DongleCommand command;
    bool accepted;  // false: the write failed (fault, wrong length, unplug)
};

// What the dongle does in answer to one output report.
struct DongleResponse {
    bool accepted = true;
    // In order; nullopt is a read that fails instead of delivering a report.
    std::vector<std::optional<std::vector<uint8_t>>> inputs;
    bool unplug = false;  // the device leaves the bus (after refusing the write)
};

class CDongleModel {
public:
    static constexpr size_t SUM_ENTRIES = 112;
    static constexpr size_t FLASH_CAPACITY = SUM_ENTRIES * 4096;

    explicit CDongleModel(DongleVariant variant = DongleVariant::Dongle05C1,
                          std::array<uint8_t, 4> version = {0x09, 0x02, 0x01, 0x00}, DongleFaultPlan faults = {});

    // One output report exactly as the device receives it (byte 0 the report id).
    DongleResponse OnOutput(const uint8_t* report, size_t len, uint64_t timeMs);

    DongleVariant Variant() const { return m_variant; }
    void SetVersion(std::array<uint8_t, 4> version);
    // The version the dongle runs once it has taken a whole image (Complete): that image's release.
    void SetVersionAfterWrite(std::optional<std::array<uint8_t, 4>> version);
    void SetFaults(DongleFaultPlan faults);

    std::vector<ReceivedReport> Timeline() const;
    // Bytes of the data reports taken since the last stream start, fill included.
    std::vector<uint8_t> Flash() const;
    size_t DataReportCount() const;
    bool StreamStarted() const;
    bool CompleteReceived() const;
    uint32_t WrongDatCount() const;
    uint32_t FileIsOkCount() const;
    // The running checksums the dongle answers ReadBack with (entries in use).
    std::vector<uint32_t> FlashChecksums() const;

private:
    using Input = std::vector<uint8_t>;
    DongleCommand Classify(const uint8_t* report, size_t len) const;
    // Queues one reply, with the junk and faults that the plan asks for.
    void Reply(DongleCommand command, const Input& good, const Input& bad, DongleResponse& out);
    void Emit(Input report, DongleResponse& out);
    Input MakeReply(const char* letters, const uint8_t* extra = nullptr, size_t extraLen = 0) const;
    Input ReadBackReply(bool wrong) const;
    std::vector<uint32_t> FlashChecksumsLocked() const;

    mutable std::mutex m_mutex;
    const DongleVariant m_variant;
    std::array<uint8_t, 4> m_version;
    std::optional<std::array<uint8_t, 4>> m_versionAfterWrite;
    DongleFaultPlan m_faults;

    std::vector<ReceivedReport> m_timeline;
    std::map<DongleCommand, uint32_t> m_occurrences;
    uint32_t m_writes = 0;
    uint32_t m_inputsSent = 0;
    std::vector<uint8_t> m_flash;
    size_t m_dataReports = 0;
    bool m_streamStarted = false;
    bool m_complete = false;
    size_t m_readBackPos = 0;
    uint32_t m_wrongDat = 0;
    uint32_t m_fileIsOk = 0;
};
