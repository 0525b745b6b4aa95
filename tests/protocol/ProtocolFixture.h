// SPDX-License-Identifier: MIT
// A virtual bus, a virtual clock, a virtual dongle and two recording labels.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/Label.h"
#include "device/UpgradeState.h"
#include "protocol/Downloader.h"
#include "sim/VirtualDongle.h"

// Keeps every text it was given, and what the dongle had received by then.
class CRecordingLabel : public ILabel {
public:
    struct Entry {
        std::string text;
        size_t reportsReceived;
    };

    void SetText(const std::string& text) override
    {
        const size_t received = m_dongle ? m_dongle->Model().Timeline().size() : 0;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back({text, received});
            hook = m_onText;
        }
        if (hook)
            hook(text);
    }
    std::vector<std::string> Texts() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> texts;
        for (auto& e : m_entries)
            texts.push_back(e.text);
        return texts;
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    void Watch(std::shared_ptr<CVirtualDongle> dongle) { m_dongle = std::move(dongle); }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        m_onText = nullptr;
    }
    void OnText(std::function<void(const std::string&)> hook)
    {
        std::lock_guard lock(m_mutex);
        m_onText = std::move(hook);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::shared_ptr<CVirtualDongle> m_dongle;
    std::function<void(const std::string&)> m_onText;
};

// Positions in the dongle's timeline of a full run on the 05C1 dongle.
inline constexpr size_t AT_GET_VERSION = 0;
inline constexpr size_t AT_BEGIN = 1;
inline constexpr size_t AT_STREAM_START = 2;
inline constexpr size_t AT_FIRST_DATA = 3;
inline constexpr size_t DATA_REPORTS = 803;
inline constexpr size_t AT_COMPLETE = AT_FIRST_DATA + DATA_REPORTS;  // 806
inline constexpr size_t AT_READBACK = AT_COMPLETE + 1;
inline constexpr size_t AT_SECOND_GET_VERSION = AT_READBACK + 1;
inline constexpr size_t AT_FILEISOK = AT_SECOND_GET_VERSION + 1;
inline constexpr size_t FULL_RUN_REPORTS = AT_FILEISOK + 1;  // 810

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetUpgradeState();
        g_hStatusText = &m_statusLabel;
        g_hDeviceVersion = &m_versionLabel;
    }
    void TearDown() override { ResetUpgradeState(); }

    // Between the cases of a table: a fresh state, no dongle, empty labels.
    void Fresh()
    {
        m_downloader.m_device.Close();
        m_bus.UnplugAll();
        m_statusLabel.Clear();
        m_versionLabel.Clear();
        m_clock.SetOnDelay(nullptr);
        SetUp();
    }

    // Plugs a dongle that stamps its timeline with virtual time and opens it.
    void PlugAndOpen(DongleVariant variant = DongleVariant::Dongle05C1, DongleFaultPlan faults = {})
    {
        m_dongle = PlugDongle(m_bus, variant, std::move(faults), [this] { return m_clock.NowMs(); });
        m_statusLabel.Watch(m_dongle);
        m_versionLabel.Watch(m_dongle);
        ASSERT_TRUE(m_downloader.OpenDevice()) << "the fixture's dongle was not found";
        m_clock.ClearWaits();
        m_startMs = m_clock.NowMs();
    }

    bool Run(bool readVersionOnly = false) { return m_downloader.Download(readVersionOnly, m_version.data()); }

    std::vector<ReceivedReport> Timeline() const { return m_dongle->Model().Timeline(); }

    std::vector<uint32_t> WaitsMs() const
    {
        std::vector<uint32_t> ms;
        for (auto& w : m_clock.Waits())
            ms.push_back(w.ms);
        return ms;
    }

    CVirtualHidBus m_bus;
    CVirtualClock m_clock;
    CDownloader m_downloader{m_bus, m_clock};
    CRecordingLabel m_statusLabel;
    CRecordingLabel m_versionLabel;
    std::shared_ptr<CVirtualDongle> m_dongle;
    std::array<uint8_t, 4> m_version{0xEE, 0xEE, 0xEE, 0xEE};
    uint64_t m_startMs = 0;
};
