// SPDX-License-Identifier: MIT
// Virtual bus, virtual clock and captured debug lines for every test.
#pragma once

#include <cerrno>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/Clock.h"
#include "device/DebugLog.h"
#include "device/Variants.h"
#include "device/hid/virtual/VirtualHidBus.h"

// A device whose interfaces are given, that records what is written to it and
// can be told to fail writes or to send input reports.
class CTestDevice : public CVirtualHidDevice {
public:
    explicit CTestDevice(std::vector<VirtualInterfaceInfo> ifs) : m_ifs(std::move(ifs)) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override { return m_ifs; }
    bool OnOutput(size_t iface, const uint8_t* report, size_t len) override
    {
        std::lock_guard lock(m_mutex);
        m_outputs.push_back({iface, std::vector<uint8_t>(report, report + len)});
        return !m_failWrites;
    }
    void Send(size_t iface, std::vector<uint8_t> report) { Input(iface, std::move(report)); }
    void FailWrites(bool fail) { m_failWrites = fail; }

    struct Output {
        size_t iface;
        std::vector<uint8_t> bytes;
    };
    std::vector<Output> Outputs() const
    {
        std::lock_guard lock(m_mutex);
        return m_outputs;
    }

private:
    std::vector<VirtualInterfaceInfo> m_ifs;
    mutable std::mutex m_mutex;
    std::vector<Output> m_outputs;
    std::atomic<bool> m_failWrites{false};
};

// `openError`: the errno its open fails with, 0 when it opens.
inline VirtualInterfaceInfo Interface(uint16_t vid, uint16_t pid, HidCaps caps, int mi = 0, int openError = 0,
                                      std::string path = {})
{
    return {{vid, pid, 0x0100}, caps, mi, openError, std::move(path), {}, {}, {}};
}

// The 05C1 dongle's upgrade interface: Consumer page, usage 1, 65-byte reports.
inline VirtualInterfaceInfo DongleInterface(int mi = 0, int openError = 0, std::string path = {})
{
    return Interface(VID_1D79, PID_05C1, {DONGLE_USAGE, DONGLE_USAGE_PAGE, 65, 65}, mi, openError, std::move(path));
}

inline VirtualInterfaceInfo ShortInterface(int mi = 0)
{
    return Interface(VID_0738, PID_2217, {0x05, 0x01, 32, 32}, mi);
}

// Some other HID device: a keyboard.
inline VirtualInterfaceInfo KeyboardInterface()
{
    return Interface(0x046D, 0xC31C, {0x06, 0x01, 9, 2});
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDebugSink([this](std::string_view text) {
            std::lock_guard lock(m_debugMutex);
            m_debugLines.emplace_back(text);
        });
    }
    void TearDown() override { SetDebugSink({}); }

    std::shared_ptr<CTestDevice> Plug(std::vector<VirtualInterfaceInfo> ifs, uint32_t* busId = nullptr)
    {
        auto device = std::make_shared<CTestDevice>(std::move(ifs));
        const uint32_t id = bus.Plug(device);
        if (busId)
            *busId = id;
        return device;
    }

    std::vector<std::string> DebugLines()
    {
        std::lock_guard lock(m_debugMutex);
        return m_debugLines;
    }

    CVirtualHidBus bus;
    CVirtualClock clock;

private:
    std::mutex m_debugMutex;
    std::vector<std::string> m_debugLines;
};
