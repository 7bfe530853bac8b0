// The user lock that the TW server and POP3 share: one user is in one POP3
// transaction or one activated TW session at a time.
#include "platform/TimeScale.h"
#include "server/clientaccess/TarnwickServer.h"
#include "server/core/Message.h"
#include "server/core/ProcessorEntry.h"
#include "server/transport/Pop3Server.h"
#include "tests/platform/LoopbackClient.h"
#include "tests/postoffice/StoreFixture.h"
#include "tests/server/clientaccess/TwFrameClient.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/core/TestListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Fixes the name and context in a default constructor, since StartThread is given only the type
// and no arguments.
class CTwTestListener : public CTestListener {
public:
    CTwTestListener() : CTestListener("TW", CTX_TW_SERVER) {}
};

class CPop3TestListener : public CTestListener {
public:
    CPop3TestListener() : CTestListener("POP3", CTX_POP3_SERVER) {}
};

class UserLockTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The base goes first: the lines after it use m_po.
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        m_log = std::make_unique<LogCapture>();
        RegisterTarnwickServer();
        RegisterPop3Server();
        ASSERT_EQ(m_po->CreateUser("alice", "secret", "Alice", "", 0), PO_OK) << GetLastPOError();
        m_tw.reset(StartThread<CTwTestListener>());
        ASSERT_TRUE(m_tw);
        m_pop3.reset(StartThread<CPop3TestListener>());
        ASSERT_TRUE(m_pop3);
    }

    // Undoes SetUp from the end: the processors stop while the listeners, the log and the post
    // office are still there, and StoreTest's own teardown comes last.
    void TearDown() override
    {
        EndAllProcessors();
        m_tw.reset();
        m_pop3.reset();
        EXPECT_EQ(GetProcessorCount(), 0);
        m_log.reset();
        SetMessagePostOffice(nullptr);
        tw::SetTimeScale(1);
        StoreTest::TearDown();
    }

    // Polls every 5 ms, because the server's threads let the lock go in their own time. A free
    // lock gives true at once; one still held after 30 s gives false.
    bool Unlocked(const char* user)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (UserLocked(m_po, user)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<CTwTestListener> m_tw;
    std::unique_ptr<CPop3TestListener> m_pop3;
};

struct Pop3 : LoopbackClient {
    using LoopbackClient::LoopbackClient;
    // TakeUntil's result is not looked at, so a reply that fails to come within 20 s shows only
    // when the caller compares the text.
    std::string Line()
    {
        std::string out;
        TakeUntil("\r\n", std::chrono::steady_clock::now() + 20s, out);
        return out;
    }
    // Reads one line per command, so the greeting must be taken with Line() first, or each answer
    // would be matched to the wrong command.
    std::string Cmd(const std::string& text)
    {
        Send(text + "\r\n");
        return Line();
    }
};

TEST_F(UserLockTest, TheUserLockIsSharedByTwAndPop3)
{
    const unsigned pop3Port = PortOf(m_pop3.get());

    // POP3 holds alice: TW is refused until POP3 lets go.
    auto pop = std::make_unique<Pop3>(pop3Port);
    pop->Line();
    pop->Cmd("USER alice");
    ASSERT_EQ(pop->Cmd("PASS secret").substr(0, 3), "+OK");
    auto tw = std::make_unique<TwFrameClient>(PortOf(m_tw.get()));
    EXPECT_EQ(tw->ReadString().value_or("<none>"), "OK Ready");
    // The refusal must leave this connection usable: the same one logs on below.
    EXPECT_EQ(tw->Cmd("logon alice secret"), "ERR Logon: User already activate");
    EXPECT_EQ(pop->Cmd("QUIT").substr(0, 3), "+OK");
    // The answer to QUIT may arrive before the lock is free, so the next logon waits for it.
    EXPECT_TRUE(Unlocked("alice"));
    EXPECT_EQ(tw->Cmd("logon alice secret"), "OK Logon Ok");

    // TW holds alice: POP3 is refused until TW lets go.
    auto pop2 = std::make_unique<Pop3>(pop3Port);
    pop2->Line();
    pop2->Cmd("USER alice");
    EXPECT_EQ(pop2->Cmd("PASS secret").substr(0, 4), "-ERR");
    // No logoff is sent; dropping the connection alone has to free alice.
    tw->Close();
    EXPECT_TRUE(Unlocked("alice"));
    // Starts again from USER on the connection whose PASS was refused.
    pop2->Cmd("USER alice");
    EXPECT_EQ(pop2->Cmd("PASS secret").substr(0, 3), "+OK");
}

} // namespace
