#include "protocol/Downloader.h"

#include "device/UpgradeState.h"

CDownloader::CDownloader(IHidPlatform& platform, IClock& clock) : m_device(platform), m_clock(clock) {}

CDownloader::~CDownloader()
{
    m_device.Close();
}

void CDownloader::UseImage(std::span<const uint8_t> bytes)
{
    m_image = MakeFirmwareImage({bytes.begin(), bytes.end()}, "test image");
    m_image.placeholder = true;
}

bool CDownloader::OpenDevice()
{
    m_device.Close();
    m_device.ClearOpenFailure();
    for (uint32_t pass = 0; pass < OPEN_PASSES; ++pass) {
        m_clock.DelayMs(OPEN_PASS_DELAY_MS);
        for (const DeviceVariant& v : DEVICE_VARIANTS) {
            if (m_device.OpenMatching(v)) {
                g_nProductId = v.productId;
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
