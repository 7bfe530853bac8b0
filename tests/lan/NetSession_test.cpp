/*
 * Checks how a LAN session ends, probes an idle peer, and carries commands, files and objects over
 * a pair of connected channels. A session is either driven by direct calls on the test's thread or
 * run through its session procedure on another thread, which yields the exit code. Facing it is a
 * CNetChannel, which handles whole messages, or a RawPeer, which shows single blocks and
 * acknowledges nothing by itself. Both ends must be open before anything is sent, and UniqueName
 * keeps the pairs of different tests apart. ScaleGuard shortens the protocol's waits.
 */
#include "lan/NetSession.h"

#include "LanPeer.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "tests/support/TestLeaf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace lantest;

namespace {

// A session that is not started: the test drives it, or runs its session
// procedure on a thread of its own and gets the exit code.
struct Session : CNetSession {
    // These sessions live on the test's stack, so ending one must not delete it. The counters also
    // stay readable after the end.
    Session() : CNetSession(true, 0) { m_bDeleteOnDone = false; }
    int OnChannelIdle() override
    {
        ++idles;
        return CNetSession::OnChannelIdle();
    }
    void OnDone() override { ++dones; }
    // Atomic because the session procedure may raise it on its own thread while the test polls it.
    std::atomic<int> idles {0};
    std::atomic<int> dones {0};
};

// The buffer starts at the full room and shrinks to the count Read returns, so a read of nothing
// gives an empty vector.
std::vector<uint8_t> ReadMessage(CNetChannel& channel, size_t room = 65536)
{
    std::vector<uint8_t> buffer(room);
    buffer.resize(channel.Read(buffer.data(), buffer.size()));
    return buffer;
}

// The code goes first as four bytes, lowest first, and the payload follows without a terminator:
// code 41 with "x" becomes 29 00 00 00 78, five bytes.
std::vector<uint8_t> Command(uint32_t code, const std::string& payload = {})
{
    std::vector<uint8_t> m = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

void Write(CNetChannel& channel, const std::vector<uint8_t>& message)
{
    channel.Write(message.data(), message.size());
}

// The archive is closed before the file's bytes are taken, so that nothing is left behind in the
// archive's buffer.
std::string ArchiveOf(CObject* object)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar.WriteObject(object);
    ar.Close();
    return file.Data();
}

} // namespace

TEST(NetSession, EndFromThePeerEndsWithExitTwoAndNoAnswer)
{
    ScaleGuard scale(0.05);
    Session server;
    CNetChannel client(nullptr, true, 0);
    OpenPair(server.m_channel, client, UniqueName("end"));
    // The procedure blocks until the session ends, so it needs a thread of its own; get() waits
    // for it and returns its exit code.
    auto proc = std::async(std::launch::async, [&] { return CNetSession::SessionProc(&server); });
    Write(client, Command(NETCMD_END));
    EXPECT_EQ(proc.get(), 2u);
    EXPECT_EQ(server.dones, 1);
    // Gives a wrongly sent answer time to arrive; without the pause an empty queue would prove
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client.QueuedBlocks(), 0);
    // Done once only.
    server.DoneSession(0);
    EXPECT_EQ(server.dones, 1);
}

TEST(NetSession, CloseAllSessionsSendsEndUnacknowledged)
{
    ScaleGuard scale(0.05);
    // On the heap because m_bDeleteOnDone keeps its default here and closing deletes the session.
    // Afterwards the pointer must not be used, so the test looks only at the registry and the
    // client's channel.
    auto* server = new CNetSession(true, 0);
    CNetChannel client(nullptr, false, 0); // answers nothing: the END must not wait
    const std::string name = UniqueName("close");
    OpenPair(server->m_channel, client, name);
    server->m_strName = "Close-Me";
    ASSERT_TRUE(server->StartSessionThread("Close-Me"));
    EXPECT_EQ(FindSession("close-me"), server);
    EXPECT_EQ(FindSession("CLOSE-ME"), server);
    CloseAllSessions(); // deletes the session
    EXPECT_EQ(FindSession("close-me"), nullptr);
    EXPECT_EQ(ReadMessage(client), Command(NETCMD_END));
}

// A session ended from another thread while it waits for its peer to
// acknowledge an answer (a client that stopped answering) ends at once, not
// after the answer's seven sends, and the peer is still told NETCMD_END.
TEST(NetSession, EndingASessionCutsItsWaitForAnAcknowledgement)
{
    ScaleGuard scale(1); // seven unanswered sends would take 28 s
    // Answers a command with code 6 and the payload "x". SendPacket then waits for an
    // acknowledgement, which holds the session's thread at the point the test wants to interrupt.
    struct Answering : CNetSession {
        Answering() : CNetSession(true, 0) {}
        int OnPacket() override
        {
            SendPacket("x", 1, 6);
            return 0;
        }
    };
    const std::string name = UniqueName("stalled");
    RawPeer peer;
    // The order matters: a write end can be opened only when the read end it leads to exists. The
    // peer's read end comes first, then the session's channel, then the peer's write end.
    peer.OpenIn(name);
    auto* server = new Answering;
    ASSERT_TRUE(server->m_channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    peer.OpenOut(name);
    ASSERT_TRUE(server->StartSessionThread(name));
    // One block with the last flag is a whole message, here command 0x15. The length 4 is given
    // because the literal contains zero bytes.
    peer.Send(Block(1, 1, LAN_FLAG_LAST, std::string("\x15\0\0\0", 4)));
    // The command is acknowledged, then answered; the answer is not.
    std::vector<uint8_t> got;
    // Skips acknowledgements until the first block that is not one, which is the answer. An empty
    // result means that nothing came in time.
    do
        got = peer.Next(20000);
    while (!got.empty() && RawPeer::Header(got).length == LAN_LEN_ACK);
    ASSERT_FALSE(got.empty());

    // The clock starts once the answer has been seen, so the session is already waiting. One send
    // waits 4 s (28 s / 7), so a limit of 3 s fails even if only a single wait is sat out.
    const auto start = std::chrono::steady_clock::now();
    server->DoneSession(1); // and deletes it
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    bool told = false;
    // Reads until the line falls silent, since the END need not be the first block to come. Only
    // the bytes behind the block header are compared.
    for (got = peer.Next(5000); !got.empty(); got = peer.Next(5000))
        told = told || std::string(got.begin() + BlockHeader::kSize, got.end()) == std::string("\3\0\0\0", 4);
    EXPECT_TRUE(told);
}

TEST(NetSession, IdleSessionProbesThenEndsWithTheExceptionCode)
{
    ScaleGuard scale;
    const std::string name = UniqueName("probe");
    RawPeer peer; // never answers
    peer.OpenIn(name);
    Session server;
    ASSERT_TRUE(server.m_channel.OpenChannel(".", name.c_str(), "SelfServ", "SelfClnt"));
    auto proc = std::async(std::launch::async, [&] { return CNetSession::SessionProc(&server); });
    // The first limit is ten times the next one because the session's idle time has to pass before
    // the first probe.
    EXPECT_EQ(RawPeer::Header(peer.Next(1000000)).length, LAN_LEN_PROBE);
    EXPECT_EQ(RawPeer::Header(peer.Next(100000)).length, LAN_LEN_PROBE);
    std::vector<uint8_t> end = peer.Next(100000);
    // The expected block takes its number from the received one, so the test fixes the flags and
    // payload but not the sequence number.
    EXPECT_EQ(end, Block(RawPeer::Header(end).seq, RawPeer::Header(end).seq, LAN_FLAG_LAST, std::string("\3\0\0\0", 4)));
    EXPECT_EQ(proc.get(), SESSION_EXIT_EXCEPTION);
    // Two probes went out but the idle handler ran once: repeating a probe does not count as a new
    // idle period.
    EXPECT_EQ(server.idles, 1);
}

TEST(NetSession, AnsweredProbeKeepsTheSessionReading)
{
    ScaleGuard scale;
    Session server;
    CNetChannel client(nullptr, true, LAN_IDLE_NEVER);
    OpenPair(server.m_channel, client, UniqueName("alive"));
    auto proc = std::async(std::launch::async, [&] { return CNetSession::SessionProc(&server); });
    auto start = std::chrono::steady_clock::now();
    // Polls for the first idle call, with a limit of 20 s so that a session that never probes
    // fails the test instead of hanging it.
    while (server.idles == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.idles, 1);
    // A timeout is the wanted result: the procedure is still running after its probe was answered.
    EXPECT_EQ(proc.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    Write(client, Command(NETCMD_END));
    EXPECT_EQ(proc.get(), 2u);
}

TEST(NetSession, ReceiveBufferHoldsOnlyTheLastMessage)
{
    ScaleGuard scale(0.05);
    Session server;
    CNetChannel client(nullptr, true, 0);
    OpenPair(server.m_channel, client, UniqueName("buffer"));
    // All four messages are written before the first read, so the session's channel has to queue
    // them in order. This one takes 4 + 28 = 32 bytes, the next only 5.
    Write(client, Command(40, "Connect PC-A secret-password"));
    Write(client, Command(41, "x"));
    std::vector<uint8_t> big = Pattern(1300);
    Write(client, big);
    Write(client, Command(42));

    ASSERT_TRUE(server.ReadPacket());
    ASSERT_TRUE(server.ReadPacket());
    EXPECT_EQ(server.ReceivedCommand(), 41u);
    EXPECT_EQ(server.m_nRecvLength, 5u);
    // Nothing of the longer message before it shows behind the short one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(server.ReceivedPayload())), "x");
    // Bytes 5 to 39 cover all that the 32-byte message had left behind the new one.
    EXPECT_EQ(std::vector<uint8_t>(server.m_pRecvBuf.get() + 5, server.m_pRecvBuf.get() + 40), std::vector<uint8_t>(35, 0));
    // Longer than 1176: cut, its other blocks dropped.
    ASSERT_TRUE(server.ReadPacket());
    EXPECT_EQ(server.m_nRecvLength, LAN_MESSAGE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(server.m_pRecvBuf.get(), server.m_pRecvBuf.get() + LAN_MESSAGE_SIZE),
              std::vector<uint8_t>(big.begin(), big.begin() + LAN_MESSAGE_SIZE));
    ASSERT_TRUE(server.ReadPacket());
    EXPECT_EQ(server.ReceivedCommand(), 42u);
    // Nothing more: no message, no exception.
    EXPECT_FALSE(server.ReadPacket());
    // 1176 - 3 = 1173 bytes of payload and 4 of command make 1177, one more than a message holds.
    std::vector<uint8_t> tooLong(LAN_MESSAGE_SIZE - 3);
    EXPECT_THROW(server.SendPacket(tooLong.data(), static_cast<uint32_t>(tooLong.size()), 20), CFileException);
}

TEST(NetSession, FilesTravelInBufferSizedMessages)
{
    ScaleGuard scale(0.05);
    Session sender, receiver;
    CNetChannel raw(nullptr, true, 0);
    OpenPair(sender.m_channel, raw, UniqueName("file"));
    std::vector<uint8_t> bytes = Pattern(2500);
    CMemFile file(std::string(bytes.begin(), bytes.end()));
    file.Seek(100, CFile::begin);
    // Length 0 sends from the current position to the end: 2500 - 100 = 2400 bytes.
    sender.SendFile(&file, 0);
    std::vector<uint8_t> header = ReadMessage(raw);
    // Command 12, then the length 2400 = 0x0960 with its lowest byte first, then eight zero bytes.
    EXPECT_EQ(header, (std::vector<uint8_t> {12, 0, 0, 0, 0x60, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> joined;
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> m = ReadMessage(raw);
        sizes.push_back(m.size());
        joined.insert(joined.end(), m.begin(), m.end());
    }
    // 2400 = 1176 + 1176 + 48; body messages carry no command code, so joining them gives the
    // file.
    EXPECT_EQ(sizes, (std::vector<size_t> {1176, 1176, 48}));
    EXPECT_EQ(joined, std::vector<uint8_t>(bytes.begin() + 100, bytes.end()));

    // A body shorter than announced ends the transfer on the sending side
    // instead of leaving the peer to wait.
    file.Seek(0, CFile::begin);
    EXPECT_THROW(sender.SendFile(&file, 3000), CFileException);
}

TEST(NetSession, ReceiveFileChecksWhatThePeerAnnounced)
{
    ScaleGuard scale(0.05);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> messages;
        bool ok;
        std::string stored;
    };
    // Builds a 12-byte payload with the length in the first four bytes, lowest first, and zeros
    // behind it.
    auto header = [](uint32_t length) {
        std::string p(12, '\0');
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<char>(length >> (8 * i));
        return Command(NETCMD_FILE, p);
    };
    // In the last row 4 bytes are announced. The first 3 are stored, but 3 more would make 6, so
    // the second message is refused whole and "abc" remains.
    const Case cases[] = {
        {"two messages", {header(6), {'a', 'b', 'c'}, {'d', 'e', 'f'}}, true, "abcdef"},
        {"nothing announced", {header(0)}, true, ""},
        {"no header", {Command(NETCMD_OBJECT, std::string(1, '\0'))}, false, ""},
        {"above the cap", {header(LAN_MAX_FILE_LENGTH + 1)}, false, ""},
        {"more than announced", {header(4), {'a', 'b', 'c'}, {'d', 'e', 'f'}}, false, "abc"},
    };
    for (const Case& c : cases) {
        // A new pair for each row, so that messages a refused transfer left unread cannot reach
        // the next one.
        Session receiver;
        CNetChannel client(nullptr, true, 0);
        OpenPair(receiver.m_channel, client, UniqueName("recv"));
        for (const auto& m : c.messages)
            Write(client, m);
        CMemFile file;
        bool ok = true;
        try {
            receiver.ReceiveFile(&file);
        } catch (const CFileException&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(file.Data(), c.stored) << c.what;
    }
}

TEST(NetSession, ObjectsTravelIn4096ByteMessagesAndArriveWhole)
{
    ScaleGuard scale(0.05);
    CTestLeaf blob;
    blob.m_text = "x";
    size_t overhead = ArchiveOf(&blob).size() - 1;
    // The text has 4998 - overhead characters; with the overhead and the two extra prefix bytes
    // that makes 5000, sent as 4096 + 904.
    blob.m_text = std::string(5000 - overhead - 2, 'o'); // the length prefix grows by two bytes
    ASSERT_EQ(ArchiveOf(&blob).size(), 5000u);

    Session sender;
    CNetChannel raw(nullptr, true, 0);
    OpenPair(sender.m_channel, raw, UniqueName("obj"));
    sender.SendObject(&blob);
    EXPECT_EQ(ReadMessage(raw), Command(NETCMD_OBJECT, std::string(1, '\0')));
    EXPECT_EQ(ReadMessage(raw).size(), 4096u);
    EXPECT_EQ(ReadMessage(raw).size(), 904u);

    // Received whole, however the peer cut the archive: in 4096-byte
    // messages, or as one message larger than the archive's buffer.
    std::string stored = ArchiveOf(&blob);
    for (size_t piece : {size_t(4096), stored.size()}) {
        Session receiver;
        CNetChannel client(nullptr, true, 0);
        OpenPair(receiver.m_channel, client, UniqueName("obj-in"));
        Write(client, Command(NETCMD_OBJECT, std::string(1, '\0')));
        for (size_t at = 0; at < stored.size(); at += piece)
            client.Write(stored.data() + at, std::min(piece, stored.size() - at));
        // The caller owns the received object; the cast pointer below is valid only as long as
        // this holder.
        std::unique_ptr<CObject> object(receiver.ReceiveObject());
        auto* got = dynamic_cast<CTestLeaf*>(object.get());
        ASSERT_NE(got, nullptr) << piece;
        EXPECT_EQ(got->m_text, blob.m_text) << piece;
    }
}

TEST(NetSession, BadObjectBytesAreAnArchiveFault)
{
    ScaleGuard scale(0.05);
    Session receiver;
    CNetChannel client(nullptr, true, 0);
    OpenPair(receiver.m_channel, client, UniqueName("badobj"));
    Write(client, Command(NETCMD_OBJECT, std::string(1, '\0')));
    // A new class record naming a class nobody has.
    const std::string bytes = std::string("\xFF\xFF\x00\x00\x07\x00", 6) + "CNobody";
    // The record is a new-class tag, a schema number of 0 and a name length of 7, followed by the
    // seven letters.
    client.Write(bytes.data(), bytes.size());
    EXPECT_THROW(receiver.ReceiveObject(), CArchiveException);
}
