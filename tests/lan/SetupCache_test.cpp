// The table of answered set-up requests whose clients have not acknowledged
// yet: a record's life (one resend under a new seq, then gone), only the
// current send's acknowledgement from the request's own address counts,
// the oldest go first when it is full, and a client's blocks that come
// before its session can take them are kept, a few.
#include "lan/SetupCache.h"

#include "lan/MailSlot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CSetupCache::Clock;

const tw::MailslotPeer kClient = tw::MailslotPeer::At(0x0A000005, 4000);
const tw::MailslotPeer kSamePcOtherPort = tw::MailslotPeer::At(0x0A000005, 4001);

CSetupRequest Request(const std::string& computer, const std::string& name, tw::MailslotPeer from = kClient,
                      bool holdsName = false)
{
    return {computer, name, name, from, holdsName};
}

std::vector<uint8_t> Ack(uint16_t seq)
{
    std::vector<uint8_t> b(BlockHeader::kSize);
    BlockHeader {0xFFFF, 0xFFFF, LAN_LEN_ACK, seq}.Store(b.data());
    return b;
}

std::vector<uint8_t> Data(uint16_t seq, const std::string& payload)
{
    std::vector<uint8_t> b(BlockHeader::kSize + payload.size());
    BlockHeader {seq, seq, static_cast<uint16_t>(b.size()), LAN_FLAG_LAST}.Store(b.data());
    std::copy(payload.begin(), payload.end(), b.begin() + BlockHeader::kSize);
    return b;
}

bool Deliver(CSetupCache& cache, const std::string& path, const std::vector<uint8_t>& block,
             tw::MailslotPeer from = kClient)
{
    return cache.OnDatagram(path, block.data(), block.size(), from);
}

std::vector<std::string> Names(const std::vector<CSetupRequest>& requests)
{
    std::vector<std::string> names;
    for (const auto& r : requests)
        names.push_back(r.name);
    return names;
}

} // namespace

TEST(SetupCache, AnUnheardAnswerGoesTwiceThenTheRecordGoes)
{
    CSetupCache cache(16, 4000, 2);
    std::vector<CSetupRequest> dropped;
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(cache.Add(Request("PC1", "&tw&cp&pr.7"), t0, dropped), CSetupCache::added);
    EXPECT_EQ(cache.Add(Request("PC1", "&tw&cp&pr.7"), t0, dropped), CSetupCache::duplicate);
    EXPECT_EQ(CSetupCache::SessionPath("PC1", "&tw&cp&pr.7"), "&tw\\PC1\\&tw&cp&p\\r.7");

    EXPECT_TRUE(cache.Take(t0 + 3999ms).empty());
    CSetupCache::Work again = cache.Take(t0 + 4s);
    ASSERT_EQ(again.resend.size(), 1u);
    EXPECT_EQ(again.resend[0].seq, 2);
    EXPECT_TRUE(cache.Take(t0 + 7999ms).empty());
    CSetupCache::Work gone = cache.Take(t0 + 8s);
    EXPECT_EQ(Names(gone.expired), std::vector<std::string> {"&tw&cp&pr.7"});
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_TRUE(dropped.empty());
}

// Only the acknowledgement of the current send, from the address the
// request came from, to the session's path (in any case) makes the session.
TEST(SetupCache, OnlyTheClientsAcknowledgementOfTheCurrentSendCounts)
{
    CSetupCache cache(16, 4000, 2);
    std::vector<CSetupRequest> dropped;
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(cache.Add(Request("PC1", "alice"), t0, dropped), CSetupCache::added);
    const std::string path = "&tw\\pc1\\ALICE";
    EXPECT_FALSE(Deliver(cache, path, Ack(1), kSamePcOtherPort));
    EXPECT_FALSE(Deliver(cache, path, Ack(2)));
    EXPECT_FALSE(Deliver(cache, path, Data(1, "data first")));
    EXPECT_FALSE(Deliver(cache, "&tw\\PC2\\alice", Ack(1)));
    ASSERT_EQ(cache.Take(t0 + 4s).resend.size(), 1u);
    EXPECT_FALSE(Deliver(cache, path, Ack(1))); // late: the first send's
    EXPECT_TRUE(Deliver(cache, path, Ack(2)));

    // The client goes on before its session is there: its blocks are kept,
    // a few, for the session.
    for (int i = 1; i <= 10; ++i)
        Deliver(cache, path, Data(static_cast<uint16_t>(i), "block " + std::to_string(i)));
    CSetupCache::Work work = cache.Take(t0 + 5s);
    ASSERT_EQ(work.acknowledged.size(), 1u);
    EXPECT_EQ(work.acknowledged[0].seq, 2);
    EXPECT_EQ(work.acknowledged[0].request.name, "alice");
    EXPECT_TRUE(cache.Take(t0 + 60s).empty()); // handed on once, never expired
    auto held = cache.Finish(work.acknowledged[0].request);
    ASSERT_EQ(held.size(), LAN_SETUP_HELD_BLOCKS);
    EXPECT_EQ(held.front(), Data(1, "block 1"));
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_TRUE(cache.Finish(work.acknowledged[0].request).empty());
}

// Full, the oldest record goes first (one sent again before one sent once);
// one that was acknowledged stays until its session is made.
TEST(SetupCache, ABoundedTableDropsTheOldestFirst)
{
    CSetupCache cache(3, 4000, 2);
    std::vector<CSetupRequest> dropped;
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(cache.Add(Request("PC1", "a"), t0, dropped), CSetupCache::added);
    ASSERT_EQ(cache.Add(Request("PC1", "b"), t0 + 1s, dropped), CSetupCache::added);
    ASSERT_EQ(cache.Take(t0 + 4s).resend.size(), 1u); // a again
    ASSERT_EQ(cache.Add(Request("PC1", "c"), t0 + 4s, dropped), CSetupCache::added);
    ASSERT_EQ(cache.Add(Request("PC1", "d"), t0 + 4s, dropped), CSetupCache::added);
    ASSERT_EQ(cache.Add(Request("PC1", "e"), t0 + 4s, dropped), CSetupCache::added);
    EXPECT_EQ(Names(dropped), (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(cache.Size(), 3u);

    // Three acknowledged: nothing can go for a fourth.
    for (const char* name : {"c", "d", "e"})
        ASSERT_TRUE(Deliver(cache, CSetupCache::SessionPath("PC1", name), Ack(1)));
    dropped.clear();
    EXPECT_EQ(cache.Add(Request("PC1", "f"), t0 + 5s, dropped), CSetupCache::full);
    EXPECT_TRUE(dropped.empty());
}

// A record whose credentials passed holds its key while it waits, and
// gives it up when it goes.
TEST(SetupCache, ARecordWithCredentialsHoldsItsName)
{
    CSetupCache cache(16, 4000, 1);
    std::vector<CSetupRequest> dropped;
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(cache.Add(Request("PC1", "&tw&cp&pr.3"), t0, dropped), CSetupCache::added);
    EXPECT_FALSE(cache.NameHolder("&tw&cp&pr.3"));
    ASSERT_EQ(cache.Add(Request("PC1", "Alice", kClient, true), t0, dropped), CSetupCache::added);
    auto holder = cache.NameHolder("alice");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->computer, "PC1");
    CSetupCache::Work work = cache.Take(t0 + 4s);
    EXPECT_EQ(work.expired.size(), 2u); // one send only
    EXPECT_TRUE(work.resend.empty());
    EXPECT_FALSE(cache.NameHolder("alice"));
}
