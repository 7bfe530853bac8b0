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

#include <atomic>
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

    std::atomic<bool> m_stop {false};
    std::vector<std::thread> m_senders;
};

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
    UdpComputer evil("127.0.0.2", Port());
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
    std::vector<std::unique_ptr<UdpComputer>> guessers;
    for (int i = 0; i < 10; ++i) {
        guessers.push_back(std::make_unique<UdpComputer>("127.0.0." + std::to_string(10 + i), Port()));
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
    UdpComputer outsider("127.0.0.2", Port());
    UdpComputer clientB("127.0.0.3", Port());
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
    UdpComputer outsider("127.0.0.2", Port());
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
// twice; an acknowledgement or a probe from another address under its name
// does not pass for the client, and draws nothing toward either.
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
    EXPECT_TRUE(outsider.ReceiveAll(300ms).empty());
}

} // namespace
