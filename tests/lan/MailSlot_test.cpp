/*
 * Checks how a mail slot cuts messages into blocks, numbers them, retries failed writes and
 * refuses calls its mode does not allow. Most tests replace the datagram write with a list in
 * memory, so the exact bytes can be examined without a second end. The last test opens real slots,
 * where the read end has to exist before the write end can open.
 */
#include "lan/MailSlot.h"

#include "platform/Exceptions.h"
#include "platform/TimeScale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A write end whose datagrams land in a list, or whose writes all fail.
class CapturingSlot : public CMailSlot {
public:
    // Setting the mode by hand lets Write, SendAck and SendProbe pass their write end check
    // without a slot being opened.
    CapturingSlot() { m_nMode = modeWriteEnd; }
    bool WriteDatagram(const void* buffer, size_t n) override
    {
        ++calls;
        if (fail) {
            // The exception takes its system error from errno, so a failing write has to set it.
            errno = EAGAIN;
            return false;
        }
        const auto* p = static_cast<const uint8_t*>(buffer);
        sent.emplace_back(p, p + n);
        return true;
    }
    std::vector<std::vector<uint8_t>> sent;
    bool fail = false;
    int calls = 0;
};

// The bytes run 3, 10, 17 and so on, modulo 256. Byte 392, the first of a second block, is 187 and
// not 3, so swapped or repeated blocks show up in a comparison.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

std::string SlotName(const char* what)
{
    return std::string("\\\\.\\mailslot\\test\\") + what + "\\" + std::to_string(::getpid());
}

} // namespace

TEST(MailSlot, MessagesSplitIntoBlocks)
{
    struct Case {
        size_t size;
        std::vector<std::pair<uint16_t, uint16_t>> blocks; // length, flag
    };
    // A block holds at most 400 bytes, 8 of them header, which leaves 392 for the message. 1000
    // bytes split into 392 + 392 + 216, sent as 400, 400 and 224. The first of several blocks
    // carries the total size as its flag, a middle one 0, and the last or sole one 0xFFFF.
    const Case cases[] = {
        {1, {{9, 0xFFFF}}},
        {392, {{400, 0xFFFF}}},
        {393, {{400, 393}, {9, 0xFFFF}}},
        {1000, {{400, 1000}, {400, 0}, {224, 0xFFFF}}},
    };
    for (const Case& c : cases) {
        CapturingSlot slot;
        std::vector<uint8_t> message = Pattern(c.size);
        slot.Write(message.data(), message.size());
        ASSERT_EQ(slot.sent.size(), c.blocks.size()) << c.size;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < slot.sent.size(); ++i) {
            BlockHeader h = BlockHeader::Load(slot.sent[i].data());
            EXPECT_EQ(h.length, c.blocks[i].first) << c.size << " block " << i;
            EXPECT_EQ(h.flag, c.blocks[i].second) << c.size << " block " << i;
            // Each case has a new slot, and the number is raised before use, so the first block is
            // 1. On a first send firstSeq equals seq.
            EXPECT_EQ(h.seq, i + 1);
            EXPECT_EQ(h.firstSeq, h.seq);
            EXPECT_EQ(slot.sent[i].size(), h.length);
            joined.insert(joined.end(), slot.sent[i].begin() + 8, slot.sent[i].end());
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(MailSlot, SequenceWrapsAndEmptyMessagesSendNothing)
{
    CapturingSlot slot;
    // The next block gets 65535, and the 16-bit number then wraps to 0 with no value skipped. An
    // empty message uses up no number.
    slot.m_hdrOut.seq = 65534;
    slot.Write("", 0);
    EXPECT_TRUE(slot.sent.empty());
    EXPECT_EQ(slot.m_hdrOut.seq, 65534);
    std::vector<uint8_t> message = Pattern(1000);
    slot.Write(message.data(), message.size());
    ASSERT_EQ(slot.sent.size(), 3u);
    EXPECT_EQ(BlockHeader::Load(slot.sent[0].data()).seq, 65535);
    EXPECT_EQ(BlockHeader::Load(slot.sent[1].data()).seq, 0);
    EXPECT_EQ(BlockHeader::Load(slot.sent[2].data()).seq, 1);
}

TEST(MailSlot, AckAndProbeBlocksAreExact)
{
    CapturingSlot slot;
    slot.SendAck(0x1234);
    slot.SendProbe(0x5678);
    ASSERT_EQ(slot.sent.size(), 2u);
    // Fields are 16 bits, low byte first. An ACK carries the acknowledged number in its last
    // field; a probe carries its identifier in the first and 0xFFFE as its length.
    EXPECT_EQ(slot.sent[0], (std::vector<uint8_t> {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12}));
    EXPECT_EQ(slot.sent[1], (std::vector<uint8_t> {0x78, 0x56, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(MailSlot, EightFailedWritesThenTheException)
{
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.01);
    CapturingSlot slot;
    slot.fail = true;
    auto start = std::chrono::steady_clock::now();
    try {
        slot.Write("x", 1);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_strFileName, "Mailslot: WriteFile");
        EXPECT_EQ(e.m_lOsError, EAGAIN);
    }
    // The pauses lie between the attempts, with none needed after the eighth: 7 x 100 ms x 0.01
    // gives the 7 ms below.
    EXPECT_EQ(slot.calls, 8);
    // Seven pauses of 100 ms, scaled.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7));
    tw::SetTimeScale(saved);
}

TEST(MailSlot, OnlyAWriteEndWrites)
{
    CMailSlot slot; // a read end until opened otherwise
    // The path is set without opening anything, so that the exceptions have a name to report.
    slot.SetFilePath("\\\\.\\mailslot\\x");
    auto expectDenied = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, CFileException::accessDenied);
            EXPECT_EQ(e.m_lOsError, -1);
            EXPECT_EQ(e.m_strFileName, "\\\\.\\mailslot\\x");
        }
    };
    expectDenied([&] { slot.Write("x", 1); });
    expectDenied([&] { slot.SendAck(1); });
    expectDenied([&] { slot.SendProbe(1); });
    // The refusal comes before the header is touched, so no sequence number is lost.
    EXPECT_EQ(slot.m_hdrOut.seq, 0);
    char b;
    EXPECT_THROW(slot.Read(&b, 1), CNotSupportedException);
    EXPECT_THROW(slot.GetLength(), CNotSupportedException);
    EXPECT_THROW(slot.Open("x", 2), CNotSupportedException);
    EXPECT_EQ(slot.Seek(10, CFile::begin), 0u);
}

TEST(MailSlot, OpensReadsAndReopens)
{
    const std::string name = SlotName("open");
    CMailSlot reader;
    CMailSlot writer;
    CFileException error;
    // With an error object the failure is returned and described there; without one, as in the
    // next call, it is thrown.
    EXPECT_FALSE(writer.Open(name, CMailSlot::modeWriteEnd, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    try {
        writer.Open(name, CMailSlot::modeWriteEnd);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_strFileName, "CreateFile");
    }
    ASSERT_TRUE(reader.Open(name, CMailSlot::modeReadEnd));
    EXPECT_EQ(reader.GetFilePath(), name);
    ASSERT_TRUE(writer.Open(name, CMailSlot::modeWriteEnd));
    std::vector<uint8_t> message = Pattern(1000);
    writer.Write(message.data(), message.size());
    uint16_t count = 0, size = 0;
    ASSERT_TRUE(reader.GetInfo(&count, &size));
    // Three blocks are waiting, yet the count is 1; the size is that of the next block, header
    // included.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 400);
    uint8_t block[LAN_MAX_DATAGRAM];
    EXPECT_EQ(reader.ReadBlock(block, sizeof block), 400u);
    EXPECT_EQ(reader.ReadBlock(block, sizeof block), 400u);
    EXPECT_EQ(reader.ReadBlock(block, sizeof block), 224u);
    EXPECT_EQ(BlockHeader::Load(block).flag, LAN_FLAG_LAST);

    // Opening again closes the first read end: its name is free again.
    ASSERT_TRUE(reader.Open(SlotName("other"), CMailSlot::modeReadEnd));
    CMailSlot second;
    EXPECT_TRUE(second.Open(name, CMailSlot::modeReadEnd));
    CMailSlot third;
    // The name now belongs to the second slot, and a name can have one read end at a time.
    EXPECT_FALSE(third.Open(name, CMailSlot::modeReadEnd, &error));
}
