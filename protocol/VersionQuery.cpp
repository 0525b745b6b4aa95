/*
 * Asks the device for its firmware version through CDownloader. ReadVersion writes
 * CMD_GET_VERSION, repeating only failed writes, then AwaitReply reads reports until one holding
 * "Ver" arrives or the attempts run out. The four version bytes are taken from g_Report, the
 * buffer the reply was checked in, and their text form is appended to m_versionsRead.
 */
#include <cstdio>
#include <cstring>

#include "device/Reports.h"
#include "device/UpgradeState.h"
#include "protocol/Downloader.h"
#include "protocol/Version.h"

std::string FormatVersionText(const uint8_t version[4])
{
    const unsigned high = version[2] | version[3] << 8;
    const unsigned low = version[0] | version[1] << 8;
    char text[16];
    std::snprintf(text, sizeof text, "%04x.%04x", high, low);
    return text;
}

bool CDownloader::AwaitReply(std::string_view letters, int attempts)
{
    for (int i = 0; i < attempts; ++i)
        if (m_device.ReadReport() && ReplyHas(g_Report, letters))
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
    // The version follows the letters: in the model's reply "Ver" fills bytes 1..3 and the version
    // starts at byte 4.
    std::memcpy(version, g_Report + 4, 4);
    m_versionsRead.push_back(FormatVersionText(version));
    return true;
}
