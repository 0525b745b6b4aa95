// SPDX-License-Identifier: MIT
// CDownloader::ReadVersion: three writes at most, then four reads at most.
#include <gtest/gtest.h>

#include <deque>

#include "ProtocolFixture.h"

namespace {

TEST_F(ProtocolTest, FixtureOpensTheVirtualDongle)
{
    PlugAndOpen();
    // The default variant is 05C1, and its table is compared by address.
    EXPECT_EQ(m_opened.variant, &VARIANT_05C1);
    EXPECT_EQ(m_bus.OpenHandleCount(), 1u);
    // Timeline lists the commands the dongle received, so opening must leave it empty.
    EXPECT_TRUE(Timeline().empty()) << "opening sends nothing";
}

struct RetryCase {
    const char* name;
    DongleFaultPlan faults;
    bool result;
    size_t writes;  // write attempts the dongle saw
};

TEST_F(ProtocolTest, ReadVersionRetriesOnlyFailedWritesAndReadsFourTimes)
{
    // junk(n) makes the dongle send n unrecognised reports before its GetVersion reply.
    auto junk = [](uint32_t n) {
        DongleFaultPlan f;
        f.replies[DongleCommand::GetVersion].junkBefore = n;
        return f;
    };
    DongleFaultPlan twoRefused;
    twoRefused.failWrites = {0, 1};
    DongleFaultPlan threeRefused;
    threeRefused.failWrites = {0, 1, 2};
    DongleFaultPlan failedReads = junk(2);
    // Read 0 fails, and reads 1 and 2 get junk, so read 3, the fourth, gets the reply.
    failedReads.failReads = {0};  // a failed read counts as an attempt

    // ReadVersion writes up to three times and stops at the first write that goes out, then reads
    // up to four times without writing again. Three refused writes therefore leave no read.
    // junk(4) pushes the reply to a fifth read, which never happens.
    const std::vector<RetryCase> cases = {
        {"plain reply", {}, true, 1},
        {"two refused writes, then the third goes out", twoRefused, true, 3},
        {"three refused writes: no read at all", threeRefused, false, 3},
        {"reply on the fourth read", junk(3), true, 1},
        {"reply on the fourth read after a failed one", failedReads, true, 1},
        {"reply on the fifth read is never seen", junk(4), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh resets the fixture, so each case starts with a new dongle and an empty timeline.
        Fresh();
        PlugAndOpen(DongleVariant::Dongle05C1, c.faults);
        // The 0xEE bytes show whether ReadVersion touched the output.
        std::array<uint8_t, 4> version{0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(m_downloader.ReadVersion(version.data()), c.result);
        const auto timeline = Timeline();
        EXPECT_EQ(timeline.size(), c.writes) << "the command is written again only after a refused write";
        for (const auto& r : timeline)
            EXPECT_EQ(r.command, DongleCommand::GetVersion);
        const std::array<uint8_t, 4> expected =
            c.result ? std::array<uint8_t, 4>{0x09, 0x02, 0x01, 0x00} : std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(version, expected) << "a failed query leaves the bytes alone";
    }
}

// Answers every write with the same canned input reports.
class CScriptedDevice : public CVirtualHidDevice {
public:
    explicit CScriptedDevice(std::vector<std::vector<uint8_t>> replies) : m_replies(std::move(replies)) {}
    std::vector<VirtualInterfaceInfo> Interfaces() const override
    {
        VirtualInterfaceInfo info;
        info.attributes = {VID_1D79, PID_05C1, 0};
        // There is one interface, and its 65s match the 65-byte reports ReplyWith builds.
        info.caps = {DONGLE_USAGE, DONGLE_USAGE_PAGE, 65, 65};
        return {info};
    }
    // Every write queues all canned replies at once as input reports on the written interface,
    // whatever the write contains, and the write always succeeds.
    bool OnOutput(size_t iface, const uint8_t*, size_t) override
    {
        for (auto& r : m_replies)
            Input(iface, r);
        return true;
    }

private:
    std::vector<std::vector<uint8_t>> m_replies;
};

// The report id goes at byte 0 and the letters start at byte at. The version 09 02 01 00 goes at
// bytes 4 to 7 and is written last, so it wins any overlap.
std::vector<uint8_t> ReplyWith(size_t at, const char* letters, uint8_t reportId = 0x00)
{
    std::vector<uint8_t> r(65, 0x00);
    r[0] = reportId;
    for (size_t i = 0; letters[i]; ++i)
        r[at + i] = static_cast<uint8_t>(letters[i]);
    // The comma operator makes these four assignments one statement.
    r[4] = 0x09, r[5] = 0x02, r[6] = 0x01, r[7] = 0x00;
    return r;
}

TEST_F(ProtocolTest, VersionReplyIsRecognisedByCaseExactVerAtByteOne)
{
    auto tail = ReplyWith(1, "Ver", 0x7F);  // report id and bytes after 7 are not examined
    std::fill(tail.begin() + 8, tail.end(), 0x5A);
    auto atZero = ReplyWith(0, "Ver");
    // This reply is built by hand because ReplyWith would put the version's 0x09 over the 'r' at
    // byte 4.
    auto atTwo = std::vector<uint8_t>(65, 0);
    atTwo[2] = 'V', atTwo[3] = 'e', atTwo[4] = 'r';

    const struct {
        const char* name;
        std::vector<uint8_t> reply;
        bool accepted;
    } cases[] = {
        {"Ver at byte 1", ReplyWith(1, "Ver"), true},
        {"any report id, anything after byte 7", tail, true},
        {"lower case ver", ReplyWith(1, "ver"), false},
        {"upper case VER", ReplyWith(1, "VER"), false},
        {"Ver at byte 0", atZero, false},
        {"Ver at byte 2", atTwo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bus, clock and observer, not the fixture's, so nothing carries
        // over between cases.
        CVirtualHidBus bus;
        CVirtualClock clock;
        CQuietObserver quiet;
        // Four copies: a rejected reply must not end the query early.
        bus.Plug(std::make_shared<CScriptedDevice>(std::vector<std::vector<uint8_t>>(4, c.reply)));
        CDownloader downloader(bus, clock, quiet);
        ASSERT_TRUE(downloader.OpenDevice());
        std::array<uint8_t, 4> version{};
        EXPECT_EQ(downloader.ReadVersion(version.data()), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(version, (std::array<uint8_t, 4>{0x09, 0x02, 0x01, 0x00}));
        }
    }
}

}  // namespace
