/*
 * Runs the DNS client against scripted TCP servers on loopback addresses and checks the result
 * codes, the list of next hops and the log. Tests of a single answer use Resolve, which connects
 * to the server's own port; tests of referrals and silent servers use AskDnsServer, which takes
 * its port from SetDnsPortForTests. That one port holds for each server asked, so the servers of a
 * referral share it and differ by address. Query ids count up from a known start, which lets an
 * answer be built before its question arrives. The ids, port, time scale and memory of silent
 * peers outlive a lookup, so the fixture sets or restores them.
 */
#include "server/transport/DnsClient.h"
#include "server/transport/SilentPeers.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/transport/DnsTestMessage.h"
#include "tests/server/transport/ScriptedTcpServer.h"

#include "platform/Exceptions.h"
#include "platform/TimeScale.h"
#include "server/core/InetServer.h"
#include "server/transport/ClientSocketEx.h"
#include "server/transport/NextHops.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

namespace {

using Bytes = std::vector<uint8_t>;
using Step = ScriptedTcpServer::Step;

// A copy of a hop in plain values, so that whole lists can be compared with ==. The comparison
// covers all three fields, and the host is compared with its case.
struct Hop {
    std::string host;
    std::string address;
    uint16_t preference;
    bool operator==(const Hop&) const = default;
};

std::vector<Hop> HopsOf(const CInetServers& hops)
{
    std::vector<Hop> out;
    for (const CInetServer* hop : hops) {
        in_addr in{};
        in.s_addr = hop->m_dwAddress;
        // inet_ntoa returns a buffer that its next call overwrites; building the Hop copies the
        // text into a string at once. A hop without an address shows as "none".
        out.push_back({hop->m_strHost, hop->m_dwAddress == DNS_INADDR_NONE ? "none" : inet_ntoa(in),
                       hop->m_nPreference});
    }
    return out;
}

// The port is read while the server still holds it, and the server is gone on return, so a
// connection to that port finds nobody listening. Call it right before use, as the system may give
// the port out again.
unsigned FreePort()
{
    ScriptedTcpServer gone({}, 0);
    return gone.Port();
}

// Puts the shared state of the DNS client in a known condition before each test and sets the port
// and time scale back afterwards, also when an ASSERT has ended the test early.
class DnsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scripted answers carry fixed ids: the first question of a test goes out as 2000, the
        // next as 2001. An answer with another id is rejected.
        g_nNextDnsId = 2000;
        g_nDnsDepth = 0;
        SilentPeers().Forget(); // each test is a pass of its own
        // Exchangers at this address are dropped from the hops, which is why the scripted ones use
        // others such as 127.0.0.21.
        SetOwnAddressForTests("127.0.0.1");
    }
    void TearDown() override
    {
        SetOwnAddressForTests(nullptr);
        SetDnsPortForTests(DNS_PORT);
        tw::SetTimeScale(1);
    }

    // Connects a client to `server` and resolves "remote.test".
    int Resolve(ScriptedTcpServer& server, CInetServers& hops)
    {
        CDnsClient client;
        client.m_strServer = "127.0.0.1";
        // EXPECT and not ASSERT, because ASSERT works only in functions that return void.
        EXPECT_TRUE(client.CreateAndConnect("127.0.0.1", server.Port()));
        return client.ResolveMx("remote.test", hops);
    }

    LogCapture log;
};

} // namespace

TEST_F(DnsClientTest, SendsTheQueryAndReadsAnAnswerThatComesInPieces)
{
    // mx3 comes without an address, so its hop is expected as "none" and is still kept.
    Bytes answer = MxAnswer(2000, {{20, "mx2.remote.test", "127.0.0.22"},
                                   {10, "mx1.remote.test", "127.0.0.21"},
                                   {10, "mx3.remote.test", ""}});
    // The length prefix split, then the rest in two pieces after pauses.
    ScriptedTcpServer server({{Bytes(answer.begin(), answer.begin() + 1)},
                              {Bytes(answer.begin() + 1, answer.begin() + 20), 50},
                              {Bytes(answer.begin() + 20, answer.end()), 50}},
                             kQuerySize);
    CInetServers hops;
    ASSERT_EQ(Resolve(server, hops), DNS_RESULT_OK);
    Bytes sent = server.Received();
    ASSERT_EQ(sent.size(), kQuerySize);
    // Two bytes of length, then the 12-byte header. The length 0x001D is 29: 12 for the header, 13
    // for the encoded name remote.test and 4 for type and class. 0x07D0 is the id 2000, 0x0100
    // asks for recursion, and the next 0x0001 counts one question.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 14),
              (Bytes{0x00, 0x1D, 0x07, 0xD0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // One question uses up one id.
    EXPECT_EQ(g_nNextDnsId, 2001);

    std::vector<Hop> got = HopsOf(hops);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].preference, 10);
    EXPECT_EQ(got[1].preference, 10);
    EXPECT_EQ(got[2], (Hop{"mx2.remote.test", "127.0.0.22", 20}));
    // Two exchangers share preference 10 and may come in either order, so both are accepted; only
    // the place of mx2 after them is fixed.
    EXPECT_TRUE((got[0] == Hop{"mx1.remote.test", "127.0.0.21", 10} && got[1] == Hop{"mx3.remote.test", "none", 10}) ||
                (got[1] == Hop{"mx1.remote.test", "127.0.0.21", 10} && got[0] == Hop{"mx3.remote.test", "none", 10}));

    auto dns = log.Lines("DNS");
    EXPECT_NE(std::find(dns.begin(), dns.end(), "DnsQuestion: name='remote.test', TYPE=MX, CLASS=IN"), dns.end());
}

TEST_F(DnsClientTest, TheBiggestAnswerIsResolved)
{
    // 64 KiB of answer in a few pieces: the hops that are kept come sorted
    // with the glue of their own exchanger.
    Bytes answer = BigMxAnswer().Tcp();
    ScriptedTcpServer server({{Bytes(answer.begin(), answer.begin() + 30000)},
                              {Bytes(answer.begin() + 30000, answer.end()), 20}},
                             kQuerySize);
    CInetServers hops;
    ASSERT_EQ(Resolve(server, hops), DNS_RESULT_OK);
    std::vector<Hop> got = HopsOf(hops);
    // An ASSERT, since front() on an empty vector below would be undefined.
    ASSERT_FALSE(got.empty());
    // Only the best few are kept: one answer cannot make the worker try
    // thousands of servers.
    EXPECT_EQ(got.size(), size_t(MAX_NEXT_HOPS));
    EXPECT_EQ(got.front().preference, 0);
    for (const Hop& hop : got) {
        unsigned n = std::stoul(hop.host.substr(2, 13));
        EXPECT_EQ(hop.preference, n % 50);
        EXPECT_EQ(hop.address, "127." + std::to_string(n >> 8) + "." + std::to_string(n & 255) + ".1");
    }
}

TEST_F(DnsClientTest, JudgesTheAnswerHeader)
{
    // flags and rcodeByte are the two flag bytes of the header. In 0x81 the top bit marks a
    // response, and 0x91 adds opcode 2; the low four bits of the second byte are the rcode, so
    // 0x83 is a name error. The case with 0x01 and 0x83 shows that a message which is no response
    // is refused before its rcode counts.
    struct Case {
        const char* what;
        uint8_t flags, rcodeByte;
        uint16_t id;
        int result;
    } cases[] = {
        {"format error", 0x81, 0x81, 2000, DNS_RESULT_BAD_ANSWER},
        {"server failure", 0x81, 0x82, 2000, DNS_RESULT_SERVER_ERROR},
        {"name error", 0x81, 0x83, 2000, DNS_RESULT_NAME_ERROR},
        {"name error in what is no response", 0x01, 0x83, 2000, DNS_RESULT_BAD_ANSWER},
        {"not implemented", 0x81, 0x84, 2000, DNS_RESULT_SERVER_ERROR},
        {"refused", 0x81, 0x85, 2000, DNS_RESULT_SERVER_ERROR},
        {"rcode 6 counts as no error", 0x81, 0x86, 2000, DNS_RESULT_OK},
        {"not a response", 0x01, 0x80, 2000, DNS_RESULT_BAD_ANSWER},
        {"opcode 2", 0x91, 0x80, 2000, DNS_RESULT_BAD_ANSWER},
        {"another id", 0x81, 0x80, 1999, DNS_RESULT_BAD_ANSWER},
    };
    for (const Case& c : cases) {
        // Each question uses up an id, so without this reset the second case would ask as 2001 and
        // fail on the id instead of on its own header.
        g_nNextDnsId = 2000;
        // MxAnswer takes the rcode byte before the flags, the reverse of their order in Case.
        ScriptedTcpServer server({{MxAnswer(c.id, {{10, "mx1.remote.test", "127.0.0.21"}}, c.rcodeByte, c.flags)}},
                                 kQuerySize);
        CInetServers hops;
        EXPECT_EQ(Resolve(server, hops), c.result) << c.what;
    }
}

TEST_F(DnsClientTest, AnAnswerCutShortOrTooShortFails)
{
    Bytes answer = MxAnswer(2000, {{10, "mx1.remote.test", "127.0.0.21"}});
    // The third case is complete by its own prefix: it announces two bytes and sends two, just the
    // id. That makes it a bad answer, while a connection closed before the announced length is
    // reached is a transport failure. A well-formed answer without records has a result of its
    // own.
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
    } cases[] = {
        {"closed half way", Bytes(answer.begin(), answer.begin() + 30), DNS_RESULT_TRANSPORT},
        {"closed before any byte", {}, DNS_RESULT_TRANSPORT},
        {"shorter than a header", {0x00, 0x02, 0x07, 0xD0}, DNS_RESULT_BAD_ANSWER},
        {"no answer records", MxAnswer(2000, {}), DNS_RESULT_NO_HOSTS},
    };
    for (const Case& c : cases) {
        g_nNextDnsId = 2000;
        ScriptedTcpServer server({{c.bytes}}, kQuerySize);
        CInetServers hops;
        EXPECT_EQ(Resolve(server, hops), c.result) << c.what;
        // None of these failures may leave a hop behind, not even the one cut off in the middle of
        // a message.
        EXPECT_TRUE(hops.IsEmpty());
    }
}

TEST_F(DnsClientTest, DropsTheServersOwnAddress)
{
    ScriptedTcpServer server({{MxAnswer(2000, {{10, "self.remote.test", "127.0.0.1"}})}}, kQuerySize);
    CInetServers hops;
    // An empty list can thus come with DNS_RESULT_OK, unlike the answer without records, which
    // gives DNS_RESULT_NO_HOSTS. A caller has to look at the list as well as the result.
    EXPECT_EQ(Resolve(server, hops), DNS_RESULT_OK); // still a success, with nothing left
    EXPECT_TRUE(hops.IsEmpty());
}

TEST_F(DnsClientTest, ASilentServerEndsWithTheTimeoutAndTheDepthIsRestored)
{
    tw::SetTimeScale(0.0005); // a name server's 15 seconds become 7.5 ms
    ScriptedTcpServer server({}, kQuerySize, /*holdOpen*/ true);
    SetDnsPortForTests(server.Port());
    CInetServers hops;
    try {
        AskDnsServer("127.0.0.1", "remote.test", hops, nullptr);
        FAIL() << "no time-out";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_strFileName, "CClientSocketEx: Winsock Timeout");
    }
    // The time-out leaves AskDnsServer as an exception, so the depth has to be brought back on
    // that path as well as on a normal return.
    EXPECT_EQ(g_nDnsDepth, 0);
}

TEST_F(DnsClientTest, FollowsOneLevelOfNameServers)
{
    // The configured server refers to three name servers; the first refers
    // again (not followed: the server it names is never asked), the other
    // two answer with exchangers, which join one list in preference order.
    ScriptedTcpServer first({{NsAnswer(2000, {{"ns1.remote.test", "127.0.0.2"},
                                              {"ns2.remote.test", "127.0.0.3"},
                                              {"ns3.remote.test", "127.0.0.4"}})}},
                            kQuerySize);
    // The first server picks the port and the others bind the same one on their own addresses,
    // because AskDnsServer uses one port for them all.
    unsigned port = first.Port();
    // The configured server is asked as 2000, and the referred ones get 2001, 2002 and 2003 in the
    // order of the referral. The id in each script depends on that order.
    ScriptedTcpServer ns1({{NsAnswer(2001, {{"ns9.remote.test", "127.0.0.9"}})}}, kQuerySize, false, "127.0.0.2",
                          port);
    ScriptedTcpServer ns2({{MxAnswer(2002, {{20, "mx2.remote.test", "127.0.0.22"}, {30, "mx3.remote.test", ""}})}},
                          kQuerySize, false, "127.0.0.3", port);
    ScriptedTcpServer ns3({{MxAnswer(2003, {{10, "mx1.remote.test", "127.0.0.21"}})}}, kQuerySize, false,
                          "127.0.0.4", port);
    // ns9 listens although nobody should call it: with a server in place, zero connections means
    // it was not asked, not that it could not be reached.
    ScriptedTcpServer ns9({}, kQuerySize, false, "127.0.0.9", port);
    ASSERT_TRUE(ns1.Bound() && ns2.Bound() && ns3.Bound() && ns9.Bound());
    SetDnsPortForTests(port);

    CInetServers hops;
    EXPECT_TRUE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
    // The list is sorted across servers: the hop of ns3 with preference 10 comes before the 20 and
    // 30 that ns2 gave earlier in the referral.
    EXPECT_EQ(HopsOf(hops), (std::vector<Hop>{{"mx1.remote.test", "127.0.0.21", 10},
                                              {"mx2.remote.test", "127.0.0.22", 20},
                                              {"mx3.remote.test", "none", 30}}));
    EXPECT_EQ(ns9.Connections(), 0);
    EXPECT_EQ(g_nDnsDepth, 0);

    auto inet = log.Lines("IN");
    // The lines follow the order of the referral. "Dns Server failed" belongs to ns1, whose answer
    // held only another referral; that does not spoil the whole lookup, since ns2 and ns3 name
    // exchangers.
    const std::vector<std::string> expected{"Try connect to Dns Server '127.0.0.1'",
                                            "Ask Dns Server about 'remote.test'",
                                            "Try connect to Dns Server '127.0.0.2'(ns1.remote.test)",
                                            "Ask Dns Server about 'remote.test'",
                                            "Dns Server failed",
                                            "Try connect to Dns Server '127.0.0.3'(ns2.remote.test)",
                                            "Ask Dns Server about 'remote.test'",
                                            "Try connect to Dns Server '127.0.0.4'(ns3.remote.test)",
                                            "Ask Dns Server about 'remote.test'"};
    EXPECT_EQ(inet, expected);
}

TEST_F(DnsClientTest, AServerThatCannotBeReachedIsReported)
{
    unsigned port;
    {
        ScriptedTcpServer gone({}, 0);
        port = gone.Port();
    }
    SetDnsPortForTests(port);
    CInetServers hops;
    // A refused connection gives false and a log line, where a server that takes the question and
    // stays silent ends in an exception.
    EXPECT_FALSE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
    EXPECT_EQ(log.Lines("IN"),
              (std::vector<std::string>{"Try connect to Dns Server '127.0.0.1'", "Connection to Dns Server failed"}));
}

TEST_F(DnsClientTest, AnAnswerFedByteByByteIsReadWhole)
{
    Bytes answer = MxAnswer(2000, {{10, "mx1.remote.test", "127.0.0.21"}});
    std::vector<Step> steps;
    // Even the two bytes of the length prefix arrive apart, so neither the prefix nor the message
    // may be taken from a single receive.
    for (uint8_t b : answer)
        steps.push_back({{b}, 2});
    ScriptedTcpServer server(steps, kQuerySize);
    CInetServers hops;
    ASSERT_EQ(Resolve(server, hops), DNS_RESULT_OK);
    ASSERT_EQ(hops.GetSize(), 1);
    EXPECT_EQ(hops[0]->m_strHost, "mx1.remote.test");
}

// Duplicates of one exchanger are one hop; a referral asks a few distinct
// name servers, also when they all name exchangers; a silent
// server is given up at the attempt's deadline when that comes before its
// own limit.
TEST_F(DnsClientTest, AnAnswerCostsAFewHopsAFewNameServersAndOneDeadline)
{
    {
        // Four records make two hops. MX1 equals mx1 because host names are compared without case,
        // and of the entries for mx1 with 10 and 30 the better preference stays.
        ScriptedTcpServer server({{MxAnswer(2000, {{10, "mx1.remote.test", "127.0.0.21"},
                                                   {10, "MX1.remote.test", "127.0.0.21"},
                                                   {20, "mx2.remote.test", "127.0.0.22"},
                                                   {30, "mx1.remote.test", "127.0.0.21"}})}},
                                 kQuerySize);
        CInetServers hops;
        ASSERT_EQ(Resolve(server, hops), DNS_RESULT_OK);
        EXPECT_EQ(HopsOf(hops), (std::vector<Hop>{{"mx1.remote.test", "127.0.0.21", 10},
                                                  {"mx2.remote.test", "127.0.0.22", 20}}));
    }
    {
        std::vector<std::pair<std::string, std::string>> servers;
        for (int i = 2; i <= 9; ++i)
            for (int twice = 0; twice < 2; ++twice)
                servers.push_back({"ns" + std::to_string(i) + ".remote.test", "127.0.0." + std::to_string(i)});
        ScriptedTcpServer first({{NsAnswer(2000, servers)}}, kQuerySize);
        std::vector<std::string> addresses;
        for (int i = 2; i <= 9; ++i)
            addresses.push_back("127.0.0." + std::to_string(i));
        std::vector<std::unique_ptr<ScriptedTcpServer>> refused;
        for (const std::string& address : addresses) {
            refused.push_back(std::make_unique<ScriptedTcpServer>(std::vector<ScriptedTcpServer::Step>{}, kQuerySize,
                                                                  false, address.c_str(), first.Port()));
            ASSERT_TRUE(refused.back()->Bound());
        }
        SetDnsPortForTests(first.Port());
        // The lookup in the block above used id 2000, and the answer scripted here carries 2000
        // again.
        g_nNextDnsId = 2000;
        CInetServers hops;
        EXPECT_FALSE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
        int asked = 0;
        for (auto& s : refused) {
            // At most one connection per server shows that the double entry was dropped; the sum
            // below shows that the limit counts distinct servers.
            EXPECT_LE(s->Connections(), 1);
            asked += s->Connections();
        }
        EXPECT_EQ(asked, MAX_NAME_SERVERS);
    }
    {
        // Six name servers that each name five exchangers: the first four
        // are asked, and the 16 best of their 20 exchangers make the list.
        std::vector<std::pair<std::string, std::string>> servers;
        for (int k = 1; k <= 6; ++k)
            servers.push_back({"ns" + std::to_string(k) + ".remote.test", "127.0.0." + std::to_string(k + 1)});
        ScriptedTcpServer first({{NsAnswer(2000, servers)}}, kQuerySize);
        std::vector<std::unique_ptr<ScriptedTcpServer>> named;
        std::vector<Hop> best;
        for (int k = 1; k <= 6; ++k) {
            std::vector<std::tuple<uint16_t, std::string, std::string>> mx;
            for (int j = 0; j < 5; ++j) {
                const std::string n = std::to_string(10 * k + j);
                mx.emplace_back(uint16_t(10 * j + k), "mx" + n + ".remote.test", "127.0.1." + n);
                if (k <= MAX_NAME_SERVERS)
                    best.push_back({"mx" + n + ".remote.test", "127.0.1." + n, uint16_t(10 * j + k)});
            }
            // Answer k carries the id 2000 + k, as the question to the configured server took
            // 2000.
            named.push_back(std::make_unique<ScriptedTcpServer>(
                std::vector<Step>{{MxAnswer(uint16_t(2000 + k), mx)}}, kQuerySize, false,
                servers[k - 1].second.c_str(), first.Port()));
            ASSERT_TRUE(named.back()->Bound());
        }
        std::sort(best.begin(), best.end(), [](const Hop& a, const Hop& b) { return a.preference < b.preference; });
        // The four servers asked give preferences 1-4, 11-14, 21-24, 31-34 and 41-44, and the cut
        // to 16 drops the last group. Joining the lists in turn and stopping at 16 would instead
        // keep the 41 of the first server, so this tells sorting before the cut from sorting after
        // it.
        best.resize(MAX_NEXT_HOPS);
        SetDnsPortForTests(first.Port());
        g_nNextDnsId = 2000;
        CInetServers hops;
        EXPECT_TRUE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
        EXPECT_EQ(HopsOf(hops), best);
        for (int k = 1; k <= 6; ++k)
            EXPECT_EQ(named[k - 1]->Connections(), k <= MAX_NAME_SERVERS ? 1 : 0) << k;
    }
    {
        ScriptedTcpServer silent({}, kQuerySize, /*holdOpen*/ true);
        SetDnsPortForTests(silent.Port());
        CInetServers hops;
        const auto start = std::chrono::steady_clock::now();
        // The deadline is not passed to AskDnsServer: it applies by being alive during the call,
        // so it has to be declared before it and in the same scope.
        CAttemptDeadline deadline(300);
        try {
            EXPECT_FALSE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
        } catch (const CFileException&) { // as when the answer's own time-out ends it
        }
        // At time scale 1 a name server's own wait is 15 seconds, so ending within 10 means that
        // the deadline cut it short. The bound is wide to allow for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// The name servers of a referral are asked at the same time: two that take
// the question and never answer cost one name server's wait, not two. Both
// are then remembered for the pass: another domain's lookup skips them (and
// says so), as it skips a configured server that timed out.
TEST_F(DnsClientTest, SilentNameServersOfAReferralCostOneWaitAndAreNotAskedAgain)
{
    tw::SetTimeScale(0.4); // a name server's wait is 6 s
    ScriptedTcpServer first({{NsAnswer(2000, {{"ns1.remote.test", "127.0.0.2"}, {"ns2.remote.test", "127.0.0.3"}})}},
                            kQuerySize);
    const unsigned port = first.Port();
    ScriptedTcpServer silent1({}, kQuerySize, /*holdOpen*/ true, "127.0.0.2", port);
    ScriptedTcpServer silent2({}, kQuerySize, /*holdOpen*/ true, "127.0.0.3", port);
    ASSERT_TRUE(silent1.Bound() && silent2.Bound());
    SetDnsPortForTests(port);

    // Starts as true, so that the false expected below must come from the lookup. It is read only
    // after join, when the thread can no longer write it.
    bool found = true;
    // The lookup blocks until the silent servers are given up, so it runs on a thread of its own
    // while this one watches for their connections.
    std::thread resolving([&] {
        CInetServers hops;
        found = AskDnsServer("127.0.0.1", "remote.test", hops, nullptr);
    });
    // One after the other, the second would hear nothing before the first's
    // six seconds had passed.
    const auto start = std::chrono::steady_clock::now();
    while ((silent1.Connections() == 0 || silent2.Connections() == 0) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto bothAsked = std::chrono::steady_clock::now() - start;
    resolving.join();
    // 4 seconds lies below the 6 of one name server's wait: a second server asked only after the
    // first had timed out could not be reached by then.
    EXPECT_LT(bothAsked, std::chrono::milliseconds(4000));
    EXPECT_FALSE(found);
    EXPECT_EQ(g_nDnsDepth, 0);

    auto inet = log.Lines("IN");
    // The servers are asked together, yet their lines stand in the order of the referral and do
    // not mix. The last "Dns Server failed" is for the configured server, whose referral brought
    // no exchanger.
    EXPECT_EQ(inet, (std::vector<std::string>{"Try connect to Dns Server '127.0.0.1'",
                                              "Ask Dns Server about 'remote.test'",
                                              "Try connect to Dns Server '127.0.0.2'(ns1.remote.test)",
                                              "Ask Dns Server about 'remote.test'", "Dns Server failed",
                                              "Try connect to Dns Server '127.0.0.3'(ns2.remote.test)",
                                              "Ask Dns Server about 'remote.test'", "Dns Server failed",
                                              "Dns Server failed"}));

    // Another domain referred to the same two: neither is asked again.
    tw::SetTimeScale(1);
    // The first lookup used 2000 for the configured server and 2001 and 2002 for the two it named,
    // so this question goes out as 2003.
    ScriptedTcpServer again({{NsAnswer(2003, {{"ns1.remote.test", "127.0.0.2"}, {"ns2.remote.test", "127.0.0.3"}})}},
                            kQuerySize);
    // The configured server is now on another port, while the two silent ones are remembered by
    // address, so the new port does not bring them back.
    SetDnsPortForTests(again.Port());
    CInetServers hops;
    const auto second = std::chrono::steady_clock::now();
    EXPECT_FALSE(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr));
    // With the time scale back at 1, a single wait for a silent server would take 15 seconds and
    // break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(10));
    inet = log.Lines("IN");
    EXPECT_EQ(std::count(inet.begin(), inet.end(),
                         "Dns Server '127.0.0.2'(ns1.remote.test) did not answer in this pass: not asked again"),
              1);
    EXPECT_EQ(std::count(inet.begin(), inet.end(),
                         "Dns Server '127.0.0.3'(ns2.remote.test) did not answer in this pass: not asked again"),
              1);

    // A configured server is passed over only when it did not take the
    // connection: its silence may be about one domain alone.
    tw::SetTimeScale(0.0005);
    {
        ScriptedTcpServer silent({}, kQuerySize, /*holdOpen*/ true);
        SetDnsPortForTests(silent.Port());
        try {
            CInetServers none;
            AskDnsServer("127.0.0.1", "other.test", none, nullptr);
            ADD_FAILURE() << "no time-out";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_strFileName, CClientSocketEx::kTimeoutName);
        }
    }
    // The server has just run into its time-out, but it took the connection, so nothing is
    // remembered about it and the next lookup may ask it again.
    EXPECT_EQ(SilentPeers().Find(CSilentPeers::Kind::NameServer, "127.0.0.1"), CSilentPeers::How::None);
    SetDnsPortForTests(FreePort());
    // The first round is refused and remembered. The second does not try to connect, so the line
    // about the failed connection appears once and the last line is the one about skipping.
    for (int i = 0; i < 2; ++i) {
        CInetServers none;
        EXPECT_FALSE(AskDnsServer("127.0.0.1", "other.test", none, nullptr));
    }
    inet = log.Lines("IN");
    EXPECT_EQ(std::count(inet.begin(), inet.end(), "Connection to Dns Server failed"), 1);
    EXPECT_EQ(inet.back(), "Dns Server '127.0.0.1' did not answer in this pass: not asked again");
}

// A name error for the domain from the configured server, or from a server it
// refers to when none of them names an exchanger, says the domain does not
// exist; an exchanger named by another name server of the referral wins.
TEST_F(DnsClientTest, ANameErrorSaysTheDomainDoesNotExist)
{
    // The rcode byte 0x83 has 3, the name error, in its low four bits. This answer goes out with
    // id 2000 from the configured server; the one from ns1 needs 2001.
    const std::vector<uint8_t> nameError = MxAnswer(2000, {}, 0x83);
    // referral chooses whether the first server refers or gives the name error itself; secondNames
    // chooses whether ns2 names an exchanger or stays silent. Without a referral ns1 and ns2 are
    // bound but play no part.
    struct Case {
        const char* what;
        bool referral;
        bool secondNames;
        int result;
    } cases[] = {
        {"the configured server", false, false, DNS_RESULT_NAME_ERROR},
        {"a referred server, the other silent", true, false, DNS_RESULT_NAME_ERROR},
        {"a referred server, the other naming an exchanger", true, true, DNS_RESULT_OK},
    };
    tw::SetTimeScale(0.1); // the silent server's wait is 1.5 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SilentPeers().Forget();
        g_nNextDnsId = 2000;
        ScriptedTcpServer first({{c.referral ? NsAnswer(2000, {{"ns1.remote.test", "127.0.0.2"},
                                                                {"ns2.remote.test", "127.0.0.3"}})
                                             : nameError}},
                                kQuerySize);
        const unsigned port = first.Port();
        std::vector<uint8_t> referredError = MxAnswer(2001, {}, 0x83);
        ScriptedTcpServer ns1({{referredError}}, kQuerySize, false, "127.0.0.2", port);
        // Without steps and with holdOpen set, ns2 takes the question and says nothing, so the
        // name error from ns1 has to outlast a time-out beside it.
        ScriptedTcpServer ns2(c.secondNames ? std::vector<Step>{{MxAnswer(2002, {{10, "mx.remote.test", "127.0.0.21"}})}}
                                            : std::vector<Step>{},
                              kQuerySize, !c.secondNames, "127.0.0.3", port);
        ASSERT_TRUE(ns1.Bound() && ns2.Bound());
        SetDnsPortForTests(port);
        CInetServers hops;
        int result = -1;
        // The return value says only whether exchangers were found; the reason comes back through
        // the last argument, which tells a domain that does not exist from a lookup that failed.
        EXPECT_EQ(AskDnsServer("127.0.0.1", "remote.test", hops, nullptr, &result), c.result == DNS_RESULT_OK);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(hops.GetSize(), c.result == DNS_RESULT_OK ? 1 : 0);
    }
}
