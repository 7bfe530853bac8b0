// The addresses of clients' HELO names: one lookup per name however often it
// is asked for, a lookup started by the session is found by the worker, and
// a slow name costs the asker at most the limit.
#include "server/transport/HeloAddresses.h"

#include "platform/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

class HeloAddressesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetHeloResolverForTests([this](const std::string& host) -> std::string {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_asked[host];
            }
            if (host == "slow.test")
                std::this_thread::sleep_for(std::chrono::seconds(3));
            return host == "nowhere.test" ? "" : "192.0.2.7";
        });
    }
    void TearDown() override
    {
        SetHeloResolverForTests(nullptr);
        tw::SetTimeScale(1);
    }
    int Asked(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked[host];
    }

    std::mutex m_mutex;
    std::map<std::string, int> m_asked;
};

} // namespace

TEST_F(HeloAddressesTest, ANameIsLookedUpOnceWhoeverAsks)
{
    PrepareHeloAddress("client.test"); // the session, at HELO
    for (const char* spelling : {"client.test", "CLIENT.test", "client.test"})
        EXPECT_EQ(LookUpHeloAddress(spelling), "192.0.2.7") << spelling;
    EXPECT_EQ(LookUpHeloAddress("nowhere.test"), "");
    EXPECT_EQ(LookUpHeloAddress("nowhere.test"), "");
    EXPECT_EQ(Asked("client.test"), 1);
    EXPECT_EQ(Asked("nowhere.test"), 1);
    EXPECT_EQ(LookUpHeloAddress(""), "");
}

TEST_F(HeloAddressesTest, ASlowNameCostsAtMostTheLimitAndHoldsNoOtherName)
{
    tw::SetTimeScale(0.1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LookUpHeloAddress("slow.test"), "");
    EXPECT_EQ(LookUpHeloAddress("slow.test"), ""); // still on its way: not asked again
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(2000));
    EXPECT_EQ(LookUpHeloAddress("fast.test"), "192.0.2.7");
    EXPECT_EQ(Asked("slow.test"), 1);
}
