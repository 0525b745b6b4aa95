// SPDX-License-Identifier: MIT
#include "protocol/Downloader.h"

#include <algorithm>
#include <cstring>

#include "device/Reports.h"
#include "protocol/Progress.h"
#include "protocol/Version.h"

namespace {

// The version query's reads wait for "Ver".
constexpr int VERSION_READ_ATTEMPTS = 4;
// The download sequence's fixed waits and counts.
constexpr uint32_t START_DELAY_MS = 2000;
constexpr uint32_t BEGIN_RETRY_DELAY_MS = 5;
constexpr uint32_t REPORT_PAUSE_MS = 3;
constexpr uint32_t COMMAND_PAUSE_MS = 3;    // before ReadBack, after 100%, before FileIsOK
constexpr int REPLY_READ_ATTEMPTS = 4;      // OK and SUCC
constexpr int READBACK_MISMATCH_LIMIT = 4;  // the fifth mismatch in a row ends the run

// True when the report at `offset` carries the last byte of a 4 KiB step:
// the dongle then needs time to program that flash page.
bool EndsStep(size_t offset)
{
    return (offset + CHUNK_LEN) / SUM_STEP_LEN > offset / SUM_STEP_LEN;
}

}  // namespace

// ---- Open and stop ------------------------------------------------------------

CDownloader::CDownloader(IHidPlatform& platform, IClock& clock, IDownloadObserver& observer)
    : m_device(platform), m_clock(clock), m_observer(observer)
{
}

// Commands other than Begin Download go out through the report buffer.
void CDownloader::BuildInReport(const Report& command)
{
    std::copy(command.begin(), command.end(), m_Report);
}

bool CDownloader::Fail(DownloadStep step, const char* why)
{
    m_result.step = step;
    m_result.cause = m_device.LastError();
    if (m_result.cause.Empty() && why)
        m_result.cause = {{}, 0, why};
    return false;
}

bool CDownloader::Finish(bool ok)
{
    m_result.ok = ok;
    m_observer.OnResult(m_result);
    return ok;
}

CDownloader::~CDownloader() = default;

bool CDownloader::Takes(const FirmwareImage& image)
{
    return image.bytes.size() == FIRMWARE_SIZE;
}

FirmwareImage UnvouchedImage(std::span<const uint8_t> bytes)
{
    FirmwareImage image = MakeFirmwareImage({bytes.begin(), bytes.end()}, "test image");
    image.placeholder = true;
    return image;
}

bool CDownloader::UseImage(FirmwareImage image)
{
    if (!Takes(image))
        return false;
    m_image = std::move(image);
    return true;
}

bool CDownloader::UseImage(std::span<const uint8_t> bytes)
{
    return UseImage(UnvouchedImage(bytes));
}

bool CDownloader::OpenDevice()
{
    m_device.Close();
    m_device.ClearOpenFailure();
    for (uint32_t pass = 0; pass < OPEN_PASSES; ++pass) {
        m_clock.DelayMs(OPEN_PASS_DELAY_MS);
        const HidInterfaceList list = m_device.Platform().ListInterfaces();
        for (const DeviceVariant& v : DEVICE_VARIANTS) {
            if (m_device.OpenMatching(v, list)) {
                m_observer.OnConnected(m_device.Describe());
                return true;
            }
        }
    }
    return false;
}

void CDownloader::Stop()
{
    m_device.Stop();
    m_clock.Interrupt();
}

// ---- Version query ------------------------------------------------------------

bool CDownloader::AwaitReply(std::string_view letters, int attempts)
{
    for (int i = 0; i < attempts; ++i)
        if (m_device.ReadReport(m_Report) && ReplyHas(m_Report, letters))
            return true;
    return false;
}

bool CDownloader::ReadVersion(uint8_t version[4])
{
    // Writes are repeated only when they fail: a written command that brings
    // no answer is not sent again.
    bool written = false;
    for (int i = 0; i < VERSION_WRITE_ATTEMPTS && !written; ++i)
        written = m_device.WriteReport(CMD_GET_VERSION.data());
    if (!written)
        return false;
    if (!AwaitReply("Ver", VERSION_READ_ATTEMPTS))
        return false;
    std::memcpy(version, m_Report + 4, 4);
    m_versionsRead.push_back(FormatVersionText(version));
    return true;
}

bool CDownloader::VersionQueryRefusedForItsId() const
{
    // The query writes again only while its writes fail, so a last failure
    // that is a refused write means no Get Version ever went out.
    const HidError& last = m_device.LastError();
    return last.call == "write" && last.kind == FailureKind::ReportIdRefused;
}

// ---- Download sequence --------------------------------------------------------

bool CDownloader::StreamImage(size_t& fillCount)
{
    m_observer.OnPercent(0);
    fillCount = 0;
    const size_t size = m_image.bytes.size();
    for (size_t offset = 0; offset < size; offset += CHUNK_LEN) {
        std::memset(m_Report, 0, sizeof m_Report);
        m_Report[1] = DATA_MARK;
        const size_t r = std::min(CHUNK_LEN, size - offset);
        std::memcpy(m_Report + 2, m_image.bytes.data() + offset, r);
        if (r < CHUNK_LEN) {
            std::memset(m_Report + 2 + r, FILL_BYTE, CHUNK_LEN - r);
            fillCount += CHUNK_LEN - r;
        }
        if (!m_device.WriteReport(m_Report))
            return false;
        const int percent = ComputePercent(offset, size);
        m_observer.OnPercent(percent);
        m_observer.OnPercentText(percent);
        m_clock.DelayMs(EndsStep(offset) ? STEP_PAUSE_MS : REPORT_PAUSE_MS);
    }
    return true;
}

bool CDownloader::VerifyReadBack(size_t fillCount)
{
    const std::span<const uint8_t> image = m_image.bytes;
    const ChecksumTable table = ComputeBlockChecksums(fillCount, image);
    const auto tableBytes = table.Bytes();
    const size_t tableLen = table.count * 4;
    // Only when less than the image's last 64-byte block is left are just the
    // remaining bytes compared; otherwise a reply is compared over all 64,
    // the zero entries behind those in use included.
    const size_t lastBlockLen = image.size() % SUM_BLOCK_LEN ? image.size() % SUM_BLOCK_LEN : SUM_BLOCK_LEN;

    int mismatches = 0;
    size_t position = 0;
    size_t remaining = tableLen;
    while (position < tableLen) {
        std::memset(m_Report, 0, sizeof m_Report);
        const bool read = m_device.ReadReport(m_Report);
        const size_t span = remaining < lastBlockLen ? remaining : READBACK_SPAN;
        if (read && std::memcmp(tableBytes.data() + position, m_Report + 1, span) == 0) {
            mismatches = 0;
            position += READBACK_SPAN;
            remaining = remaining > READBACK_SPAN ? remaining - READBACK_SPAN : 0;
            if (position >= tableLen)
                break;
            m_clock.DelayMs(COMMAND_PAUSE_MS);
            // Only tables of more than 16 entries get here. A command that did
            // not go out cannot be answered, so waiting for its reply would
            // block for good: the run fails instead.
            BuildInReport(CMD_READBACK);
            if (!m_device.WriteReport(m_Report))
                return false;
            continue;
        }
        if (++mismatches > READBACK_MISMATCH_LIMIT) {
            BuildInReport(CMD_WRONGDAT);
            m_device.WriteReport(m_Report);  // the run fails whether or not the dongle took it
            return false;
        }
    }
    return true;
}

bool CDownloader::MayStreamImage()
{
    return RealDongleRefusal(m_image).empty() || m_device.IsSimulated();
}

bool CDownloader::Download(bool readVersionOnly, uint8_t version[4])
{
    m_result = {};
    m_versionsRead.clear();
    m_alreadyCurrent = false;
    // Cleared on every way out: only a run that is writing counts as one.
    struct WritingScope {
        std::atomic<bool>& flag;
        ~WritingScope() { flag = false; }
    } writing{m_bWriting};
    return Finish(RunSequence(readVersionOnly, version));
}

bool CDownloader::RunSequence(bool readVersionOnly, uint8_t version[4])
{
    m_clock.DelayMs(START_DELAY_MS);

    const DeviceVariant& variant = m_device.Variant();
    m_cmdBeginDownload[0] = variant.beginDownloadReportId;
    // The gamepad gets the version query and Begin Download, nothing more.
    const bool gamepad = &variant == &VARIANT_2217;
    if (gamepad)
        m_observer.OnStatus(STATUS_BUSY, TEXT_DOWNLOADING);

    if (ReadVersion(version)) {
        if (readVersionOnly)
            return true;
        m_observer.OnVersion(VersionWhen::Before, FormatVersionText(version));
    } else if (gamepad && !readVersionOnly && VersionQueryRefusedForItsId()) {
        // A gamepad that numbers its output reports never gets Get Version's
        // id 0 on Windows; Begin Download, its only job, carries its own 3.
        m_result.versionNotAsked = true;
        m_result.cause = m_device.LastError();
        m_result.cause.call = "Get Version write";
    } else {
        return Fail(DownloadStep::GetVersion, "no \"Ver\" reply");
    }

    // Reading was harmless; from here on the dongle's flash is at stake.
    if (!MayStreamImage())
        return Fail(DownloadStep::ImageRefused, m_image.placeholder
                                                    ? "the placeholder image goes only to a simulated dongle"
                                                    : "an unverified image goes only to a simulated dongle");
    // The gamepad's version is not the dongle firmware's: it only gets Begin Download, and its dongle is asked.
    if (m_versionPolicy && !gamepad) {
        switch (m_versionPolicy(FormatVersionText(version))) {
        case VersionDecision::Write: break;
        case VersionDecision::AlreadyCurrent: m_alreadyCurrent = true; return true;
        case VersionDecision::RefuseOlder:
            return Fail(DownloadStep::VersionCheck, "the dongle runs newer firmware than the image");
        }
    }
    m_bWriting = true;
    m_observer.OnStage(RunStage::Downloading);

    if (gamepad) {
        // The gamepad never answers Begin Download; a refused write gets one repeat.
        if (m_device.WriteReport(m_cmdBeginDownload.data()))
            return true;
        m_clock.DelayMs(BEGIN_RETRY_DELAY_MS);
        return m_device.WriteReport(m_cmdBeginDownload.data()) || Fail(DownloadStep::BeginDownload);
    }

    if (!m_device.WriteReport(m_cmdBeginDownload.data()))
        return Fail(DownloadStep::BeginDownload);
    if (!AwaitReply("OK", REPLY_READ_ATTEMPTS))
        return Fail(DownloadStep::BeginReply, "no \"OK\" reply");

    std::memset(m_Report, 0, sizeof m_Report);
    BuildInReport(CMD_STREAM_START);
    if (!m_device.WriteReport(m_Report))
        return Fail(DownloadStep::StreamStart);

    size_t fillCount = 0;
    if (!StreamImage(fillCount))
        return Fail(DownloadStep::Data);

    BuildInReport(CMD_COMPLETE);
    if (!m_device.WriteReport(m_Report))
        return Fail(DownloadStep::Complete);
    std::memset(m_Report, 0, sizeof m_Report);
    if (!AwaitReply("SUCC", REPLY_READ_ATTEMPTS))
        return Fail(DownloadStep::CompleteReply, "no \"SUCC\" reply");

    m_observer.OnStatus(std::nullopt, TEXT_CHECKING);
    m_observer.OnStage(RunStage::Checking);
    m_clock.DelayMs(COMMAND_PAUSE_MS);
    BuildInReport(CMD_READBACK);
    if (!m_device.WriteReport(m_Report))
        return Fail(DownloadStep::ReadBack);
    if (!VerifyReadBack(fillCount))
        return Fail(DownloadStep::Verify, "the dongle's checksums differ from the image's");

    // The dongle holds the image: the text shows 100 while the value waits
    // for the final confirmation.
    m_observer.OnPercentText(100);
    m_clock.DelayMs(COMMAND_PAUSE_MS);

    if (!ReadVersion(version))
        return Fail(DownloadStep::FinalVersion, "no \"Ver\" reply");
    m_observer.OnVersion(VersionWhen::After, FormatVersionText(version));
    m_clock.DelayMs(COMMAND_PAUSE_MS);

    BuildInReport(CMD_FILEISOK);
    if (!m_device.WriteReport(m_Report))
        return Fail(DownloadStep::FileIsOK);
    m_observer.OnPercent(100);
    return true;
}
