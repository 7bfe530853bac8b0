/*
 * Checks that table texts are formatted only when the arguments fit their conversions in number
 * and type. A mismatch or an unknown id gives a marked text instead of failing.
 */
#include "platform/StringTable.h"

#include <gtest/gtest.h>

TEST(StringTable, FormatsTableTextsAndRefusesMismatches)
{
    static const StringTableEntry table[] = {
        {1, "SMTP (port %d): service %s"},
        {2, "MyHostName=%s, MyInternetAddress=%s"},
        {3, "%s wrote %n bytes"},
        {4, "count %lu, %5.1f%%, %c, %p"},
    };
    tw::RegisterStringTable(table, std::size(table));
    EXPECT_EQ(tw::FormatRes(1, 25, "enabled"), "SMTP (port 25): service enabled");
    EXPECT_EQ(tw::FormatRes(2, std::string("mail.test"), "127.0.0.1"),
              "MyHostName=mail.test, MyInternetAddress=127.0.0.1");
    EXPECT_EQ(tw::FormatRes(1, "enabled", 25), "SMTP (port %d): service %s [bad format]");
    EXPECT_EQ(tw::FormatRes(1, 25), "SMTP (port %d): service %s [bad format]");
    EXPECT_EQ(tw::FormatRes(1, 25, "x", 3), "SMTP (port %d): service %s [bad format]");
    EXPECT_EQ(tw::FormatRes(3, "x", 1), "%s wrote %n bytes [bad format]");
    // 12.25 is a tie that rounds to 12.2, and the width of 5 pads it, hence two spaces. The cut at
    // 23 characters drops the platform's rest of a null pointer's text.
    EXPECT_EQ(tw::FormatRes(4, 7ul, 12.25, 'a', nullptr).substr(0, 23), "count 7,  12.2%, a, (ni");
    // An int is refused for %lu, which takes the unsigned long above.
    EXPECT_EQ(tw::FormatRes(4, 7, 12.25, 'a', nullptr), "count %lu, %5.1f%%, %c, %p [bad format]");
    EXPECT_EQ(tw::FormatRes(99), "[string 99]");
    EXPECT_EQ(tw::LoadString(99), "");
}

TEST(StringTable, FormatGrowsPastItsFirstBuffer)
{
    std::string big(5000, 'q');
    EXPECT_EQ(tw::Format("<%s>", big.c_str()), "<" + big + ">");
}
