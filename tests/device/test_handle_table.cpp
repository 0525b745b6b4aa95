// SPDX-License-Identifier: MIT
// The handle table the hidraw and Windows backends share, and the number map
// under it that the virtual bus uses.
#include <gtest/gtest.h>

#include <memory>

#include "device/hid/HandleTable.h"

namespace {

struct CountingState {
    int cancels = 0;
    void Cancel() { ++cancels; }
};

TEST(HandleTable, NumbersStartAtOneAndAreNeverReused)
{
    CHandleTable<CountingState> table;
    const HidHandle a = table.Add(std::make_shared<CountingState>());
    const HidHandle b = table.Add(std::make_shared<CountingState>());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    table.Close(a);
    const HidHandle c = table.Add(std::make_shared<CountingState>());
    EXPECT_EQ(c, 3) << "a closed number must stay invalid";
    EXPECT_EQ(table.Find(a), nullptr);
    EXPECT_NE(table.Find(b), nullptr);
    EXPECT_EQ(table.Size(), 2u);
    for (const HidHandle never : {HidHandle{0}, HidHandle{-1}, HidHandle{4}})
        EXPECT_EQ(table.Find(never), nullptr) << never;
}

// A call that holds the state keeps it past Close, and sees it cancelled.
TEST(HandleTable, CloseTakesTheHandleOutCancelsItAndLeavesItToItsLastHolder)
{
    CHandleTable<CountingState> table;
    auto made = std::make_shared<CountingState>();
    const std::weak_ptr<CountingState> watch = made;
    const HidHandle h = table.Add(std::move(made));

    std::shared_ptr<CountingState> held = table.Find(h);  // a read in progress
    table.Close(h);
    EXPECT_EQ(table.Find(h), nullptr);
    EXPECT_EQ(table.Size(), 0u);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(held->cancels, 1);
    table.Close(h);  // a second close finds nothing to cancel
    EXPECT_EQ(held->cancels, 1);
    held.reset();
    EXPECT_TRUE(watch.expired()) << "the state goes with its last holder";
}

TEST(HandleTable, CancelLeavesTheHandleOpenAndIgnoresUnknownHandles)
{
    CHandleTable<CountingState> table;
    const HidHandle h = table.Add(std::make_shared<CountingState>());
    table.Cancel(h);
    table.Cancel(h);
    table.Cancel(h + 1);
    table.Close(h + 1);
    ASSERT_NE(table.Find(h), nullptr);
    EXPECT_EQ(table.Find(h)->cancels, 2);
    EXPECT_EQ(table.Size(), 1u);
}

TEST(HandleTable, MapFindsTakesAndNeverReusesNumbers)
{
    CHandleMap<int> map;
    const HidHandle a = map.Add(10);
    const HidHandle b = map.Add(20);
    ASSERT_NE(map.Find(a), nullptr);
    *map.Find(a) = 11;
    EXPECT_EQ(map.Take(a), 11);
    EXPECT_EQ(map.Take(a), std::nullopt);
    EXPECT_EQ(map.Find(a), nullptr);
    EXPECT_EQ(*map.Find(b), 20);
    EXPECT_EQ(map.Add(30), b + 1);
    EXPECT_EQ(map.Size(), 2u);
}

}  // namespace
