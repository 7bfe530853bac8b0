#include "lan/NetChannel.h"
#include "lan/NetSession.h"

#include "LanPeer.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace lantest;

namespace {

std::vector<uint8_t> ReadMessage(CNetChannel& channel, size_t room)
{
    std::vector<uint8_t> buffer(room);
    buffer.resize(channel.Read(buffer.data(), buffer.size()));
    return buffer;
}

template <class F>
int FileCause(F&& call)
{
    try {
        call();
    } catch (const CFileException& e) {
        return e.m_cause;
    }
    return -1;
}

// Writes one block that the peer never acknowledges: the sends the peer
// sees before the write fails.
int SendsOfAFailedWrite(CNetChannel& channel, RawPeer& peer)
{
    auto failing = std::async(std::launch::async, [&] { return FileCause([&] { channel.Write("x", 1); }); });
    int sends = 0;
    while (!peer.Next(30000).empty())
        ++sends;
    EXPECT_EQ(failing.get(), CFileException::generic);
    return sends;
}

} // namespace

TEST(SplitChannelName, InsertsABackslashEveryEightCharacters)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abcdefgh", "abcdefgh"},
        {"&tw&cp&po", "&tw&cp&p\\o"},
        {"0123456789abcdef", "01234567\\89abcdef"},
        {"0123456789abcdefg", "01234567\\89abcdef\\g"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SplitChannelName(in), out) << in;
}

// The reader's rules, in their order, seen from a hand-driven peer: what is
// acknowledged and what is queued.
TEST(NetChannel, ReaderDropsDuplicatesAndResendsButAcknowledgesResends)
{
    ScaleGuard scale;
    const std::string name = UniqueName("dup");
    RawPeer peer;
    peer.OpenIn(name);
    CNetChannel channel(nullptr, true, 0);
    ASSERT_TRUE(channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    peer.OpenOut(name);

    struct Step {
        std::vector<uint8_t> block;
        int ack; // -1: none
    };
    const Step steps[] = {
        {Block(1, 1, LAN_FLAG_LAST, "abc"), 1},
        {Block(1, 1, LAN_FLAG_LAST, "abc"), -1}, // the same datagram again: dropped unanswered
        {Block(2, 1, LAN_FLAG_LAST, "abc"), 2},  // resend after a lost ACK: answered, not queued
        {Block(3, 3, 6, "x"), 3},                // a two-block message
        {Block(4, 3, LAN_FLAG_LAST, "yz"), 4},
    };
    for (const Step& step : steps) {
        peer.Send(step.block);
        std::vector<uint8_t> reply = peer.Next(step.ack < 0 ? 2000 : 100000);
        if (step.ack < 0) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        ASSERT_EQ(reply.size(), BlockHeader::kSize);
        EXPECT_EQ(RawPeer::Header(reply), (BlockHeader {0xFFFF, 0xFFFF, LAN_LEN_ACK, static_cast<uint16_t>(step.ack)}));
    }
    EXPECT_EQ(WaitQueued(channel, 3), 3);
    EXPECT_EQ(ReadMessage(channel, 1176), (std::vector<uint8_t> {'a', 'b', 'c'}));
    EXPECT_EQ(ReadMessage(channel, 1176), (std::vector<uint8_t> {'x', 'y', 'z'}));

    // A probe is answered with its identifier and never queued.
    peer.Send({0x34, 0x12, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(RawPeer::Header(peer.Next(100000)).flag, 0x1234);
    EXPECT_EQ(channel.QueuedBlocks(), 0);
    // Shorter than a header: dropped.
    peer.Send({1, 2, 3});
    EXPECT_TRUE(peer.Next(2000).empty());
}

TEST(NetChannel, MessagesTravelBothWaysAndLongOnesAreCut)
{
    ScaleGuard scale(0.05);
    CNetChannel a(nullptr, true, 0), b(nullptr, true, 0);
    OpenPair(a, b, UniqueName("pair"));
    std::vector<uint8_t> thousand = Pattern(1000);
    a.Write(thousand.data(), thousand.size());
    EXPECT_EQ(ReadMessage(b, 1176), thousand);

    // Room for 500: the rest of that message is dropped, the next Read
    // starts with the following message.
    std::vector<uint8_t> next = Pattern(10, 7);
    b.Write(thousand.data(), thousand.size());
    b.Write(next.data(), next.size());
    EXPECT_EQ(ReadMessage(a, 500), std::vector<uint8_t>(thousand.begin(), thousand.begin() + 500));
    EXPECT_EQ(ReadMessage(a, 500), next);
    EXPECT_EQ(a.Read(nullptr, 0), 0u);
    a.Write(nullptr, 0); // sends nothing
    EXPECT_EQ(FileCause([&] { ReadMessage(b, 10); }), CFileException::accessDenied); // 30 s, scaled
}

TEST(NetChannel, UnacknowledgedBlocksAreSentAgainUnderNewSeq)
{
    ScaleGuard scale;
    const std::string name = UniqueName("resend");
    RawPeer peer;
    peer.OpenIn(name);
    CNetChannel channel(nullptr, true, 0);
    ASSERT_TRUE(channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    peer.OpenOut(name);

    auto writer = std::async(std::launch::async, [&] { channel.Write("hello", 5); });
    BlockHeader first = RawPeer::Header(peer.Next(100000));
    BlockHeader second = RawPeer::Header(peer.Next(100000));
    EXPECT_EQ(second.seq, static_cast<uint16_t>(first.seq + 1));
    EXPECT_EQ(second.firstSeq, first.seq);
    EXPECT_EQ(second.length, first.length);
    EXPECT_EQ(second.flag, LAN_FLAG_LAST);
    // A late ACK of the first send does not end the wait for the second.
    peer.Ack(first.seq);
    BlockHeader third = RawPeer::Header(peer.Next(100000));
    EXPECT_EQ(third.seq, static_cast<uint16_t>(first.seq + 2));
    EXPECT_EQ(third.firstSeq, first.seq);
    // Acknowledge the latest send until the writer is done (a slow test
    // thread may see a fourth).
    for (BlockHeader latest = third; latest.length != 0; latest = RawPeer::Header(peer.Next(20000))) {
        peer.Ack(latest.seq);
        if (writer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
            break;
    }
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    writer.get();
    while (!peer.Next(2000).empty()) {
    }

    // Never answered: seven sends, then the message fails.
    EXPECT_EQ(SendsOfAFailedWrite(channel, peer), 7);
}

// A peer never heard from (its address may be forged) gets a block only as
// often as the channel allows such a peer; once anything came from it, the
// seven sends again. A reset (a continued session) makes it unheard again.
TEST(NetChannel, APeerNeverHeardFromGetsFewerSends)
{
    ScaleGuard scale;
    const std::string name = UniqueName("unheard");
    RawPeer peer;
    peer.OpenIn(name);
    CNetChannel channel(nullptr, true, 0);
    channel.m_nMaxSendsUnheard = 2;
    ASSERT_TRUE(channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    peer.OpenOut(name);
    EXPECT_TRUE(channel.PeerSilent());
    EXPECT_EQ(SendsOfAFailedWrite(channel, peer), 2);
    peer.Ack(0x1234); // answers nothing awaited, but the peer is there
    for (int i = 0; i < 1000 && !channel.PeerHeard(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(channel.PeerSilent());
    EXPECT_EQ(SendsOfAFailedWrite(channel, peer), 7);
    channel.ResetReadHeaders();
    EXPECT_EQ(SendsOfAFailedWrite(channel, peer), 2);
}

TEST(NetChannel, AFullQueueAnswersNothingAndTheWriterFails)
{
    ScaleGuard scale;
    CNetChannel a(nullptr, true, 0), b(nullptr, true, 0);
    OpenPair(a, b, UniqueName("full"));
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> m = Pattern(5, i);
        b.Write(m.data(), m.size());
    }
    EXPECT_EQ(WaitQueued(a, 20), 20);
    EXPECT_EQ(FileCause([&] { b.Write("more", 4); }), CFileException::generic);
    EXPECT_EQ(FileCause([&] { b.Probe(); }), CFileException::generic);
    EXPECT_EQ(a.QueuedBlocks(), 20);
    // Once there is room the channel works again.
    EXPECT_EQ(ReadMessage(a, 1176), Pattern(5, 0));
    EXPECT_EQ(ReadMessage(a, 1176), Pattern(5, 1));
    b.Write("more", 4);
    b.Probe();
}

TEST(NetChannel, IdleAfterTheIdleTimeUnlessNever)
{
    ScaleGuard scale;
    CNetSession server(true, 0), client(true, LAN_IDLE_NEVER);
    OpenPair(server.m_channel, client.m_channel, UniqueName("idle"));
    auto start = std::chrono::steady_clock::now();
    // 100 s of silence, scaled to one second.
    while (!server.m_bIdle && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.m_bIdle);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(client.m_bIdle);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(FileCause([&] { ReadMessage(server.m_channel, 10); }), CFileException::accessDenied);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    // A message clears it.
    client.m_channel.Write("x", 1);
    EXPECT_FALSE(server.m_bIdle);
    EXPECT_EQ(ReadMessage(server.m_channel, 10), (std::vector<uint8_t> {'x'}));
    // A probe answered by the peer returns.
    server.m_channel.Probe();
}

TEST(NetChannel, CloseJoinsTheReaderEvenAfterItEnded)
{
    ScaleGuard scale;
    CNetSession owner(true, 0);
    const std::string name = UniqueName("close");
    RawPeer peer;
    peer.OpenIn(name);
    ASSERT_TRUE(owner.m_channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    peer.OpenOut(name);
    // The peer is gone before its last block is acknowledged: the reader
    // queues the block, cannot answer it, ends and tells the owner to stop.
    // Nothing of the channel is touched under the running reader.
    peer.in.Close();
    peer.Send(Block(1, 1, LAN_FLAG_LAST, "bye"));
    auto start = std::chrono::steady_clock::now();
    while (!owner.m_bStop && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(owner.m_bStop);
    EXPECT_EQ(ReadMessage(owner.m_channel, 10), (std::vector<uint8_t> {'b', 'y', 'e'}));
    EXPECT_EQ(FileCause([&] { ReadMessage(owner.m_channel, 10); }), CFileException::accessDenied);
    owner.m_channel.Close();
    EXPECT_FALSE(owner.m_channel.m_readSlot.IsOpen());
    EXPECT_FALSE(owner.m_channel.m_writeSlot.IsOpen());
}
