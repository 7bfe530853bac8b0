// Run by dns_referral_e2e.sh inside a private network namespace where one nsd
// on the address in TW_DNS_REFERRAL_E2E_SERVER delegates sub.test to a second
// nsd and multi.test to the second and a third; skipped otherwise.
#include "server/transport/DnsClient.h"
#include "server/transport/SilentPeers.h"
#include "tests/server/core/LogCapture.h"

#include "server/core/InetServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace {

class DnsReferralEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* server = std::getenv("TW_DNS_REFERRAL_E2E_SERVER");
        if (!server)
            GTEST_SKIP() << "needs two nsd in a private namespace (tests/server/transport/dns_referral_e2e.sh)";
        m_server = server;
        g_nDnsDepth = 0;
        SilentPeers().Forget(); // each test is a pass of its own
        SetOwnAddressForTests("127.0.0.25");
    }
    void TearDown() override { SetOwnAddressForTests(nullptr); }

    std::string m_server;
    LogCapture log;
};

} // namespace

namespace {

using Hops = std::vector<std::tuple<std::string, std::string, int>>;

Hops Listed(const CInetServers& hops)
{
    Hops got;
    for (const CInetServer* hop : hops) {
        in_addr in{};
        in.s_addr = hop->m_dwAddress;
        got.emplace_back(hop->m_strHost, hop->m_dwAddress == 0xFFFFFFFFu ? "none" : inet_ntoa(in),
                         hop->m_nPreference);
    }
    return got;
}

} // namespace

TEST_F(DnsReferralEndToEnd, TheDelegatedServerGivesTheExchangersInPreferenceOrder)
{
    CInetServers hops;
    ASSERT_TRUE(AskDnsServer(m_server, "sub.test", hops, nullptr));
    using V = Hops;
    EXPECT_EQ(Listed(hops), (V{{"mx1.sub.test", "127.0.0.61", 10},
                      {"mx2.sub.test", "127.0.0.62", 20},
                      {"mx3.sub.test", "127.0.0.63", 30}}));

    // The answer came from the server the referral named, by its glue address.
    auto inet = log.Lines("IN");
    EXPECT_NE(std::find(inet.begin(), inet.end(), "Try connect to Dns Server '127.0.0.54'(ns.sub.test)"),
              inet.end());
}

// Both name servers of the delegation are asked, though the first already
// named exchangers: what each knows joins one list in preference order.
TEST_F(DnsReferralEndToEnd, EveryNameServerOfTheReferralIsAsked)
{
    CInetServers hops;
    ASSERT_TRUE(AskDnsServer(m_server, "multi.test", hops, nullptr));
    EXPECT_EQ(Listed(hops), (Hops{{"mx1.multi.test", "127.0.0.71", 10},
                                  {"mx2.multi.test", "127.0.0.72", 20},
                                  {"mx3.multi.test", "127.0.0.73", 30}}));
    auto inet = log.Lines("IN");
    for (const char* line : {"Try connect to Dns Server '127.0.0.54'(ns1.multi.test)",
                             "Try connect to Dns Server '127.0.0.55'(ns2.multi.test)"})
        EXPECT_EQ(std::count(inet.begin(), inet.end(), line), 1) << line;
}
