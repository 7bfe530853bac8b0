/*
 * Checks how the mail server chooses the hosts a message is sent to next. A test writes a routing
 * record into an in-memory configuration, points the DNS client at a scripted TCP server on
 * loopback, calls the lookup and compares the resulting hop list, often with the log as well. The
 * DNS query id, nesting depth, own address, DNS port and time scale are process-wide, so the
 * fixture sets or restores them around each test. A scripted answer must carry the id the next
 * query will use, and the port must be set before the lookup runs.
 */
#include "server/transport/NextHops.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/transport/DnsTestMessage.h"
#include "tests/server/transport/ScriptedTcpServer.h"

#include "platform/TimeScale.h"
#include "postoffice/PostOffice.h"
#include "postoffice/Records.h"
#include "server/core/InetServer.h"
#include "server/transport/DnsClient.h"
#include "server/transport/SilentPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration interface that holds one routing record as bytes.
class FakeConfig : public CIServerConfig {
public:
    // The fixture owns this object as a plain member, so the reference count is a constant and a
    // release never destroys it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    PORESULT GetProperty(uint32_t id, void* buffer, unsigned long* size) override
    {
        if (id != POPROP_ROUTING)
            return PO_E_FAILED;
        // A null buffer asks for the length alone. Otherwise at most *size bytes are copied, yet
        // *size then reports the full record length, so a caller with a short buffer can tell that
        // it was short.
        if (buffer)
            std::memcpy(buffer, record.data(), std::min<size_t>(*size, record.size()));
        *size = record.size();
        return PO_OK;
    }
    PORESULT SetProperty(uint32_t, const void*, unsigned long) override { return PO_E_FAILED; }
    PORESULT Serialize(CArchive&) override { return PO_E_FAILED; }

    // flags, relay, DNS server, then (domain, host) exceptions.
    void Set(uint8_t flags, const char* relay, const char* dns,
             std::vector<std::pair<const char*, const char*>> exceptions = {}, int claimedCount = -1)
    {
        // Zeroing the head ends the texts and clears unset fields. The strcpy calls check no
        // length, so test texts must fit their fields.
        PO_ROUTING_INFO head{};
        head.bFlags = flags;
        std::strcpy(head.szRelayHost, relay);
        std::strcpy(head.szDnsServer, dns);
        head.nRetryMinutes = 15;
        // A claimedCount of -1 writes the true number of exceptions; any value from 0 up is
        // written as given, so the head can disagree with the entries that follow it.
        head.nExceptions = static_cast<uint16_t>(claimedCount >= 0 ? claimedCount : int(exceptions.size()));
        record.assign(reinterpret_cast<uint8_t*>(&head), reinterpret_cast<uint8_t*>(&head) + sizeof head);
        for (auto& [domain, host] : exceptions) {
            PO_ROUTING_EXCEPTION e{};
            std::strcpy(e.szDomain, domain);
            std::strcpy(e.szHost, host);
            record.insert(record.end(), reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof e);
        }
    }

    Bytes record;
};

struct Hop {
    std::string host;
    uint32_t address;
    uint16_t preference;
    bool operator==(const Hop&) const = default;
};

// Keeps the list order, so comparing the result also checks the order of the hops.
std::vector<Hop> HopsOf(const CInetServers& hops)
{
    std::vector<Hop> out;
    for (const CInetServer* hop : hops)
        out.push_back({hop->m_strHost, hop->m_dwAddress, hop->m_nPreference});
    return out;
}

// The number is read while the server exists; the local object is destroyed on return, which
// leaves the caller a port without its listener.
unsigned FreePort()
{
    ScriptedTcpServer gone({}, 0);
    return gone.Port();
}

class NextHopsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Scripted answers are built with id 2000, so the first query of a test has to use it.
        g_nNextDnsId = 2000;
        g_nDnsDepth = 0;
        SilentPeers().Forget(); // each test is a pass of its own
        SetOwnAddressForTests("127.0.0.1");
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so a test that stops early does not pass its settings
        // on.
        SetOwnAddressForTests(nullptr);
        SetDnsPortForTests(DNS_PORT);
        tw::SetTimeScale(1);
    }
    FakeConfig config;
    LogCapture log;
};

} // namespace

TEST_F(NextHopsTest, TheRelayHostTakesOverWhenDnsFails)
{
    SetDnsPortForTests(FreePort()); // nothing answers there
    // The flag decides, not the text: with flags 0 the relay name is present but unused. A dotted
    // relay host yields its parsed address, a name keeps DNS_INADDR_NONE.
    struct Case {
        uint8_t flags;
        const char* relay;
        bool result;
        std::vector<Hop> hops;
    } cases[] = {
        {PO_ROUTING_USE_DNS | PO_ROUTING_USE_RELAY, "10.1.2.3", true, {{"10.1.2.3", inet_addr("10.1.2.3"), 0}}},
        {PO_ROUTING_USE_RELAY, "relay.test", true, {{"relay.test", DNS_INADDR_NONE, 0}}},
        {PO_ROUTING_USE_DNS, "relay.test", false, {}},
        {0, "relay.test", false, {}},
    };
    for (const Case& c : cases) {
        config.Set(c.flags, c.relay, "127.0.0.1");
        CInetServers hops;
        EXPECT_EQ(FindNextHops(&config, "remote.test", hops), c.result) << int(c.flags);
        EXPECT_EQ(HopsOf(hops), c.hops) << int(c.flags);
    }
    auto inet = log.Lines("IN");
    const std::vector<std::string> first{"Resolving for Domain 'remote.test'", "Try connect to Dns Server '127.0.0.1'",
                                         "Connection to Dns Server failed", "Delivering to ProxyServer '10.1.2.3'"};
    // The log holds the lines of all four cases; the first four belong to the first case. The size
    // check must come before begin() + 4.
    ASSERT_GE(inet.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(inet.begin(), inet.begin() + 4), first);
}

// DNS did answer here, so the relay is not used although it is enabled. Success with an empty list
// is a result of its own, distinct from failure.
TEST_F(NextHopsTest, AnAnswerThatNamesOnlyThisServerLeavesTheListEmptyWithoutRelay)
{
    DnsTestMessage m(2000, 0x81, 0x80, 1, 1, 0, 1);
    size_t q = m.Here();
    m.Question("remote.test");
    m.Mx(q, 10, "self.remote.test");
    // Points the A record back at the MX host name just written. "self.remote.test" takes 5 + 7 +
    // 5 + 1 = 18 bytes as length-prefixed labels with the closing zero, so another host name needs
    // another offset.
    m.A(m.Here() - 18, {127, 0, 0, 1});
    ScriptedTcpServer server({{m.Tcp()}}, 31);
    SetDnsPortForTests(server.Port());
    config.Set(PO_ROUTING_USE_DNS | PO_ROUTING_USE_RELAY, "relay.test", "127.0.0.1");
    CInetServers hops;
    EXPECT_TRUE(FindNextHops(&config, "remote.test", hops));
    EXPECT_TRUE(hops.IsEmpty());
}

// A domain that does not exist: with the relay host configured the relay
// still takes the mail, as it takes it whenever DNS fails; without one the
// search ends with the name error told.
TEST_F(NextHopsTest, ANameErrorIsToldUnlessTheRelayTakesTheMail)
{
    for (bool relay : {true, false}) {
        SCOPED_TRACE(relay ? "with the relay host" : "without it");
        // SetUp runs once for both rounds, so the id is put back here to match the second scripted
        // answer.
        g_nNextDnsId = 2000;
        // The low four bits of 0x83 are response code 3, the DNS name error.
        ScriptedTcpServer server({{MxAnswer(2000, {}, 0x83)}}, 31);
        SetDnsPortForTests(server.Port());
        config.Set(PO_ROUTING_USE_DNS | (relay ? PO_ROUTING_USE_RELAY : 0), "relay.test", "127.0.0.1");
        CInetServers hops;
        bool missing = false;
        EXPECT_EQ(ResolveNextHops(&config, "remote.test", hops, "here", &missing), relay);
        EXPECT_EQ(missing, !relay);
        const std::vector<Hop> expected = relay ? std::vector<Hop>{{"relay.test", DNS_INADDR_NONE, 0}} : std::vector<Hop>{};
        EXPECT_EQ(HopsOf(hops), expected);
    }
}

// Unlike a refused connection, a server that accepts and stays silent gives no hop even with the
// relay enabled.
TEST_F(NextHopsTest, ADnsTimeoutEndsTheAttemptWithoutTheRelay)
{
    // Shrinks the waits: a minute becomes 30 ms.
    tw::SetTimeScale(0.0005);
    ScriptedTcpServer silent({}, 31, /*holdOpen*/ true);
    SetDnsPortForTests(silent.Port());
    config.Set(PO_ROUTING_USE_DNS | PO_ROUTING_USE_RELAY, "relay.test", "127.0.0.1");
    CInetServers hops;
    EXPECT_FALSE(ResolveNextHops(&config, "remote.test", hops));
    EXPECT_TRUE(hops.IsEmpty());
    auto errors = log.Lines("ER");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "THREAD_CATCH:CMessage::ResolveAddress: File-specific exception");
    // The depth must return to zero on the exception path as well.
    EXPECT_EQ(g_nDnsDepth, 0);
}

// Flags, relay and DNS server are all empty, so the match rests on the exceptions alone. The first
// entry differs in case and is passed over, the second wins, and the third is neither added nor
// logged.
TEST_F(NextHopsTest, RoutingExceptionsMatchExactlyAndTheFirstWins)
{
    config.Set(0, "", "",
               {{"Remote.test", "wrong-case.test"}, {"remote.test", "10.0.0.7"}, {"remote.test", "second.test"}});
    CInetServers hops;
    EXPECT_TRUE(ApplyRoutingException(&config, "remote.test", hops));
    EXPECT_EQ(HopsOf(hops), (std::vector<Hop>{{"10.0.0.7", inet_addr("10.0.0.7"), 0}}));
    EXPECT_EQ(log.Lines("IN"), (std::vector<std::string>{"RoutingException: 'remote.test'=>'10.0.0.7'"}));

    CInetServers none;
    EXPECT_FALSE(ApplyRoutingException(&config, "REMOTE.TEST", none));
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(NextHopsTest, TheExceptionCountIsBelievedOnlyAsFarAsTheRecordReaches)
{
    config.Set(0, "", "", {{"a.test", "host-a"}}, /*claimedCount*/ 500);
    RoutingInfo info = ReadRoutingInfo(&config);
    ASSERT_EQ(info.exceptions.size(), 1u);
    EXPECT_EQ(info.exceptions[0].second, "host-a");
    EXPECT_EQ(info.nRetryMinutes, 15);

    // Texts that fill their whole field without a zero are cut at its end.
    config.Set(0, "", "");
    // Patches the stored bytes directly, because strcpy in Set would always write a closing zero.
    std::memset(config.record.data() + offsetof(PO_ROUTING_INFO, szRelayHost), 'r', 256);
    EXPECT_EQ(ReadRoutingInfo(&config).strRelayHost, std::string(256, 'r'));
}
