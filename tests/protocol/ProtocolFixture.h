// SPDX-License-Identifier: MIT
// A virtual bus, a virtual clock, a virtual dongle, and an observer that keeps
// what a window would show: status code and text, percentage, version.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RecordingObserver.h"
#include "protocol/Downloader.h"
#include "sim/VirtualDongle.h"

// Keeps every text it was given, and what the dongle had received by then.
class CRecordingLabel {
public:
    struct Entry {
        std::string text;
        size_t reportsReceived;
    };

    void SetText(const std::string& text)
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

// Keeps what the window's state would hold: the status code, the bar's value
// and the percentage text, and the texts of the status and version labels.
class CDisplayObserver : public CRecordingObserver {
public:
    void OnStatus(std::optional<int32_t> code, StatusTextId text) override
    {
        CRecordingObserver::OnStatus(code, text);
        if (code)
            status = *code;
        statusLabel.SetText(g_StatusTexts[text]);
    }
    void OnPercent(int value) override
    {
        CRecordingObserver::OnPercent(value);
        percent = value;
    }
    void OnPercentText(int value) override
    {
        CRecordingObserver::OnPercentText(value);
        SetPercentText(PercentText(value));
    }
    void OnVersion(VersionWhen when, const std::string& text) override
    {
        CRecordingObserver::OnVersion(when, text);
        versionLabel.SetText(text);
    }

    std::string PercentTextShown() const
    {
        std::lock_guard lock(m_textMutex);
        return m_percentText;
    }
    void SetPercentText(std::string text)
    {
        std::lock_guard lock(m_textMutex);
        m_percentText = std::move(text);
    }

    std::atomic<int32_t> status{STATUS_NONE};
    std::atomic<int> percent{0};
    CRecordingLabel statusLabel;
    CRecordingLabel versionLabel;

private:
    mutable std::mutex m_textMutex;
    std::string m_percentText;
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
    // Between the cases of a table: no dongle, a fresh display.
    void Fresh()
    {
        m_downloader.Close();
        m_bus.UnplugAll();
        m_statusLabel.Clear();
        m_versionLabel.Clear();
        m_display.Clear();
        m_display.status = STATUS_NONE;
        m_display.percent = 0;
        m_display.SetPercentText({});
        m_clock.SetOnDelay(nullptr);
    }

    // Plugs a dongle that stamps its timeline with virtual time and opens it.
    void PlugAndOpen(DongleVariant variant = DongleVariant::Dongle05C1, DongleFaultPlan faults = {})
    {
        m_dongle = PlugDongle(m_bus, variant, std::move(faults), [this] { return m_clock.NowMs(); });
        m_statusLabel.Watch(m_dongle);
        m_versionLabel.Watch(m_dongle);
        ASSERT_TRUE(m_downloader.OpenDevice()) << "the fixture's dongle was not found";
        const auto opened = m_display.Connections();
        ASSERT_EQ(opened.size(), 1u) << "one open, told once";
        m_opened = opened[0];
        m_display.Clear();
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
    CDisplayObserver m_display;
    CDownloader m_downloader{m_bus, m_clock, m_display};
    CRecordingLabel& m_statusLabel = m_display.statusLabel;
    CRecordingLabel& m_versionLabel = m_display.versionLabel;
    std::shared_ptr<CVirtualDongle> m_dongle;
    std::array<uint8_t, 4> m_version{0xEE, 0xEE, 0xEE, 0xEE};
    uint64_t m_startMs = 0;
    OpenedInterface m_opened;  // the fixture's dongle, as the open told it
};
