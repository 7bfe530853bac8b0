/*
 * Tests the server log through its file: a test opens the log in a scratch folder, writes through
 * the logging calls, closes it and compares the lines it reads back. The open log and its mask
 * belong to the whole process, so a test closes the log before reading, and the fixture closes it
 * once more at the end. Other tests check the mask names, the mutex name and the exception texts
 * without a file. For sharing between processes, the program starts itself twice with a filter
 * that picks one helper test, which gets its path and tag from the environment.
 */
#include "server/core/Log.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this list, which ends with a null pointer.
extern char** environ;

namespace {

std::string ReadFile(const std::string& path)
{
    // Binary mode keeps each CR LF as it was written. A file that cannot be opened reads as an
    // empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    // Text after the last CR LF is not returned but fails here: "a\r\nb" gives the one line "a"
    // and stops at 3 of 4 characters.
    EXPECT_EQ(start, text.size()) << "file does not end with CR LF";
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be an array that can be
        // changed, not a pointer to a literal.
        char tmpl[] = "/tmp/twlogtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/server.log";
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        // Closes the log for tests that stopped early at a failed ASSERT, and does so before its
        // folder is removed.
        LogDone();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir, path;
};

// The shape of an ordinary line: time, running number, one of the known tags and the text. It is
// matched against whole lines, so a line with another one mixed into its head does not pass.
const std::regex kLine(R"( \d\d:\d\d:\d\d Server#\d+ (ER|ML|IN|MSG|LAN|TW|DIAL|DNS|LOG) > [^\r\n]*)");

} // namespace

TEST_F(LogTest, BlocksLinesAndMaskGates)
{
    // Only the DNS bit is set, so the mail and error lines are held back. That leaves 12 lines:
    // four in the opening block, the start line, two DNS lines and five in the closing block.
    ASSERT_TRUE(KORVOLogInit(path.c_str(), LOG_DNS));
    // The line break at the end of this text must not add an empty line to the file.
    LogDns("answer from %s\r\n", "127.0.0.53");
    LogMail("not written: %d", 1);
    LogUnexpError("not written either");
    // Control characters from the argument have to show up as visible escapes; a raw CR LF would
    // split the entry into two lines.
    LogDns("peer said \"%s\"", "a\r\nb\tc\x01\x7f \t");
    LogDone();
    LogDns("after the end");

    std::string text = ReadFile(path);
    std::vector<std::string> lines = SplitCrLf(text);
    const std::string rule = " " + std::string(78, '=') + " ";
    ASSERT_EQ(lines.size(), 12u) << text;
    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], " === Init Protocol (Server)");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"( === (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d)")))
        << lines[2];
    EXPECT_EQ(lines[3], rule);
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"( \d\d:\d\d:\d\d Server#\d+ LOG > KORVOLogInit Ok, Mask 0x200\(\))")))
        << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"( \d\d:\d\d:\d\d Server#\d+ DNS > answer from 127\.0\.0\.53)")))
        << lines[5];
    EXPECT_TRUE(lines[6].ends_with(R"(DNS > peer said "a\r\nb\tc\x01\x7F \t")")) << lines[6];
    EXPECT_EQ(lines[7], rule);
    EXPECT_EQ(lines[8], " === Done Protocol");
    EXPECT_EQ(lines[9], " === Server");
    EXPECT_TRUE(lines[10].starts_with(" === ")) << lines[10];
    EXPECT_EQ(lines[11], rule);
    // The numbers rise by one per line within this process.
    auto number = [](const std::string& l) { return std::stoul(l.substr(l.find('#') + 1)); };
    EXPECT_EQ(number(lines[5]), number(lines[4]) + 1);
    EXPECT_EQ(number(lines[6]), number(lines[5]) + 1);
    text = ReadFile(path);
    EXPECT_EQ(text.find("after the end"), std::string::npos);
}

TEST_F(LogTest, MaskZeroStillWritesTheStartLineAndDoneWithoutLogOnlyClearsMask)
{
    LogDone(); // nothing open: harmless
    EXPECT_EQ(LogMask(), 0u);
    // With no bit set, the start line and LogAlways still get through, both under the LOG tag,
    // while LogInet needs its own bit.
    ASSERT_TRUE(KORVOLogInit(path.c_str(), 0));
    LogInet("gated");
    LogAlways("always %d", 7);
    LogDone();
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("LOG > KORVOLogInit Ok, Mask 0x0()\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LOG > always 7\r\n"), std::string::npos);
    EXPECT_EQ(text.find("gated"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileLeavesTheLogOff)
{
    // The folder does not exist, so opening fails. The mask asked for must not stay behind, as it
    // would let later calls through with no file to write to.
    std::string bad = dir + "/missing-dir/server.log";
    EXPECT_FALSE(KORVOLogInit(bad.c_str(), 0xFFFF));
    EXPECT_EQ(LogMask(), 0u);
    LogUnexpError("nowhere"); // must not crash
}

TEST(LogMask, NamesInTableOrder)
{
    // Names follow the order of the bits, and a bit without a name is passed over: 0x3C7 includes
    // 0x200, yet nothing is listed for it, and 0x200 alone gives an empty text. That is why the
    // start line above ends in "0x200()".
    const std::map<uint32_t, std::string> cases = {
        {0x3C7, "UnexpError|Mail|Inet|LAN|TW|DialUp"},
        {0x200, ""},
        {0x0, ""},
        {0x8000, "Debug"},
        {0x38, "Msg|Security|VKT"},
        {0xFFFFFFFF, "UnexpError|Mail|Inet|Msg|Security|VKT|LAN|TW|DialUp|Debug"},
    };
    for (const auto& [mask, names] : cases)
        EXPECT_EQ(LogMaskToString(mask), names) << std::hex << mask;
}

TEST(LogMutex, NameIsFoldedSoEveryCaseSharesOne)
{
    // Letters become small and each path separator becomes an underscore. Two processes that spell
    // the path in different case thus arrive at the same name.
    EXPECT_EQ(LogMutexName("C:\\Logs\\Server.LOG"), "_?_c:_logs_server.log_korvologmutex");
    EXPECT_EQ(LogMutexName("/var/log/TW.log"), LogMutexName("/VAR/log/tw.LOG"));
}

TEST(LogLadder, KindOfEachException)
{
    // The special kinds have to be recognized before the general CException, or they would all get
    // its text. Anything else that is thrown, a standard exception or a plain number, ends in the
    // last text, except bad_alloc, which counts as out of memory.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { throw CMemoryException(); }, "Out-of-memory exception"},
        {[] { throw std::bad_alloc(); }, "Out-of-memory exception"},
        {[] { CFileException::Throw(CFileException::generic); }, "File-specific exception"},
        {[] { CArchiveException::Throw(CArchiveException::endOfFile); }, "Archive-specific exception"},
        {[] { throw CNotSupportedException(); }, "Request for an unsupported operation"},
        {[] { throw CResourceException(); }, "Windows resource not found or not createable"},
        {[] { throw CUserException(); }, "User Exception"},
        {[] { throw CException(); }, "Unexpected MFC Exception"},
        {[] { throw std::runtime_error("x"); }, "Unhandled ??? Exception"},
        {[] { throw 42; }, "Unhandled ??? Exception"},
    };
    for (const auto& [thrower, kind] : cases) {
        try {
            thrower();
        } catch (...) {
            // CatchKindText takes no argument and goes by the exception being handled, so it has
            // to be called inside a handler.
            EXPECT_EQ(CatchKindText(), kind);
        }
    }
}

TEST_F(LogTest, LadderLinesAndTheirDoubleForm)
{
    ASSERT_TRUE(KORVOLogInit(path.c_str(), LOG_UNEXPERROR));
    try {
        CFileException::Throw(CFileException::accessDenied, -1);
    } catch (...) {
        LogCatch("CNetSession::SessionProc");
        // Throws while the first exception is still being handled. The second line has to name the
        // inner kind, User Exception, and not the file exception around it.
        try {
            throw CUserException();
        } catch (...) {
            LogDoubleCatch("CClientSocket::OnReceive");
        }
    }
    LogDone();
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("ER > THREAD_CATCH:CNetSession::SessionProc: File-specific exception\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ER > THREAD_CATCH:CClientSocket::OnReceive: DOUBLE EXCEPTION: User Exception\r\n"),
              std::string::npos);
}

// Run as a separate process by the test below (skipped otherwise): opens the
// shared log and appends its lines.
TEST(LogChild, AppendLines)
{
    const char* path = std::getenv("TW_LOG_CHILD_PATH");
    const char* tag = std::getenv("TW_LOG_CHILD_TAG");
    if (!path || !tag)
        GTEST_SKIP() << "helper of LogTest.TwoProcessesShareTheFile";
    ASSERT_TRUE(KORVOLogInit(path, LOG_INET));
    // Long lines in large numbers give the writers many chances to collide. The parent test
    // expects exactly 300 x's and the numbers 0 to 1999, so both must change together.
    const std::string filler(300, 'x');
    for (int i = 0; i < 2000; ++i)
        LogInet("%s %d %s", tag, i, filler.c_str());
    LogDone();
}

TEST_F(LogTest, TwoProcessesShareTheFile)
{
    // This process keeps the log open while the two children write, so three writers share the
    // file.
    ASSERT_TRUE(KORVOLogInit(path.c_str(), LOG_INET));
    LogInet("first process");
    std::vector<pid_t> children;
    for (const char* tag : {"alpha", "beta"}) {
        std::string p = "TW_LOG_CHILD_PATH=" + path;
        std::string t = std::string("TW_LOG_CHILD_TAG=") + tag;
        std::string x = "XDG_RUNTIME_DIR=" + dir;
        // The new settings go in first, and inherited ones with the same names are left out, so
        // each name appears once. The children get the same runtime folder as this process.
        std::vector<std::string> env = {p, t, x};
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("TW_LOG_CHILD_") && !std::string(*e).starts_with("XDG_RUNTIME_DIR="))
                env.push_back(*e);
        // Filled only when env is complete, because the pointers lead into its strings and a
        // growing vector may move them.
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        char filter[] = "--gtest_filter=LogChild.AppendLines";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, nullptr};
        pid_t pid = 0;
        // On Linux this path leads to the running program itself. posix_spawn returns an error
        // number rather than setting errno, so 0 is the only success.
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        children.push_back(pid);
    }
    // Waiting starts after both children are running; waiting inside the loop above would make
    // them write one after the other.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child whose test was skipped also exits with 0, so the line counts below are what
        // prove that it wrote.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    LogInet("last line");
    LogDone();

    std::vector<std::string> lines = SplitCrLf(ReadFile(path));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[1], " === Init Protocol (Server)"); // the first process's block stays on top
    // The number expected next from each child. A lost, repeated or swapped line breaks the
    // sequence at once.
    std::map<std::string, int> next = {{"alpha", 0}, {"beta", 0}};
    int inits = 0, dones = 0;
    bool sawFirst = false;
    const std::regex child(R"( \d\d:\d\d:\d\d Server#\d+ IN > (alpha|beta) (\d+) x{300})");
    for (const auto& line : lines) {
        std::smatch m;
        if (line.starts_with(" ===")) {
            inits += line == " === Init Protocol (Server)";
            dones += line == " === Done Protocol";
            continue;
        }
        if (line == " " + std::string(78, '=') + " ")
            continue;
        ASSERT_TRUE(std::regex_match(line, kLine)) << "torn line: " << line.substr(0, 120);
        if (std::regex_match(line, m, child)) {
            // each writer's lines arrive whole and in its own order
            EXPECT_EQ(std::stoi(m[2]), next[m[1]]) << line.substr(0, 60);
            next[m[1]] = std::stoi(m[2]) + 1;
        }
        sawFirst |= line.ends_with("IN > first process");
    }
    EXPECT_TRUE(sawFirst) << "the file was emptied by a later process";
    EXPECT_EQ(next["alpha"], 2000);
    EXPECT_EQ(next["beta"], 2000);
    // One opening and one closing block for each of the three processes.
    EXPECT_EQ(inits, 3);
    EXPECT_EQ(dones, 3);
    ASSERT_GE(lines.size(), 6u); // the first process wrote last, then closed
    // The closing block takes the last five lines, so the sixth from the end is the last ordinary
    // line, and "Done Protocol" is the second line of the block.
    EXPECT_TRUE(lines[lines.size() - 6].ends_with("IN > last line"));
    EXPECT_EQ(lines[lines.size() - 4], " === Done Protocol");
}

TEST_F(LogTest, InetLineFromTheStringTable)
{
    static const StringTableEntry table[] = {{910232, "TW INET (port %d): service %s"}};
    tw::RegisterStringTable(table, 1);
    ASSERT_TRUE(KORVOLogInit(path.c_str(), LOG_INET));
    // The text found under the number serves as the format, so the arguments have to fit its %d
    // and %s in type and order.
    LogInetRes(910232, 3110, "enabled");
    LogDone();
    EXPECT_NE(ReadFile(path).find("IN > TW INET (port 3110): service enabled\r\n"), std::string::npos);
}
