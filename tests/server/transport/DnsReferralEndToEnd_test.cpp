// Run by dns_referral_e2e.sh inside a private network namespace where one nsd
// on the address in TW_DNS_REFERRAL_E2E_SERVER delegates sub.test to a second
// nsd; skipped otherwise.
#include "server/transport/DnsClient.h"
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
        SetOwnAddressForTests("127.0.0.25");
    }
    void TearDown() override { SetOwnAddressForTests(nullptr); }

    std::string m_server;
    LogCapture log;
};

} // namespace

TEST_F(DnsReferralEndToEnd, TheDelegatedServerGivesTheExchangersInPreferenceOrder)
{
    CInetServers hops;
    ASSERT_TRUE(AskDnsServer(m_server, "sub.test", hops, nullptr));
    std::vector<std::tuple<std::string, std::string, int>> got;
    for (const CInetServer* hop : hops) {
        in_addr in{};
        in.s_addr = hop->m_dwAddress;
        got.emplace_back(hop->m_strHost, hop->m_dwAddress == 0xFFFFFFFFu ? "none" : inet_ntoa(in),
                         hop->m_nPreference);
    }
    using V = std::vector<std::tuple<std::string, std::string, int>>;
    EXPECT_EQ(got, (V{{"mx1.sub.test", "127.0.0.61", 10},
                      {"mx2.sub.test", "127.0.0.62", 20},
                      {"mx3.sub.test", "127.0.0.63", 30}}));

    // The answer came from the server the referral named, by its glue address.
    auto inet = log.Lines("IN");
    EXPECT_NE(std::find(inet.begin(), inet.end(), "Try connect to Dns Server '127.0.0.54'(ns.sub.test)"),
              inet.end());
}
