// One side of a LAN conversation, for the end-to-end tests and the
// benchmarks: two of these, in two processes or two network namespaces,
// exchange a file and an archived object each way over the LAN transport
// and check every byte.
//
//   twlanpeer --role client|server --name SESSION [--peer COMPUTER]
//             [--me COMPUTER] [--bind ADDRESS] [--server-address ADDRESS]
//             [--port N] [--file BYTES] [--object BYTES] [--one-way]
//   twlanpeer --idle-sessions N
//
// Without --peer both run on one computer ("SelfServ"/"SelfClnt"). The
// client speaks first; the server binds its end to the address that first
// datagram comes from, as the dispatcher binds a session to its request's.
// --one-way sends the file from the client only and prints the rate.
// --idle-sessions starts N sessions that wait for clients and prints the
// process's resident memory.
#include "lan/NetSession.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "platform/MemFile.h"
#include "tests/support/TestLeaf.h"
#include "platform/TimeScale.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string role, name, peer, me, bind, serverAddress;
    uint16_t port = DEFAULT_IPPORT_MAILSLOT;
    uint32_t fileBytes = 1024 * 1024;
    uint32_t objectBytes = 20 * 1024;
    bool oneWay = false;
    int idleSessions = 0;
};

std::string Pattern(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Sends of one block before a write fails. The exchange shows that what is
// sent arrives once and intact; the protocol's own limits (7 sends, the 30 s
// read wait) have tests of their own. Run fifty times faster, those limits
// would fail a run whenever the other process is not scheduled for half a
// second on a busy machine, so both sides allow some two seconds.
constexpr uint16_t kSends = 25;

struct Peer : CNetSession {
    Peer() : CNetSession(true, LAN_IDLE_NEVER)
    {
        m_bDeleteOnDone = false;
        m_channel.m_nMaxSends = kSends;
        m_channel.m_nReadTimeout = kSends * m_channel.m_nAckTimeout;
    }
};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "twlanpeer: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void Open(Peer& session, const Options& o)
{
    bool local = o.peer.empty();
    bool server = o.role == "server";
    std::string remote = local ? "." : o.peer;
    std::string dir = server ? o.peer : tw::MailslotComputerName();
    std::string localDir = local ? (server ? "SelfServ" : "SelfClnt") : dir;
    std::string remoteDir = local ? (server ? "SelfClnt" : "SelfServ") : dir;
    CFileException error;
    tw::MailslotPeer client;
    if (server && !local) {
        // The block itself is lost: the client sends it again.
        CMailSlot first;
        if (!first.Open("\\\\.\\mailslot\\&tw\\" + localDir + "\\" + SplitChannelName(o.name), CMailSlot::modeReadEnd,
                        &error))
            Fail("cannot make the read end (error " + std::to_string(error.m_lOsError) + ")");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (uint16_t count = 0; first.GetInfo(&count, nullptr), count == 0;) {
            if (std::chrono::steady_clock::now() > deadline)
                Fail("the client never spoke");
            first.Wait(1000);
        }
        uint8_t block[LAN_MAX_DATAGRAM];
        first.ReadBlock(block, sizeof block);
        client = first.m_from;
        first.Close();
    }
    if (session.m_channel.OpenChannel(remote.c_str(), o.name.c_str(), localDir.c_str(), remoteDir.c_str(), &error,
                                      server && !local ? &client : nullptr))
        return;
    if (!session.m_channel.m_readSlot.IsOpen())
        Fail("cannot make the read end (error " + std::to_string(error.m_lOsError) + ")");
    // On one computer the other side's read end may not be there yet.
    std::string writeName = "\\\\.\\mailslot\\&tw\\" + remoteDir + "\\" + SplitChannelName(o.name);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!session.m_channel.m_writeSlot.Open(writeName, CMailSlot::modeWriteEnd, &error)) {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("the other side never made its read end");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session.m_channel.StartReader();
}

// The side that finishes first stays long enough for the other to resend
// a block whose ACK was lost (all its sends, in program time), and answers.
void Linger()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(tw::ScaledMs(kSends * 4000 + 1000)));
}

void WaitPacket(Peer& session, uint32_t code)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!session.ReadPacket()) {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("no message came");
    }
    if (session.ReceivedCommand() != code)
        Fail("unexpected message " + std::to_string(session.ReceivedCommand()));
}

void SendBoth(Peer& session, const Options& o, uint32_t seed)
{
    CMemFile file(Pattern(o.fileBytes, seed));
    session.SendFile(&file, 0);
    CTestLeaf object;
    object.m_text = Pattern(o.objectBytes, seed + 1);
    session.SendObject(&object);
}

void ReceiveBoth(Peer& session, const Options& o, uint32_t seed)
{
    CMemFile file;
    session.ReceiveFile(&file);
    if (file.Data() != Pattern(o.fileBytes, seed))
        Fail("the file arrived changed (" + std::to_string(file.Data().size()) + " bytes)");
    std::unique_ptr<CObject> object(session.ReceiveObject());
    auto* got = dynamic_cast<CTestLeaf*>(object.get());
    if (!got || got->m_text != Pattern(o.objectBytes, seed + 1))
        Fail("the object arrived changed");
}

int RunClient(Peer& session, const Options& o)
{
    session.SendPacket("hello", 6, NETCMD_READY);
    auto start = std::chrono::steady_clock::now();
    if (o.oneWay) {
        CMemFile file(Pattern(o.fileBytes, 1));
        session.SendFile(&file, 0);
        WaitPacket(session, NETCMD_READY);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%u bytes in %.3f s: %.2f MB/s\n", o.fileBytes, seconds, o.fileBytes / seconds / 1e6);
        return 0;
    }
    SendBoth(session, o, 1);
    ReceiveBoth(session, o, 3);
    session.SendPacket("done", 5, NETCMD_READY);
    std::printf("client: exchanged %u-byte files and %u-byte objects both ways\n", o.fileBytes, o.objectBytes);
    // The server may still wait for the ACK of its last block (the first
    // one lost): stay to acknowledge its resends.
    Linger();
    return 0;
}

int RunServer(Peer& session, const Options& o)
{
    WaitPacket(session, NETCMD_READY);
    if (o.oneWay) {
        CMemFile file;
        session.ReceiveFile(&file);
        if (file.Data() != Pattern(o.fileBytes, 1))
            Fail("the file arrived changed");
        // Acknowledged: the client has everything and waits for nothing.
        session.SendPacket("ok", 3, NETCMD_READY);
        return 0;
    }
    ReceiveBoth(session, o, 1);
    SendBoth(session, o, 3);
    WaitPacket(session, NETCMD_READY);
    std::printf("server: exchanged %u-byte files and %u-byte objects both ways\n", o.fileBytes, o.objectBytes);
    Linger();
    return 0;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int RunIdleSessions(int count)
{
    long before = ResidentKiB();
    std::vector<CNetSession*> sessions;
    for (int i = 0; i < count; ++i) {
        auto* session = new CNetSession(true, 0);
        std::string name = "idle" + std::to_string(i);
        // Clients on another computer that have not spoken yet.
        if (!session->m_channel.OpenChannel("IDLECLIENT", name.c_str(), "IDLECLIENT", "IDLECLIENT"))
            Fail("cannot open session " + name);
        session->m_strName = name;
        if (!session->StartSessionThread(name))
            Fail("cannot start session " + name);
        sessions.push_back(session);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = ResidentKiB();
    std::printf("%d idle sessions: resident %ld KiB (%ld KiB before them, %.1f KiB each)\n", count, after, before,
                static_cast<double>(after - before) / count);
    CloseAllSessions();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value of " + a);
            return argv[++i];
        };
        if (a == "--role") o.role = value();
        else if (a == "--name") o.name = value();
        else if (a == "--peer") o.peer = value();
        else if (a == "--me") o.me = value();
        else if (a == "--bind") o.bind = value();
        else if (a == "--server-address") o.serverAddress = value();
        else if (a == "--port") o.port = static_cast<uint16_t>(std::stoi(value()));
        else if (a == "--file") o.fileBytes = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--object") o.objectBytes = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--one-way") o.oneWay = true;
        else if (a == "--idle-sessions") o.idleSessions = std::stoi(value());
        else Fail("unknown argument " + a);
    }
    if (o.idleSessions > 0)
        return RunIdleSessions(o.idleSessions);
    if ((o.role != "client" && o.role != "server") || o.name.empty())
        Fail("--role client|server and --name are needed");
    tw::MailslotSettings settings;
    settings.computerName = o.me;
    if (o.role == "server" && !o.peer.empty()) {
        settings.port = o.port;
        settings.bindAddress = o.bind;
    }
    if (!tw::ConfigureMailslots(settings))
        Fail("bad computer name");
    if (o.role == "client" && !o.peer.empty() && !tw::SetComputerAddress(o.peer, o.serverAddress, o.port))
        Fail("cannot resolve " + o.serverAddress);
    Peer session;
    try {
        Open(session, o);
        if (tw::MailslotNetworkError() != 0)
            Fail("UDP socket: error " + std::to_string(tw::MailslotNetworkError()));
        return o.role == "client" ? RunClient(session, o) : RunServer(session, o);
    } catch (const CFileException& e) {
        Fail(std::string("file exception ") + std::to_string(e.m_cause) + " " + e.m_strFileName);
    } catch (const CException& e) {
        Fail(e.what());
    }
}
