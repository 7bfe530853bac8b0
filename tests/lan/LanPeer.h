#pragma once
// Helpers of the LAN transport tests: channel pairs on this computer, a
// hand-driven peer that sends and inspects raw blocks, and a time scale for
// the protocol's long waits.
#include "lan/MailSlot.h"
#include "lan/NetChannel.h"

#include "platform/Mailslot.h"
#include "platform/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace lantest {

// Protocol times shrink a hundredfold: 4000 ms ACK waits take 40 ms, the
// 100 s idle time one second.
struct ScaleGuard {
    double saved = tw::TimeScale();
    explicit ScaleGuard(double scale = 0.01) { tw::SetTimeScale(scale); }
    ~ScaleGuard() { tw::SetTimeScale(saved); }
};

// A channel name no other test process uses.
inline std::string UniqueName(const char* what)
{
    static std::atomic<int> counter {0};
    return std::string(what) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline std::vector<uint8_t> Block(uint16_t seq, uint16_t first, uint16_t flag, const std::string& payload)
{
    std::vector<uint8_t> b(BlockHeader::kSize + payload.size());
    BlockHeader {seq, first, static_cast<uint16_t>(b.size()), flag}.Store(b.data());
    std::memcpy(b.data() + BlockHeader::kSize, payload.data(), payload.size());
    return b;
}

inline std::vector<uint8_t> Pattern(size_t n, int seed = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    return bytes;
}

// Two channels on this computer: a as the server's side ("SelfServ"), b as
// the client's ("SelfClnt").
inline void OpenPair(CNetChannel& a, CNetChannel& b, const std::string& name)
{
    CFileException error;
    // b's read end first (its write end cannot open yet), then all of a.
    ASSERT_FALSE(b.OpenChannel(".", name.c_str(), "SelfClnt", "SelfServ", &error));
    ASSERT_TRUE(a.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    ASSERT_TRUE(b.m_writeSlot.Open("\\\\.\\mailslot\\&tw\\SelfServ\\" + SplitChannelName(name), CMailSlot::modeWriteEnd));
    ASSERT_TRUE(b.StartReader());
}

// The far side of one channel, driven by hand: it reads what the channel
// writes from its own read end and writes raw blocks into the channel.
struct RawPeer {
    CMailSlot in;
    CMailSlot out;

    // Open before the channel: the channel's write end needs this read end.
    void OpenIn(const std::string& name)
    {
        ASSERT_TRUE(in.Open("\\\\.\\mailslot\\&tw\\SelfClnt\\" + SplitChannelName(name), CMailSlot::modeReadEnd));
    }
    void OpenOut(const std::string& name)
    {
        ASSERT_TRUE(out.Open("\\\\.\\mailslot\\&tw\\SelfServ\\" + SplitChannelName(name), CMailSlot::modeWriteEnd));
    }
    void Send(const std::vector<uint8_t>& block) { out.WriteBlock(block.data(), block.size()); }
    void Ack(uint16_t seq) { out.SendAck(seq); }
    // The next datagram within ms (program time), or empty.
    std::vector<uint8_t> Next(int64_t ms = 4000)
    {
        if (!in.Wait(ms))
            return {};
        uint8_t buffer[LAN_MAX_DATAGRAM];
        size_t n = in.ReadBlock(buffer, sizeof buffer);
        return std::vector<uint8_t>(buffer, buffer + n);
    }
    static BlockHeader Header(const std::vector<uint8_t>& datagram)
    {
        return datagram.size() >= BlockHeader::kSize ? BlockHeader::Load(datagram.data()) : BlockHeader {};
    }
};

// The reader acknowledges a block before it queues it: a test that counts
// queued blocks waits for the reader to catch up.
inline int WaitQueued(CNetChannel& channel, int count)
{
    for (int i = 0; i < 2000 && channel.QueuedBlocks() < count; ++i)
        ::usleep(1000);
    return channel.QueuedBlocks();
}

} // namespace lantest
