#include "server/core/FailedPasswords.h"

#include <gtest/gtest.h>

#include <string>

// The table keeps its 4,096 addresses by when each last failed: a sender of
// many addresses pushes out the ones heard from longest ago, one at a time,
// and an address that goes on failing keeps its count.
TEST(FailedPasswords, TheAddressesHeardFromLongestAgoGoFirst)
{
    const std::string kept = "table-kept";
    for (int i = 0; i < 3; ++i)
        CountFailedPassword(kept);
    for (int i = 0; i < 8192; ++i) {
        EXPECT_EQ(CountFailedPassword("table-" + std::to_string(i)), 1u) << i;
        if (i % 1000 == 999)
            CountFailedPassword(kept);
    }
    EXPECT_EQ(FailedPasswords(kept), 3u + 8);
    // The first half is gone, oldest first; the second half is all there.
    EXPECT_EQ(FailedPasswords("table-0"), 0u);
    EXPECT_EQ(FailedPasswords("table-4095"), 0u);
    EXPECT_EQ(FailedPasswords("table-4097"), 1u);
    EXPECT_EQ(FailedPasswords("table-8191"), 1u);
    EXPECT_EQ(CountFailedPassword("table-8191"), 2u);
}
