#include "platform/HostInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(HostInfo, TheOwnAddressIsTheFirstOneOtherComputersReach)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        V name;
        V interfaces;
        const char* chosen;
    } cases[] = {
        {"the name's first address", {"192.0.2.7", "198.51.100.1"}, {"203.0.113.5"}, "192.0.2.7"},
        {"the name's loopback addresses are passed over", {"127.0.1.1", "192.0.2.7"}, {"203.0.113.5"}, "192.0.2.7"},
        {"a stock Debian host: the interface's address", {"127.0.1.1"}, {"203.0.113.5", "192.0.2.9"}, "203.0.113.5"},
        {"loopback interfaces are passed over", {"127.0.1.1"}, {"127.0.0.1", "192.0.2.9"}, "192.0.2.9"},
        {"no network: the name's own loopback address", {"127.0.1.1", "127.0.0.1"}, {}, "127.0.1.1"},
        {"no address for the name", {}, {"192.0.2.9"}, "192.0.2.9"},
        {"nothing at all", {}, {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tw::OwnAddress(c.name, c.interfaces), c.chosen) << c.what;
}
