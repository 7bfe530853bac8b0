// The dispatcher and its sessions against outsiders on the network: other
// computers played by UDP sockets of the test on loopback addresses of
// their own, writing the envelope and the blocks by hand under any computer
// name. Wrong passwords keep nobody out, the server's caps and counts go by
// the address a datagram came from, and a session's blocks go only to the
// address it was set up from.
#include "server/clientaccess/DispatcherSession.h"
#include "server/core/FailedPasswords.h"
#include "tests/server/clientaccess/LanSessionFixture.h"
#include "tests/support/UdpComputer.h"

#include "platform/Mailslot.h"
#include "postoffice/Password.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <set>

namespace {

using namespace std::chrono_literals;
using lansession::LanSessionTest;
using testnet::Datagram;
using testnet::UdpComputer;

class DispatcherOutsiderTest : public LanSessionTest {
protected:
    void TearDown() override
    {
        StopSending();
        LanSessionTest::TearDown();
    }

    uint16_t Port() const { return tw::MailslotNetworkPort(); }

    // Another computer at address, kept until the senders have stopped (a
    // test that ends early must not take a sender's computer from under it).
    UdpComputer& Computer(const std::string& address)
    {
        m_computers.push_back(std::make_unique<UdpComputer>(address, Port()));
        return *m_computers.back();
    }

    // Sends with fn every period on a thread of its own until the test ends.
    void KeepSending(std::chrono::milliseconds period, std::function<void(int)> fn)
    {
        m_senders.emplace_back([this, period, fn] {
            for (int i = 0; !m_stop; ++i) {
                fn(i);
                std::this_thread::sleep_for(period);
            }
        });
    }
    void StopSending()
    {
        m_stop = true;
        for (auto& t : m_senders)
            t.join();
        m_senders.clear();
    }

    // A client of another computer, played by hand: asks for the session
    // (again every second) and acknowledges the "Ready" that comes to it.
    // Every datagram it saw meanwhile goes into seen.
    bool ConnectAs(UdpComputer& computer, const std::string& name, const std::string& session,
                   const std::string& rest, std::vector<Datagram>& seen)
    {
        const std::string path = "&tw\\" + name + "\\" + SplitChannelName(session);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            computer.Connect(name, session, rest);
            auto until = std::chrono::steady_clock::now() + 1s;
            while (std::chrono::steady_clock::now() < until) {
                auto d = computer.Receive(100ms);
                if (!d)
                    continue;
                seen.push_back(*d);
                if (d->path == path && d->Code() == NETCMD_READY) {
                    computer.Ack(name, path, d->Seq());
                    return true;
                }
            }
        }
        return false;
    }

    std::vector<std::unique_ptr<UdpComputer>> m_computers;
    std::atomic<bool> m_stop {false};
    std::vector<std::thread> m_senders;
};

// The threads this process runs now.
int Threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// A hand-played client's one command: sends it on its session and waits for
// the reply (acknowledged) within the time; the reply's code, 0 for none.
uint32_t Command(UdpComputer& computer, const std::string& name, const std::string& path, uint32_t code,
                 std::chrono::milliseconds within)
{
    computer.Send(name, path, computer.Message(code));
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        auto d = computer.Receive(std::chrono::milliseconds(20));
        if (d && d->path == path && d->IsData()) {
            computer.Ack(name, path, d->Seq());
            return d->Code();
        }
    }
    return 0;
}

std::set<uint32_t> Codes(const std::vector<Datagram>& seen)
{
    std::set<uint32_t> codes;
    for (const auto& d : seen)
        if (d.IsData())
            codes.insert(d.Code());
    return codes;
}

// Someone elsewhere guessing alice's and the administrator's passwords: the
// owners, asking with the right ones meanwhile, are served every time.
TEST_F(DispatcherOutsiderTest, WrongPasswordsFromElsewhereKeepTheOwnersIn)
{
    tw::SetTimeScale(1); // a wrong answer waits its whole second
    UdpComputer& evil = Computer("127.0.0.2");
    ASSERT_TRUE(evil.Bound());
    KeepSending(100ms, [&](int i) {
        evil.Connect("EVIL", "alice", "guess" + std::to_string(i));
        evil.Connect("EVIL", "&tw&cp&po", "admin guess" + std::to_string(i));
    });
    ASSERT_TRUE(SawLine("Request for create ServerSession (EVIL,alice)"));
    for (int round = 0; round < 3; ++round) {
        for (auto [session, rest] : {std::pair {"alice", "secret"}, std::pair {"&tw&cp&po", "admin admin-pass"}}) {
            CLanClient owner;
            EXPECT_EQ(owner.Connect("", session, rest), NETCMD_READY) << session << " round " << round;
            owner.Close();
            EXPECT_TRUE(WaitGone(session));
        }
    }
    StopSending();
    // The guesses were still answered, late, to the guesser.
    auto answers = Codes(evil.ReceiveAll(1500ms));
    EXPECT_TRUE(answers.count(NETCMD_BAD_PASSWORD));
    EXPECT_GT(FailedPasswords("127.0.0.2"), 0u);
}

// Ten addresses at 30 wrong requests a second each: what they have in hand
// is capped per address, and their refusals waiting for their second take
// no place from others, so a real user is served.
TEST_F(DispatcherOutsiderTest, TenGuessingAddressesLeaveRoomForARealUser)
{
    tw::SetTimeScale(1);
    std::vector<UdpComputer*> guessers;
    for (int i = 0; i < 10; ++i) {
        guessers.push_back(&Computer("127.0.0." + std::to_string(10 + i)));
        ASSERT_TRUE(guessers.back()->Bound());
    }
    KeepSending(33ms, [&](int n) {
        for (size_t i = 0; i < guessers.size(); ++i)
            guessers[i]->Connect("GUESS" + std::to_string(i), n % 2 ? "alice" : "bob", "w" + std::to_string(n));
    });
    ASSERT_TRUE(SawLine("Request for create ServerSession (GUESS9,"));
    std::this_thread::sleep_for(1500ms); // each has its requests in hand by now
    for (int i = 0; i < 3; ++i) {
        CLanClient user;
        ASSERT_EQ(user.Connect("", "alice", "secret"), NETCMD_READY) << i;
        EXPECT_EQ(Count(user), 0u);
        user.Close();
        EXPECT_TRUE(WaitGone("alice"));
    }
}

// An outsider writing under CLIENTB's name: its requests are counted and
// answered at its own address, CLIENTB's own request is served at CLIENTB's,
// and once CLIENTB's session runs, blocks for it from the outsider neither
// reach it nor turn its replies away from CLIENTB.
TEST_F(DispatcherOutsiderTest, AnOutsiderUnderAClientsNameIsNotTheClient)
{
    tw::SetTimeScale(1);
    UdpComputer& outsider = Computer("127.0.0.2");
    UdpComputer& clientB = Computer("127.0.0.3");
    ASSERT_TRUE(outsider.Bound() && clientB.Bound());
    const unsigned clientFailures = FailedPasswords("127.0.0.3");
    const unsigned outsiderFailures = FailedPasswords("127.0.0.2");
    KeepSending(100ms, [&](int i) { outsider.Connect("CLIENTB", "alice", "wrong" + std::to_string(i)); });
    ASSERT_TRUE(SawLine("Request for create ServerSession (CLIENTB,alice)"));

    std::vector<Datagram> seen;
    ASSERT_TRUE(ConnectAs(clientB, "CLIENTB", "alice", "secret", seen));
    EXPECT_FALSE(Codes(seen).count(NETCMD_BAD_PASSWORD));
    EXPECT_FALSE(Codes(seen).count(NETCMD_REJECT));

    // Now blocks of CLIENTB's session from the outsider: a command, a probe.
    const std::string path = "&tw\\CLIENTB\\alice";
    outsider.Send("CLIENTB", path, outsider.Message(NETCMD_GET_COUNT));
    outsider.Send("CLIENTB", path, UdpComputer::Block(77, 0xFFFF, 0xFFFE, 0xFFFF));
    clientB.Send("CLIENTB", path, clientB.Message(NETCMD_GET_COUNT));
    bool counted = false;
    for (auto d = clientB.Receive(5s); d && !counted; d = clientB.Receive(5s)) {
        if (d->path == path && d->Code() == NETCMD_COUNT) {
            clientB.Ack("CLIENTB", path, d->Seq());
            counted = true;
        }
    }
    EXPECT_TRUE(counted);
    StopSending();
    for (const auto& d : outsider.ReceiveAll(1500ms)) {
        // Only the answers to its own requests, never a block of the session.
        EXPECT_TRUE(d.IsData() && (d.Code() == NETCMD_BAD_PASSWORD || d.Code() == NETCMD_REJECT))
            << d.path << " code " << d.Code() << " length " << d.Length();
    }
    EXPECT_EQ(FailedPasswords("127.0.0.3"), clientFailures);
    EXPECT_GT(FailedPasswords("127.0.0.2"), outsiderFailures);
}

// A request from the network that names this computer is not a client of
// this computer: it is no local request, takes none of their places, and
// sets up no session whose answers would go to this computer's clients.
TEST_F(DispatcherOutsiderTest, TheNetworkCannotSpeakAsThisComputer)
{
    tw::SetTimeScale(1);
    UdpComputer& outsider = Computer("127.0.0.2");
    ASSERT_TRUE(outsider.Bound());
    const std::string me = GetLocalComputerName();
    KeepSending(20ms, [&](int i) {
        outsider.Connect(me, i % 2 ? "alice" : "&tw&cp&po", "wrong" + std::to_string(i));
        outsider.Connect(me, "&tw&cp&pr." + std::to_string(i % 50));
    });
    std::this_thread::sleep_for(1500ms);
    CLanClient user;
    ASSERT_EQ(user.Connect("", "alice", "secret"), NETCMD_READY);
    EXPECT_EQ(Count(user), 0u);
    StopSending();
    m_dispatcher->WaitForPending();
    EXPECT_EQ(FindSession(SessionKey(me, "&tw&cp&pr.0").c_str()), nullptr);
    std::lock_guard<std::mutex> lock(m_linesMutex);
    for (const auto& line : m_lines)
        EXPECT_EQ(line.find("(" + me + ",&tw&cp&pr."), std::string::npos) << line;
}

// A client of another computer that never acknowledges its "Ready" gets it
// twice, byte for byte the block a new session's first message is (seq 1,
// then seq 2 with the first send's seq kept); an acknowledgement or a probe
// from another address under its name does not pass for the client, and
// draws nothing toward either.
TEST_F(DispatcherOutsiderTest, OnlyTheClientsOwnAddressIsHeardFrom)
{
    UdpComputer outsider("127.0.0.2", Port());
    UdpComputer silent("127.0.0.3", Port());
    ASSERT_TRUE(outsider.Bound() && silent.Bound());
    const std::string path = "&tw\\SILENT\\&tw&cp&p\\r.0";
    silent.Connect("SILENT", "&tw&cp&pr.0");
    auto first = silent.Receive(5s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Code(), NETCMD_READY);
    outsider.Ack("SILENT", path, first->Seq());
    outsider.Send("SILENT", path, UdpComputer::Block(99, 0xFFFF, 0xFFFE, 0xFFFF));
    ASSERT_TRUE(SawLine("Create ServerSession (SILENT,&tw&cp&pr.0) failed"));
    auto rest = silent.ReceiveAll(500ms);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Code(), NETCMD_READY);
    const std::string ready("\x07\0\0\0Ready\0", 10);
    EXPECT_EQ(first->payload, std::string("\x01\0\x01\0\x12\0\xFF\xFF", 8) + ready);
    EXPECT_EQ(rest[0].payload, std::string("\x02\0\x01\0\x12\0\xFF\xFF", 8) + ready);
    EXPECT_EQ(first->path, path);
    EXPECT_TRUE(outsider.ReceiveAll(300ms).empty());
}

// Twelve addresses asking for new profile sessions a hundred times a second
// each and never acknowledging an answer: their requests hold no thread,
// no place and no session, and a client of another computer and one of
// this computer are served meanwhile. The other computer's first command,
// sent right after its acknowledgement, is answered at once (not after a
// resend): it is kept until the session's read end is there.
TEST_F(DispatcherOutsiderTest, UnacknowledgedSetUpsHoldNothingAndKeepNobodyOut)
{
    tw::SetTimeScale(1); // each answer waits its whole 4 s, twice
    std::vector<UdpComputer*> forgers;
    for (int i = 0; i < 12; ++i) {
        forgers.push_back(&Computer("127.0.1." + std::to_string(10 + i)));
        ASSERT_TRUE(forgers.back()->Bound());
    }
    const int threadsBefore = Threads();
    KeepSending(10ms, [&](int n) {
        for (size_t i = 0; i < forgers.size(); ++i)
            forgers[i]->Connect("FORGED" + std::to_string(i), "&tw&cp&pr." + std::to_string(n));
    });
    ASSERT_TRUE(SawLine("Request for create ServerSession (FORGED11,"));
    std::this_thread::sleep_for(2s);

    UdpComputer clientB("127.0.0.3", Port());
    ASSERT_TRUE(clientB.Bound());
    std::vector<Datagram> seen;
    ASSERT_TRUE(ConnectAs(clientB, "CLIENTB", "alice", "secret", seen));
    EXPECT_EQ(Command(clientB, "CLIENTB", "&tw\\CLIENTB\\alice", NETCMD_GET_COUNT, 2s), NETCMD_COUNT);
    CLanClient admin;
    ASSERT_EQ(admin.Connect("", "&tw&cp&po", "admin admin-pass"), NETCMD_READY);
    EXPECT_EQ(Count(admin), 0u);

    EXPECT_EQ(CountSessions(), 3); // the dispatcher, CLIENTB's and the administrator's
    EXPECT_LT(Threads(), threadsBefore + 16);
    EXPECT_GT(m_dispatcher->HalfOpen(), 100u);
    EXPECT_LE(m_dispatcher->HalfOpen(), LAN_SETUP_CACHE_SIZE);
    StopSending();
    for (UdpComputer* f : forgers)
        for (const auto& d : f->ReceiveAll(100ms))
            EXPECT_EQ(d.Code(), NETCMD_READY) << d.path; // answers only, as they were asked
}

// 160 addresses that have guessed before, guessing alice's password ten
// times a second each: their checks wait in their own addresses' shares and
// take no place from requests of others, and a check of an address with no
// wrong password behind it goes first. Two hashes run at a time here, so
// the guesses' checks pile up.
TEST_F(DispatcherOutsiderTest, WaitingPasswordChecksKeepNobodyOut)
{
    tw::SetTimeScale(1);
    po::SetPasswordHashSlots(2);
    struct Restore {
        ~Restore() { po::SetPasswordHashSlots(0); }
    } restore;
    ForgiveFailedPasswords("SelfServ");
    std::vector<UdpComputer*> guessers;
    for (int i = 0; i < 160; ++i) {
        const std::string address = "127.0.2." + std::to_string(10 + i);
        guessers.push_back(&Computer(address));
        ASSERT_TRUE(guessers.back()->Bound());
        CountFailedPassword(address);
    }
    KeepSending(100ms, [&](int n) {
        for (size_t i = 0; i < guessers.size(); ++i)
            guessers[i]->Connect("GUESS" + std::to_string(i), "alice", "w" + std::to_string(n));
    });
    ASSERT_TRUE(SawLine("Request for create ServerSession (GUESS0,alice)"));
    std::this_thread::sleep_for(1500ms);

    // Answered before the client's first resend (3 s).
    for (int i = 0; i < 2; ++i) {
        CLanClient profile;
        ASSERT_EQ(profile.Connect("", "&tw&cp&pr.0", "", 2), NETCMD_READY) << i;
        profile.Close();
        ASSERT_TRUE(WaitGone(SessionKey(GetLocalComputerName(), "&tw&cp&pr.0")));
    }
    // Its check goes before the guesses waiting (seconds of hashing).
    CLanClient bob;
    ASSERT_EQ(bob.Connect("", "bob", "b0b", 5), NETCMD_READY);
    EXPECT_EQ(Count(bob), 0u);
    EXPECT_GT(FailedPasswords("127.0.2.10"), 0u);
}

// A good Connect replayed from another port of the client's own address
// does not take over the session while the client still talks on it; once
// the client's port has been quiet for a while (a client that started
// again), the new port takes it.
TEST_F(DispatcherOutsiderTest, AnotherPortTakesTheSessionOnlyOnceTheClientsPortIsQuiet)
{
    tw::SetTimeScale(0.2); // the quiet needed is a second
    UdpComputer client("127.0.0.5", Port()), replayer("127.0.0.5", Port());
    ASSERT_TRUE(client.Bound() && replayer.Bound());
    std::vector<Datagram> seen;
    ASSERT_TRUE(ConnectAs(client, "CLIENTC", "alice", "secret", seen));
    const std::string path = "&tw\\CLIENTC\\alice";
    EXPECT_EQ(Command(client, "CLIENTC", path, NETCMD_GET_COUNT, 2s), NETCMD_COUNT);
    for (int i = 0; i < 12; ++i) {
        replayer.Connect("CLIENTC", "alice", "secret");
        EXPECT_EQ(Command(client, "CLIENTC", path, NETCMD_GET_COUNT, 500ms), NETCMD_COUNT) << i;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(replayer.ReceiveAll(300ms).empty());

    std::this_thread::sleep_for(1200ms);
    seen.clear();
    ASSERT_TRUE(ConnectAs(replayer, "CLIENTC", "alice", "secret", seen));
    EXPECT_EQ(Command(replayer, "CLIENTC", path, NETCMD_GET_COUNT, 500ms), NETCMD_COUNT);
    EXPECT_EQ(Command(client, "CLIENTC", path, NETCMD_GET_COUNT, 500ms), 0u);
}

} // namespace
