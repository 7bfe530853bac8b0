// The order in which waiting credentials are checked: addresses without a
// recent wrong password first, each class in turns by address; a full
// queue makes room for the former at the latter's cost.
#include "server/clientaccess/CheckTurns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Drain(CCheckTurns<std::string>& turns, const std::set<std::string>& failedSince = {})
{
    std::vector<std::string> order;
    while (auto item = turns.Pop([&](const std::string& source) { return failedSince.count(source) > 0; }))
        order.push_back(*item);
    return order;
}

} // namespace

TEST(CheckTurns, AddressesWithoutAPenaltyGoFirstEachInTurn)
{
    CCheckTurns<std::string> turns(100);
    std::optional<std::string> dropped;
    for (const char* item : {"g1a", "g1b", "g1c"})
        ASSERT_TRUE(turns.Push("guesser1", true, item, dropped));
    ASSERT_TRUE(turns.Push("guesser2", true, "g2a", dropped));
    ASSERT_TRUE(turns.Push("owner", false, "o1", dropped));
    ASSERT_TRUE(turns.Push("owner", false, "o2", dropped));
    ASSERT_TRUE(turns.Push("other", false, "x1", dropped));
    EXPECT_EQ(Drain(turns), (std::vector<std::string> {"o1", "x1", "o2", "g1a", "g2a", "g1b", "g1c"}));
    EXPECT_EQ(turns.Size(), 0u);
}

// An address whose wrong password was answered after its requests were
// queued goes behind the others when its turn comes.
TEST(CheckTurns, AnAddressThatFailedMeanwhileGoesBehind)
{
    CCheckTurns<std::string> turns(100);
    std::optional<std::string> dropped;
    ASSERT_TRUE(turns.Push("new-guesser", false, "n1", dropped));
    ASSERT_TRUE(turns.Push("new-guesser", false, "n2", dropped));
    ASSERT_TRUE(turns.Push("old-guesser", true, "g1", dropped));
    ASSERT_TRUE(turns.Push("owner", false, "o1", dropped));
    EXPECT_EQ(Drain(turns, {"new-guesser"}), (std::vector<std::string> {"o1", "g1", "n1", "n2"}));
}

TEST(CheckTurns, AFullQueueMakesRoomOnlyAtAPenalisedAddressesCost)
{
    CCheckTurns<std::string> turns(3);
    std::optional<std::string> dropped;
    ASSERT_TRUE(turns.Push("g1", true, "g1a", dropped));
    ASSERT_TRUE(turns.Push("g2", true, "g2a", dropped));
    ASSERT_TRUE(turns.Push("g1", true, "g1b", dropped));
    EXPECT_FALSE(turns.Push("g3", true, "g3a", dropped)); // turned away
    EXPECT_FALSE(dropped);
    ASSERT_TRUE(turns.Push("owner", false, "o1", dropped));
    EXPECT_EQ(dropped, "g2a"); // the latest of the address whose turn is farthest
    ASSERT_TRUE(turns.Push("other", false, "x1", dropped));
    EXPECT_EQ(dropped, "g1b");
    ASSERT_TRUE(turns.Push("third", false, "t1", dropped));
    EXPECT_EQ(dropped, "g1a");
    EXPECT_FALSE(turns.Push("fourth", false, "f1", dropped)); // only unpenalised ones wait
    EXPECT_EQ(Drain(turns), (std::vector<std::string> {"o1", "x1", "t1"}));
}
