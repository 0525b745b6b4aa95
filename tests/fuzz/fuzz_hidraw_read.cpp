// SPDX-License-Identifier: MIT
// The hidraw backend's read and write path, with a SOCK_SEQPACKET socket pair
// playing the node (one message per report, as hidraw delivers them).
//
// Input: a descriptor choice (the 05C1 dongle, the 2217 gamepad, numbered
// reports, two collections, or the fuzzer's own bytes) and a collection, then
// operations: the device sends a message of any length, the tool reads with a
// buffer of any length, the tool writes, the device hangs up, the tool cancels.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "device/DebugLog.h"
#include "device/hid/hidraw/HidrawPlatform.h"
#include "device/hid/hidraw/ReportDescriptor.h"
#include "sim/ReportDescriptors.h"
#include "tests/common/TestDescriptors.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

const std::vector<uint8_t> DONGLE_05C1 = ReportDescriptorOf(DongleVariant::Dongle05C1);
const std::vector<uint8_t> GAMEPAD_2217 = ReportDescriptorOf(DongleVariant::Gamepad2217);

constexpr size_t MAX_OPERATIONS = 64;
constexpr size_t MAX_MESSAGE = 600;

enum Op : uint8_t { DEVICE_SENDS, TOOL_READS, TOOL_WRITES, HANG_UP, CANCEL, OP_COUNT };

const char* ReadName(HidRead r)
{
    return r == HidRead::Report ? "Report" : r == HidRead::Failed ? "Failed" : "TimedOut";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SetDebugSink([](std::string_view) {});
    SetPlatformDebugSink([](std::string_view) {});
    // A write to a hung-up socket raises SIGPIPE; a hidraw node fails with ENODEV instead.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    std::vector<uint8_t> descriptor;
    switch (in.Byte() % 5) {
    case 0: descriptor = DONGLE_05C1; break;
    case 1: descriptor = GAMEPAD_2217; break;
    case 2: descriptor = NUMBERED; break;
    case 3: descriptor = TWO_COLLECTIONS; break;
    default: descriptor = in.Bytes(in.Count()); break;
    }
    const size_t collection = in.Byte() % 3;

    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair: errno %d", errno);
    int device = fds[1];
    fcntl(device, F_SETFL, O_NONBLOCK);  // the device never blocks the harness

    CHidrawPlatform platform;
    const HidHandle h = platform.Adopt(CUniqueFd(fds[0]), descriptor.empty() ? nullptr : descriptor.data(),
                                       descriptor.size(), collection);
    FUZZ_CHECK(h != INVALID_HANDLE_VALUE, "Adopt refused the socket");

    // What the backend must make of the node, from the parser's own account of the descriptor.
    const ReportDescriptorInfo info = ParseReportDescriptor(descriptor.data(), descriptor.size());
    const bool numbered = info.NumberedInputReports;
    std::vector<uint8_t> acceptIds;
    if (numbered && info.Collections.size() > 1 && collection < info.Collections.size())
        acceptIds = info.Collections[collection].InputReportIds;

    HidCaps caps;
    const bool haveCaps = platform.GetCaps(h, caps);
    FUZZ_CHECK(haveCaps == (collection < info.Collections.size()), "caps for collection %zu of %zu", collection,
               info.Collections.size());
    if (haveCaps) {
        const HidCollectionCaps& c = info.Collections[collection];
        FUZZ_CHECK(caps.Usage == c.Usage && caps.UsagePage == c.UsagePage &&
                       caps.InputReportByteLength == c.InputReportByteLength &&
                       caps.OutputReportByteLength == c.OutputReportByteLength,
                   "caps differ from the descriptor's");
    }

    std::deque<std::vector<uint8_t>> pending;  // sent by the device, not yet read
    bool hungUp = false, cancelled = false;
    for (size_t op = 0; op < MAX_OPERATIONS && !in.Empty(); ++op) {
        switch (in.Byte() % OP_COUNT) {
        case DEVICE_SENDS: {
            const size_t n = in.Count() % MAX_MESSAGE;
            std::vector<uint8_t> message = in.Bytes(n);
            message.resize(n, 0xA5);  // long messages without long inputs
            if (!hungUp && write(device, message.data(), message.size()) == static_cast<ssize_t>(message.size()))
                pending.push_back(std::move(message));
            break;
        }
        case TOOL_READS: {
            const uint8_t choice = in.Byte();
            // At least the id and one byte, as every caller reads: a read of no
            // payload takes nothing off a socket, where a hidraw node drops the report.
            const size_t len = choice == 0 ? 65 : choice == 1 ? 32 : 2 + choice % 95;
            std::vector<uint8_t> report(len, 0xEE);
            const HidRead got = platform.Read(h, report.data(), len, 0).kind;

            // The first pending message of this handle's collection, or the reason there is none.
            HidRead want = HidRead::TimedOut;
            std::vector<uint8_t> expected;
            const size_t rawCap = numbered ? len : len - 1;
            if (hungUp || cancelled)
                want = HidRead::Failed;
            while (want == HidRead::TimedOut && !pending.empty()) {
                std::vector<uint8_t> raw = std::move(pending.front());
                pending.pop_front();
                if (raw.empty() && rawCap > 0) {
                    want = HidRead::Failed;  // a read of nothing is the node going away
                    break;
                }
                raw.resize(std::min(raw.size(), rawCap));  // the rest of a longer message is lost
                const uint8_t id = numbered && !raw.empty() ? raw[0] : 0;
                if (!acceptIds.empty() && std::find(acceptIds.begin(), acceptIds.end(), id) == acceptIds.end())
                    continue;  // another collection's report
                expected.assign(len, 0);
                std::copy(raw.begin(), raw.end(), expected.begin() + (numbered ? 0 : 1));
                want = HidRead::Report;
            }
            FUZZ_CHECK(got == want, "read of %zu bytes: %s, expected %s", len, ReadName(got), ReadName(want));
            if (got == HidRead::Report)
                FUZZ_CHECK(report == expected, "read of %zu bytes placed the report wrongly", len);
            else
                FUZZ_CHECK(std::all_of(report.begin(), report.end(), [](uint8_t b) { return b == 0xEE; }),
                           "a read that delivered nothing wrote to the buffer");
            break;
        }
        case TOOL_WRITES: {
            std::vector<uint8_t> out = in.Bytes(1 + in.Byte() % 80);
            if (out.empty())
                break;
            const bool written = static_cast<bool>(platform.Write(h, out.data(), out.size()));
            if (hungUp)
                break;  // a gone device may or may not have taken it
            FUZZ_CHECK(written, "a write of %zu bytes failed on a live node", out.size());
            std::vector<uint8_t> received(out.size() + 16);
            const ssize_t n = read(device, received.data(), received.size());
            FUZZ_CHECK(n == static_cast<ssize_t>(out.size()) && std::equal(out.begin(), out.end(), received.begin()),
                       "the device received %zd bytes of a %zu-byte write, or other bytes", n, out.size());
            break;
        }
        case HANG_UP:
            if (device >= 0)
                close(device);
            device = -1;
            hungUp = true;
            break;
        case CANCEL:
            platform.CancelIo(h);
            cancelled = true;
            break;
        }
    }
    platform.Close(h);
    uint8_t report[65];
    FUZZ_CHECK(platform.Read(h, report, sizeof report, 0) == HidRead::Failed, "a closed handle still reads");
    if (device >= 0)
        close(device);
    return 0;
}
