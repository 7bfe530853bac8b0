// Run by dns_e2e.sh inside a private network namespace where dnsmasq serves
// test domains on the address in TW_DNS_E2E_SERVER; skipped otherwise.
#include "server/transport/DnsClient.h"
#include "server/transport/SilentPeers.h"
#include "tests/server/core/LogCapture.h"

#include "server/core/InetServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>

namespace {

// Sends real MX queries through AskDnsServer to a live DNS server and checks the hops it returns
// and the log lines it leaves. SetUp resets the shared depth counter, the silent-peer list and the
// own address before each test, so no result depends on the test that ran before.
class DnsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* server = std::getenv("TW_DNS_E2E_SERVER");
        // The skip returns from SetUp at once and the test body does not run, but TearDown still
        // does.
        if (!server)
            GTEST_SKIP() << "needs dnsmasq in a private namespace (tests/server/transport/dns_e2e.sh)";
        m_server = server;
        g_nDnsDepth = 0;
        SilentPeers().Forget(); // each test is a pass of its own
        SetOwnAddressForTests("127.0.0.25");
    }
    void TearDown() override { SetOwnAddressForTests(nullptr); }

    std::string m_server;
    LogCapture log;
};

// The address goes into s_addr unchanged, so it must already be in network byte order. All ones
// means no address and becomes "none". inet_ntoa reuses one static buffer, so its text is copied
// into the pair before the next hop overwrites it.
std::vector<std::pair<std::string, std::string>> HostsAndAddresses(const CInetServers& hops)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const CInetServer* hop : hops) {
        in_addr in{};
        in.s_addr = hop->m_dwAddress;
        out.emplace_back(hop->m_strHost, hop->m_dwAddress == 0xFFFFFFFFu ? "none" : inet_ntoa(in));
    }
    return out;
}

} // namespace

TEST_F(DnsEndToEnd, ExchangersComeInPreferenceOrderWithTheirAddresses)
{
    CInetServers hops;
    ASSERT_TRUE(AskDnsServer(m_server, "remote.test", hops, nullptr));
    using V = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(HostsAndAddresses(hops), (V{{"mx1.remote.test", "127.0.0.21"},
                                          {"mx2.remote.test", "127.0.0.22"},
                                          {"mx3.remote.test", "none"}}));
    // Fatal, unlike the comparison above, because a shorter list would make the indexing below
    // invalid.
    ASSERT_EQ(hops.GetSize(), 3);
    EXPECT_EQ(hops[0]->m_nPreference, 10);
    EXPECT_EQ(hops[1]->m_nPreference, 20);
    EXPECT_EQ(hops[2]->m_nPreference, 30);
    auto dns = log.Lines("DNS");
    EXPECT_NE(std::find(dns.begin(), dns.end(), "========== Additionals"), dns.end());
}

TEST_F(DnsEndToEnd, TheServersOwnExchangerIsLeftOut)
{
    CInetServers hops;
    ASSERT_TRUE(AskDnsServer(m_server, "self.test", hops, nullptr));
    ASSERT_EQ(hops.GetSize(), 1);
    EXPECT_EQ(hops[0]->m_strHost, "mx1.remote.test");
}

TEST_F(DnsEndToEnd, ADomainWithoutExchangersFails)
{
    CInetServers hops;
    EXPECT_FALSE(AskDnsServer(m_server, "nothing.test", hops, nullptr));
    EXPECT_TRUE(hops.IsEmpty());
    auto inet = log.Lines("IN");
    // back() on an empty list is undefined, so the test must stop here if nothing was logged.
    ASSERT_FALSE(inet.empty());
    EXPECT_EQ(inet.back(), "Dns Server failed");
}
