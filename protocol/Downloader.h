// The device link and upgrade object: opens the dongle and runs one upgrade.
#pragma once

#include <cstdint>

#include "device/Clock.h"
#include "device/HidDevice.h"

inline constexpr uint32_t OPEN_PASSES = 21;
inline constexpr uint32_t OPEN_PASS_DELAY_MS = 5;

class CDownloader {
public:
    CDownloader(IHidPlatform& platform, IClock& clock);
    virtual ~CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    // Closes a device still open, then up to 21 passes over both variants, 5 ms apart.
    bool OpenDevice();
    // Get Version: up to three writes, then up to four reads for the "Ver" reply.
    bool ReadVersion(uint8_t version[4]);
    // One upgrade run (or only the version query) against the opened dongle.
    bool Download(bool readVersionOnly, uint8_t version[4]);

    // Shutdown from another thread: wakes a blocked read or wait and makes the
    // rest of the run fail at once.
    void Stop();

    CHidDevice m_device;

private:
    IClock& m_clock;
};
