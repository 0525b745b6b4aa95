// SPDX-License-Identifier: MIT
// The dongle as a real HID device: created through /dev/uhid, so the kernel's
// hid-core, hid-generic and hidraw carry every report between the tool and the
// dongle model exactly as they would for the USB dongle.
#pragma once

#include "device/UniqueFd.h"
#include "sim/DongleModel.h"
#include "sim/ReportDescriptors.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// What usbhid puts on the wire for an output report written to hidraw, and
// what the dongle's firmware makes of it. See WireFromHidraw in the .cpp.
struct WireReport {
    std::vector<uint8_t> wire;   // bytes of the USB transfer
    std::vector<uint8_t> model;  // the same report in the model's layout: byte 0 the report id
};
WireReport WireFromHidraw(const uint8_t* data, size_t size, size_t outputPayloadLen);

// Writes one line per event; all times are CLOCK_MONOTONIC microseconds, the
// clock the tool's own waits use in the same kernel.
class CTranscript {
public:
    explicit CTranscript(const char* path);
    bool Ok() const { return m_file != nullptr; }
    void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static std::string Hex(const std::vector<uint8_t>& bytes);

private:
    struct FileCloser {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, FileCloser> m_file;
};

uint64_t MonotonicUs();

class CUhidDongle {
public:
    // `plug` numbers the device instance in the transcript (1 for the first plug-in).
    CUhidDongle(DongleVariant variant, std::array<uint8_t, 4> version, DongleFaultPlan faults, unsigned plug,
                CTranscript* transcript);
    ~CUhidDongle();  // unplugs
    // One device, unplugged once: no copies.
    CUhidDongle(const CUhidDongle&) = delete;
    CUhidDongle& operator=(const CUhidDongle&) = delete;

    // Announce other USB ids than the variant's (the model still answers as the variant):
    // for checking that rules and the tool leave other devices alone.
    void SetUsbIds(uint16_t vendor, uint16_t product) { m_ids = {vendor, product}; }
    // Announce this physical path instead of "q7-dongle-sim/<plug>": the tool
    // tells a simulated dongle from a real one by that prefix alone.
    void SetPhys(std::string phys) { m_phys = std::move(phys); }
    // Announce "<prefix>-<plug>" as the serial (HID uniq) instead of "sim-<plug>",
    // so that several simulators' plug-ins can be told apart.
    void SetSerialPrefix(std::string prefix) { m_serialPrefix = std::move(prefix); }
    // Stop reading /dev/uhid once data report k (0-based) has been taken: the
    // reports after it stay in the kernel's queue, unread and unanswered, until
    // the device is destroyed.
    void SetStallAfterData(uint32_t k) { m_stallAfterData = k; }
    // True once the stall began; the caller stops reading the descriptor.
    bool Stalled() const { return m_stalled; }
    bool Create();   // UHID_CREATE2; false with errno set when /dev/uhid refuses
    void Destroy();  // UHID_DESTROY: the kernel removes the hidraw node
    int Fd() const { return m_fd.Get(); }
    bool Present() const { return static_cast<bool>(m_fd); }
    // Handles one event from the kernel. Returns the number of output reports
    // taken so far, or -1 when /dev/uhid failed.
    long HandleEvent();
    const CDongleModel& Model() const { return m_model; }

private:
    void SendInput(const std::vector<uint8_t>& report);
    // One output report, as an interrupt transfer or a SET_REPORT; false when the firmware refused it.
    bool HandleOutput(const uint8_t* data, size_t size);
    void ReplyToRequest(uint32_t type, uint32_t id, uint16_t err);

    DongleVariant m_variant;
    CDongleModel m_model;
    unsigned m_plug;
    CTranscript* m_transcript;
    CUniqueFd m_fd;
    long m_outputs = 0;
    uint64_t m_t0 = 0;
    std::optional<std::pair<uint16_t, uint16_t>> m_ids;
    std::optional<std::string> m_phys;
    std::string m_serialPrefix = "sim";
    std::optional<uint32_t> m_stallAfterData;
    bool m_stalled = false;
    bool m_setReportOutputs = false;  // an output report came as a SET_REPORT
};
