#include "server/core/StatusLines.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A reader of the server's output that stops reading holds nobody up: the
// lines that do not fit are dropped and counted, and once the reader reads
// again lines go through and the count starts over (it went to the log).
TEST(StatusLines, AFullOutputDropsLinesInsteadOfBlocking)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    ASSERT_GE(dup2(pipeFds[1], STDOUT_FILENO), 0);
    ReopenStatusOutputForTests();

    const std::string line = MakeStatusLine(nullptr, std::string(200, 's')) + "\n";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                WriteStatusOutput(line);
        });
    for (std::thread& w : writers)
        w.join();
    const uint64_t dropped = DroppedStatusLines();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 8000u);

    // The reader catches up: what it finds are whole lines.
    std::string got(64 * 1024, '\0');
    const ssize_t n = read(pipeFds[0], got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(size_t(n));
    EXPECT_EQ(got.size() % line.size(), 0u);
    EXPECT_EQ(got.substr(0, line.size()), line);
    WriteStatusOutput(line);
    EXPECT_EQ(DroppedStatusLines(), 0u);

    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(pipeFds[0]);
    close(pipeFds[1]);
    ReopenStatusOutputForTests();
}
