#include "platform/Mailslot.h"
#include "platform/TimeScale.h"
#include "platform/WinApp.h"
#include "tests/support/UdpComputer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Each test uses its own slot names: the directory is shared by the tests
// of this user.
std::string Local(const std::string& path)
{
    return "\\\\.\\mailslot\\" + path + "\\" + std::to_string(::getpid());
}

struct SlotGuard {
    HANDLE h;
    explicit SlotGuard(HANDLE handle) : h(handle) {}
    ~SlotGuard()
    {
        if (h != INVALID_HANDLE_VALUE)
            tw::CloseMailslot(h);
    }
};

std::string ReadOne(HANDLE slot)
{
    char buffer[512];
    uint32_t got = 0;
    if (!tw::ReadMailslot(slot, buffer, sizeof buffer, &got))
        return "<error " + std::to_string(errno) + ">";
    return std::string(buffer, got);
}

} // namespace

TEST(Mailslot, NamesAreCheckedBeforeUse)
{
    struct Case {
        const char* name;
        bool ok;
        const char* computer;
        const char* path;
    };
    const Case cases[] = {
        {"\\\\.\\mailslot\\&tw&dsp", true, ".", "&tw&dsp"},
        {"\\\\client-7\\MAILSLOT\\&tw\\CLIENT-7\\&tw&cp&p\\o", true, "CLIENT-7", "&tw\\CLIENT-7\\&tw&cp&p\\o"},
        {"\\\\.\\mailslot\\", false, "", ""},                  // no path
        {"\\\\.\\pipe\\x", false, "", ""},                     // not a mailslot
        {"\\\\.\\mailslot\\a\\\\b", false, "", ""},            // empty component
        {"\\\\.\\mailslot\\a\\..\\b", false, "", ""},          // dot-dot component
        {"\\\\.\\mailslot\\a/b", false, "", ""},               // slash
        {"\\\\.\\mailslot\\a\nb", false, "", ""},              // control byte
        {"\\\\SIXTEEN-CHARS-XX\\mailslot\\a", false, "", ""}, // computer too long
        {"\\\\bad_name\\mailslot\\a", false, "", ""},          // computer with '_'
        {"//./mailslot/a", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string computer, path;
        EXPECT_EQ(tw::SplitMailslotName(c.name, computer, path), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(computer, c.computer) << c.name;
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
    EXPECT_FALSE(tw::IsValidMailslotPath(std::string(256, 'a')));
    EXPECT_TRUE(tw::IsValidMailslotPath(std::string(255, 'a')));
    EXPECT_TRUE(tw::IsValidSessionName("&tw&cp&pr.0"));
    EXPECT_TRUE(tw::IsValidSessionName(std::string(64, 'x')));
    EXPECT_FALSE(tw::IsValidSessionName(std::string(65, 'x')));
    EXPECT_FALSE(tw::IsValidSessionName("a\\b"));
    EXPECT_FALSE(tw::IsValidSessionName(""));
    EXPECT_TRUE(tw::IsValidComputerName("PC-01"));
    EXPECT_FALSE(tw::IsValidComputerName("PC 01"));
}

TEST(Mailslot, ReadEndTakesWholeDatagramsInOrder)
{
    SlotGuard reader(tw::CreateMailslot(Local("order"), 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    // Names are compared ignoring case, as the writer may spell them either way.
    std::string upper = Local("ORDER");
    SlotGuard writer(tw::OpenMailslot(upper));
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);

    uint32_t count = 7, size = 7;
    ASSERT_TRUE(tw::GetMailslotInfo(reader.h, &count, &size));
    EXPECT_EQ(count, 0u);

    ASSERT_TRUE(tw::WriteMailslot(writer.h, "first", 5));
    ASSERT_TRUE(tw::WriteMailslot(writer.h, "2", 1));
    ASSERT_TRUE(tw::GetMailslotInfo(reader.h, &count, &size));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 5u);

    // A buffer too small for the datagram leaves it in place.
    char small[3];
    uint32_t got = 0;
    EXPECT_FALSE(tw::ReadMailslot(reader.h, small, sizeof small, &got));
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(ReadOne(reader.h), "first");
    EXPECT_EQ(ReadOne(reader.h), "2");

    // Above the slot's maximum: refused, the next one still comes.
    std::string big(441, 'b');
    ASSERT_TRUE(tw::WriteMailslot(writer.h, big.data(), static_cast<uint32_t>(big.size())));
    std::string max(440, 'm');
    ASSERT_TRUE(tw::WriteMailslot(writer.h, max.data(), static_cast<uint32_t>(max.size())));
    EXPECT_EQ(ReadOne(reader.h), max);
}

TEST(Mailslot, OneLiveReaderPerNameAndStaleFilesReplaced)
{
    const std::string name = Local("owner");
    HANDLE first = tw::CreateMailslot(name, 440, 1000);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tw::CreateMailslot(name, 440, 1000), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(tw::CloseMailslot(first));

    // Nobody reads: opening a write end fails as "file not found".
    EXPECT_EQ(tw::OpenMailslot(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, ENOENT);

    // A socket file left by a process that died (bound, then closed).
    std::string computer, path;
    ASSERT_TRUE(tw::SplitMailslotName(name, computer, path));
    std::string file = tw::MailslotSocketPath(path);
    int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, file.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    EXPECT_EQ(tw::OpenMailslot(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, ENOENT);
    SlotGuard again(tw::CreateMailslot(name, 440, 1000));
    EXPECT_NE(again.h, INVALID_HANDLE_VALUE);

    // A name that is another's with ".lock" after it is a slot of its own:
    // making it leaves the other's files alone, and the other's end leaves
    // its files alone.
    SlotGuard lockLike(tw::CreateMailslot(name + ".lock", 440, 1000));
    ASSERT_NE(lockLike.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tw::CreateMailslot(name, 440, 1000), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(tw::CloseMailslot(again.h));
    again.h = INVALID_HANDLE_VALUE;
    SlotGuard writer(tw::OpenMailslot(name + ".lock"));
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(tw::WriteMailslot(writer.h, "x", 1));
    EXPECT_EQ(ReadOne(lockLike.h), "x");
}

TEST(Mailslot, LongNamesAreHashedIntoTheDirectory)
{
    std::string longPath = "&tw\\" + std::string(200, 'x') + "\\" + std::to_string(::getpid());
    std::string file = tw::MailslotSocketPath(longPath);
    ASSERT_FALSE(file.empty());
    EXPECT_LT(file.size(), sizeof(sockaddr_un::sun_path));
    EXPECT_EQ(tw::MailslotSocketPath(longPath), file);
    EXPECT_NE(tw::MailslotSocketPath(longPath + "y"), file);
    SlotGuard reader(tw::CreateMailslot("\\\\.\\mailslot\\" + longPath, 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    SlotGuard writer(tw::OpenMailslot("\\\\.\\mailslot\\" + longPath));
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(tw::WriteMailslot(writer.h, "x", 1));
    EXPECT_EQ(ReadOne(reader.h), "x");
}

TEST(Mailslot, WaitsWithALimitAndCanBeWoken)
{
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.01);
    SlotGuard reader(tw::CreateMailslot(Local("wait"), 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tw::WaitMailslot(reader.h, 1000), 0);
    char buffer[8];
    uint32_t got;
    EXPECT_FALSE(tw::ReadMailslot(reader.h, buffer, sizeof buffer, &got));
    EXPECT_EQ(errno, ETIMEDOUT);
    tw::WakeMailslot(reader.h);
    EXPECT_EQ(tw::WaitMailslot(reader.h, INFINITE_WAIT), 0);
    SlotGuard writer(tw::OpenMailslot(Local("wait")));
    ASSERT_TRUE(tw::WriteMailslot(writer.h, "w", 1));
    EXPECT_EQ(tw::WaitMailslot(reader.h, INFINITE_WAIT), 1);
    tw::SetTimeScale(saved);
}

// Another computer, played by a plain UDP socket of the test: its datagrams
// carry the envelope; what the layer sends back to it carries one too.
TEST(Mailslot, OtherComputersSpeakUdpWithAnEnvelope)
{
    SlotGuard reader(tw::CreateMailslot(Local("net"), 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(tw::MailslotNetworkError(), 0);
    uint16_t port = tw::MailslotNetworkPort();
    ASSERT_NE(port, 0);

    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    socklen_t len = sizeof self;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&self), &len);
    sockaddr_in layer {};
    layer.sin_family = AF_INET;
    layer.sin_port = htons(port);
    layer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::string path = "net\\" + std::to_string(::getpid());
    auto envelope = [](const std::string& computer, const std::string& target, const std::string& payload) {
        std::string d;
        d += '\x01';
        d += static_cast<char>(computer.size());
        d += computer;
        d += static_cast<char>(target.size());
        d += target;
        return d + payload;
    };
    auto send = [&](const std::string& datagram) {
        ::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&layer), sizeof layer);
    };
    // Refused before they become names: bad version, bad computer, bad path,
    // truncated envelope. Then one good datagram (path in another case).
    send("\x02" + envelope("PEER", path, "v2").substr(1));
    send(envelope("PE_ER", path, "bad name"));
    send(envelope("PEER", "a\\\\b", "bad path"));
    send(std::string("\x01\x04PE", 4));
    send(envelope("peer", "NET\\" + std::to_string(::getpid()), "hello"));
    ASSERT_EQ(tw::WaitMailslot(reader.h, 5000), 1);
    char got[16];
    uint32_t length = 0;
    tw::MailslotPeer from;
    ASSERT_TRUE(tw::ReadMailslot(reader.h, got, sizeof got, &length, &from));
    EXPECT_EQ(std::string(got, length), "hello");
    EXPECT_EQ(from, tw::MailslotPeer::At(INADDR_LOOPBACK, ntohs(self.sin_port)));
    uint32_t count = 1;
    ASSERT_TRUE(tw::GetMailslotInfo(reader.h, &count, nullptr));
    EXPECT_EQ(count, 0u);

    // Where PEER is comes from a session set up from it, not from the
    // datagram: a write end bound to the address reaches the test.
    SlotGuard writer(tw::OpenMailslot("\\\\Peer\\mailslot\\&tw\\back"));
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(tw::BindMailslot(writer.h, from));
    ASSERT_TRUE(tw::WriteMailslot(writer.h, "reply", 5));
    pollfd fd {peer, POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1);
    char buffer[256];
    ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), envelope(tw::MailslotComputerName(), "&tw\\back", "reply"));

    // An unknown computer is a silent drop.
    SlotGuard nowhere(tw::OpenMailslot("\\\\NOWHERE\\mailslot\\x"));
    ASSERT_NE(nowhere.h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(tw::WriteMailslot(nowhere.h, "lost", 4));
    ::close(peer);
}

// Where another computer is comes from whoever set it (the user's address
// for the server, a session set up from it): a datagram under its name from
// elsewhere moves nothing, neither write ends opened before nor those
// opened after.
TEST(Mailslot, ADatagramUnderAComputersNameDoesNotMoveIt)
{
    SlotGuard reader(tw::CreateMailslot(Local("moved"), 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    const uint16_t port = tw::MailslotNetworkPort();
    testnet::UdpComputer real("127.0.0.3", port), other("127.0.0.4", port);
    ASSERT_TRUE(real.Bound() && other.Bound());
    ASSERT_TRUE(tw::SetComputerAddress("REALPC", "127.0.0.3", real.Port()));
    SlotGuard before(tw::OpenMailslot("\\\\REALPC\\mailslot\\x"));
    other.Send("REALPC", "moved\\" + std::to_string(::getpid()), "under its name");
    ASSERT_EQ(tw::WaitMailslot(reader.h, 5000), 1);
    EXPECT_EQ(ReadOne(reader.h), "under its name");
    SlotGuard after(tw::OpenMailslot("\\\\REALPC\\mailslot\\y"));
    ASSERT_TRUE(tw::WriteMailslot(before.h, "1", 1));
    ASSERT_TRUE(tw::WriteMailslot(after.h, "2", 1));
    auto got = real.ReceiveAll(std::chrono::milliseconds(300));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload + got[1].payload, "12");
    EXPECT_TRUE(other.ReceiveAll(std::chrono::milliseconds(100)).empty());
    tw::MailslotPeer known;
    ASSERT_TRUE(tw::MailslotComputerPeer("REALPC", known));
    EXPECT_EQ(known.ToString(), "127.0.0.3:" + std::to_string(real.Port()));
}

// A read end bound to a peer takes that peer's datagrams only: one bound to
// another computer's address hears nobody else, from the network or from
// here; one bound to this computer hears nothing from the network. Each
// datagram says where it came from.
TEST(Mailslot, ABoundReadEndHearsItsPeerOnly)
{
    SlotGuard remote(tw::CreateMailslot(Local("bound-remote"), 440, 1000));
    SlotGuard here(tw::CreateMailslot(Local("bound-here"), 440, 1000));
    ASSERT_NE(remote.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(here.h, INVALID_HANDLE_VALUE);
    const uint16_t port = tw::MailslotNetworkPort();
    testnet::UdpComputer peer("127.0.0.3", port), other("127.0.0.4", port);
    ASSERT_TRUE(peer.Bound() && other.Bound());
    const tw::MailslotPeer peerAt = tw::MailslotPeer::At(0x7F000003, peer.Port());
    // A datagram that came before the binding is judged when it is read.
    other.Send("PEER", "bound-remote\\" + std::to_string(::getpid()), "early");
    ASSERT_EQ(tw::WaitMailslot(remote.h, 5000), 1);
    ASSERT_TRUE(tw::BindMailslot(remote.h, peerAt));
    ASSERT_TRUE(tw::BindMailslot(here.h, tw::MailslotPeer::Local()));

    SlotGuard toRemote(tw::OpenMailslot(Local("bound-remote")));
    SlotGuard toHere(tw::OpenMailslot(Local("bound-here")));
    ASSERT_TRUE(tw::WriteMailslot(toRemote.h, "local", 5));
    for (auto* computer : {&other, &peer}) {
        computer->Send("PEER", "bound-remote\\" + std::to_string(::getpid()), computer == &peer ? "peer" : "other");
        computer->Send("PEER", "bound-here\\" + std::to_string(::getpid()), "network");
    }
    ASSERT_TRUE(tw::WriteMailslot(toHere.h, "here", 4));

    char got[16];
    uint32_t n = 0;
    tw::MailslotPeer from;
    ASSERT_TRUE(tw::ReadMailslot(remote.h, got, sizeof got, &n, &from));
    EXPECT_EQ(std::string(got, n), "peer");
    EXPECT_EQ(from, peerAt);
    ASSERT_TRUE(tw::ReadMailslot(here.h, got, sizeof got, &n, &from));
    EXPECT_EQ(std::string(got, n), "here");
    EXPECT_EQ(from, tw::MailslotPeer::Local());
    // Nothing else waits, and a small buffer is no way round the binding.
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.01);
    for (HANDLE h : {remote.h, here.h}) {
        uint32_t count = 1;
        ASSERT_TRUE(tw::GetMailslotInfo(h, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(tw::ReadMailslot(h, got, 2, &n));
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    tw::SetTimeScale(saved);
    // A write end to another computer can only be bound to an address.
    SlotGuard writer(tw::OpenMailslot("\\\\PEER\\mailslot\\x"));
    EXPECT_FALSE(tw::BindMailslot(writer.h, tw::MailslotPeer::Local()));
    EXPECT_EQ(errno, EINVAL);
}

// A burst from the network larger than a local datagram socket holds (ten
// on Debian) is not lost: what the socket has no room for waits beside it,
// and everything is read in the order it came.
TEST(Mailslot, ABurstFromTheNetworkIsReadWholeAndInOrder)
{
    SlotGuard reader(tw::CreateMailslot(Local("burst"), 440, 1000));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    testnet::UdpComputer peer("127.0.0.3", tw::MailslotNetworkPort());
    ASSERT_TRUE(peer.Bound());
    const std::string path = "burst\\" + std::to_string(::getpid());
    for (int i = 0; i < 200; ++i)
        peer.Send("PEER", path, "datagram " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> got;
    for (uint32_t count = 1; got.size() < 300;) {
        ASSERT_TRUE(tw::GetMailslotInfo(reader.h, &count, nullptr));
        if (count == 0)
            break;
        got.push_back(ReadOne(reader.h));
    }
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(got[i], "datagram " + std::to_string(i));
}

// What no read end takes -- a path nobody reads, or one whose read end is
// bound to another peer -- goes to the sink, with its path and sender; once
// a read end exists for the path, its peer's datagrams go to it, and one the
// sink kept can be handed to it as if it came now.
TEST(Mailslot, DatagramsNoReadEndTakesGoToTheSink)
{
    SlotGuard bound(tw::CreateMailslot(Local("sink-bound"), 440, 1000));
    ASSERT_NE(bound.h, INVALID_HANDLE_VALUE);
    const uint16_t port = tw::MailslotNetworkPort();
    testnet::UdpComputer peer("127.0.0.3", port), other("127.0.0.4", port);
    ASSERT_TRUE(peer.Bound() && other.Bound());
    const tw::MailslotPeer peerAt = tw::MailslotPeer::At(0x7F000003, peer.Port());
    ASSERT_TRUE(tw::BindMailslot(bound.h, peerAt));

    struct Seen {
        std::string path, payload;
        tw::MailslotPeer from;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    tw::SetUnclaimedDatagramSink([&](std::string_view path, const uint8_t* payload, size_t size,
                                     const tw::MailslotPeer& from) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({std::string(path), std::string(reinterpret_cast<const char*>(payload), size), from});
    });
    const std::string pid = std::to_string(::getpid());
    peer.Send("PEER", "sink-later\\" + pid, "nobody reads");
    other.Send("PEER", "sink-bound\\" + pid, "not its peer");
    peer.Send("PEER", "sink-bound\\" + pid, "its peer");
    ASSERT_EQ(tw::WaitMailslot(bound.h, 5000), 1);
    EXPECT_EQ(ReadOne(bound.h), "its peer");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() >= 2 || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tw::SetUnclaimedDatagramSink(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "sink-later\\" + pid);
    EXPECT_EQ(seen[0].payload, "nobody reads");
    EXPECT_EQ(seen[0].from, peerAt);
    EXPECT_EQ(seen[1].payload, "not its peer");
    EXPECT_EQ(seen[1].from.address, 0x7F000004u);

    // The read end made afterwards takes what the sink kept, from its peer.
    SlotGuard later(tw::CreateMailslot(Local("sink-later"), 440, 1000));
    ASSERT_NE(later.h, INVALID_HANDLE_VALUE);
    const auto* kept = reinterpret_cast<const uint8_t*>(seen[0].payload.data());
    EXPECT_TRUE(tw::DeliverHeldDatagram(seen[0].path, kept, seen[0].payload.size(), seen[0].from));
    ASSERT_EQ(tw::WaitMailslot(later.h, 5000), 1);
    char got[32];
    uint32_t n = 0;
    tw::MailslotPeer from;
    ASSERT_TRUE(tw::ReadMailslot(later.h, got, sizeof got, &n, &from));
    EXPECT_EQ(std::string(got, n), "nobody reads");
    EXPECT_EQ(from, peerAt);
    // Never to a read end that would not take it from that peer.
    EXPECT_FALSE(tw::DeliverHeldDatagram("sink-bound\\" + pid, kept, 3, seen[1].from));
    EXPECT_FALSE(tw::DeliverHeldDatagram("sink-nowhere", kept, 3, peerAt));
}

TEST(Mailslot, SettingsComeFromTheProfile)
{
    char tmpl[] = "/tmp/twmailslotXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    {
        CWinApp app("Test");
        app.m_pszRegistryKey = "Quorvane";
        app.m_pszProfileName = "Tarnwick Server";
        tw::MailslotSettings defaults = tw::ReadMailslotSettings(app, true, "192.0.2.1");
        EXPECT_EQ(defaults.port, DEFAULT_IPPORT_MAILSLOT);
        EXPECT_EQ(defaults.bindAddress, "192.0.2.1");
        EXPECT_TRUE(defaults.computerName.empty());
        EXPECT_EQ(tw::ReadMailslotSettings(app, false).port, 0); // a client takes any port

        ASSERT_TRUE(app.WriteProfileInt("Settings", IPPORT_MAILSLOT, 4138));
        ASSERT_TRUE(app.WriteProfileString("Settings", MAILSLOT_COMPUTER_NAME, "pc-7"));
        tw::MailslotSettings set = tw::ReadMailslotSettings(app, true);
        EXPECT_EQ(set.port, 4138);
        ASSERT_TRUE(tw::ConfigureMailslots(set));
        EXPECT_EQ(tw::MailslotComputerName(), "PC-7");
        set.computerName = "no spaces";
        EXPECT_FALSE(tw::ConfigureMailslots(set));
        EXPECT_EQ(tw::MailslotComputerName(), "PC-7");
    }
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A server's shut-down frees its UDP port, and the next socket is made with
// the settings given since (one process may run a server more than once).
TEST(Mailslot, TheNetworkSideIsClosedAndMadeAgainWithTheSettingsOfThen)
{
    auto freePort = [](int& fd) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        return ntohs(address.sin_port);
    };
    int holder = -1;
    const uint16_t taken = freePort(holder);
    tw::MailslotSettings settings;
    settings.port = taken;
    tw::CloseMailslotNetwork();
    ASSERT_TRUE(tw::ConfigureMailslots(settings));
    {
        SlotGuard reader(tw::CreateMailslot(Local("again"), 440, 1000));
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(tw::MailslotNetworkError(), EADDRINUSE);
    }
    ::close(holder);

    tw::CloseMailslotNetwork();
    EXPECT_EQ(tw::MailslotNetworkError(), 0);
    int probe = -1;
    settings.port = freePort(probe);
    ::close(probe);
    ASSERT_TRUE(tw::ConfigureMailslots(settings));
    {
        SlotGuard reader(tw::CreateMailslot(Local("again"), 440, 1000));
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(tw::MailslotNetworkError(), 0);
        EXPECT_EQ(tw::MailslotNetworkPort(), settings.port);
    }
    tw::CloseMailslotNetwork();
    EXPECT_EQ(tw::MailslotNetworkPort(), 0);
    // The port is free again.
    int again = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(again);
}
