#include "server/core/StatusLines.h"

#include <gtest/gtest.h>

#include <regex>

TEST(StatusLines, FormPrefixEscapingAndCut)
{
    const std::regex time(R"(\d\d:\d\d:\d\d > )");
    struct Case {
        const char* prefix;
        std::string text;
        std::string expected; // after the time stamp
    };
    const Case cases[] = {
        {nullptr, "SMTP (port 25): service enabled", "SMTP (port 25): service enabled"},
        {"ID=212 > ", "Connection lost, client will be destroyed", "ID=212 > Connection lost, client will be destroyed"},
        {nullptr, "HELO evil\r\n12:00:00 > forged", "HELO evil\\r\\n12:00:00 > forged"},
        {nullptr, "reply\r\n", "reply"},
        {nullptr, std::string(600, 'a'), std::string(511, 'a')},
        // a cut never splits an escape
        {nullptr, std::string(509, 'a') + "\x01", std::string(509, 'a')},
        {nullptr, std::string(507, 'a') + "\x01", std::string(507, 'a') + "\\x01"},
    };
    for (const Case& c : cases) {
        std::string line = MakeStatusLine(c.prefix, c.text);
        ASSERT_GE(line.size(), 11u);
        EXPECT_TRUE(std::regex_match(line.substr(0, 11), time)) << line;
        EXPECT_EQ(line.substr(11), c.expected);
    }
}
