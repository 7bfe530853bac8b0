// The TW protocol server over loopback against a real post office: framing,
// every state's answers, the administrator's commands, caps and deadlines,
// what reaches the log. (The user lock it shares with POP3 is tested with the
// application, tests/server/app/UserLock_test.cpp.)
#include "server/clientaccess/TarnwickServer.h"

#include "platform/CallTarget.h"
#include "platform/MemFile.h"
#include "platform/TimeScale.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/FaultInjection.h"
#include "postoffice/Records.h"
#include "server/core/FailedPasswords.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Message.h"
#include "server/core/ProcessorThread.h"
#include "server/core/SessionLimits.h"
#include "server/core/StatusLines.h"
#include "tests/postoffice/StoreFixture.h"
#include "tests/server/clientaccess/TwFrameClient.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/core/TestListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CTwTestListener : public CTestListener {
public:
    CTwTestListener() : CTestListener("TW", CTX_TW_SERVER) {}
};

// "C=DE" in one relative name of kind "Set", PrintableString.
const std::string kCountryDE("\x01\x00\x00\x03Set\x01\x00\x00\x01" "C\x02" "DE\x13", 16);

class TwServerTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        m_log = std::make_unique<LogCapture>();
        RegisterTarnwickServer();
        ASSERT_EQ(m_po->CreateUser("alice", "secret", "Alice", "", 0), PO_OK) << GetLastPOError();
        ASSERT_EQ(m_po->CreateUser("bob", "b0b pass ", "Bob", "", 0), PO_OK) << GetLastPOError();
        m_tw.reset(StartThread<CTwTestListener>());
        ASSERT_TRUE(m_tw);
        m_twPort = PortOf(m_tw.get());
    }

    void TearDown() override
    {
        EndAllProcessors();
        m_tw.reset();
        EXPECT_EQ(GetProcessorCount(), 0);
        m_log.reset();
        SetMessagePostOffice(nullptr);
        tw::SetTimeScale(1);
        StoreTest::TearDown();
    }

    std::unique_ptr<TwFrameClient> Connect()
    {
        auto c = std::make_unique<TwFrameClient>(m_twPort);
        EXPECT_EQ(c->ReadString().value_or("<none>"), "OK Ready");
        return c;
    }
    std::unique_ptr<TwFrameClient> LogOn(const std::string& user, const std::string& password)
    {
        auto c = Connect();
        EXPECT_EQ(c->Cmd("logon " + user + " " + password), "OK Logon Ok");
        return c;
    }
    std::unique_ptr<TwFrameClient> Admin()
    {
        auto c = LogOn("admin", "admin-pass");
        EXPECT_EQ(c->Cmd("SwitchAdminToCpl"), "OK SwitchAdminToCpl Ok");
        return c;
    }

    bool Locked(const char* user) { return UserLocked(m_po, user); }
    bool Exists(const char* user)
    {
        CIMailBox* mailbox = nullptr;
        if (m_po->OpenUser(user, mailbox) != PO_OK)
            return false;
        mailbox->Release();
        return true;
    }

    template <class P>
    static bool Eventually(P pred, std::chrono::milliseconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::vector<std::string> TwLog() const { return m_log->Lines("TW"); }
    bool TwLogHas(const std::string& text) const
    {
        for (const auto& line : TwLog())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<CTwTestListener> m_tw;
    unsigned m_twPort = 0;
};

// Every command in every state: the answers of a command the state does not
// serve, and that nothing else happens then.
TEST_F(TwServerTest, EachStateAnswersTheCommandsItDoesNotServe)
{
    struct Command {
        const char* text;
        const char* name;
    };
    const Command all[] = {
        {"logon alice secret", "Logon"},
        {"changePassword x", "ChangePassword"},
        {"getPostoffice", "GetPostoffice"},
        {"getUser", "GetUser"},
        {"addAlias x", "AddAlias"},
        {"removeAlias x", "RemoveAlias"},
        {"SwitchAdminToCpl", "SwitchAdminToCpl"},
        {"GetWholePostOffice", "GetWholePostOffice"},
        {"SetAdminName x", "SetAdminName"},
        {"SavePoCfg", "SavePoCfg"},
        {"SetServerInfo", "SetServerInfo"},
        {"CreateUser x y\nz", "CreateUser"},
        {"RemoveUser", "RemoveUser"},
        {"ChangeDistinguishedName", "ChangeDistinguishedName"},
        {"ChangeName x y", "ChangeName"},
        {"ActivateUser alice ON", "ActivateUser"},
    };
    struct State {
        const char* what;
        std::vector<std::string> reach; // commands after the greeting
        std::vector<std::string> served; // names answered otherwise
    } states[] = {
        {"connected", {}, {"Logon"}},
        {"logged off", {"logoff"}, {}},
        {"user", {"logon alice secret"},
         {"ChangePassword", "GetPostoffice", "GetUser", "AddAlias", "RemoveAlias", "SwitchAdminToCpl"}},
        // Administrator mode with no user selected: the commands on the
        // selected user are unexpected too.
        {"admin", {"logon admin admin-pass", "SwitchAdminToCpl"},
         {"GetWholePostOffice", "SetAdminName", "SavePoCfg", "SetServerInfo", "CreateUser", "RemoveUser",
          "ActivateUser"}},
    };
    for (const auto& state : states) {
        auto c = Connect();
        for (const auto& step : state.reach)
            ASSERT_EQ(c->Cmd(step).substr(0, 3), "OK ") << state.what << ": " << step;
        for (const auto& command : all) {
            bool served = false;
            for (const auto& name : state.served)
                served = served || name == command.name;
            if (served)
                continue;
            EXPECT_EQ(c->Cmd(command.text), std::string("ERR Unexpected command ") + command.name)
                << state.what;
        }
        // The session is where it was: noop is silent, logoff answers.
        c->SendCommand("noop");
        EXPECT_TRUE(c->Silent(100ms)) << state.what;
        EXPECT_EQ(c->Cmd("logoff"), "OK Logooff Ok") << state.what;
    }
    EXPECT_FALSE(Exists("x"));
    EXPECT_FALSE(Locked("alice"));
}

// The frames byte for byte: a command may come with any of the archive's
// length prefixes, the wide form included; replies use the shortest.
TEST_F(TwServerTest, CommandsAndRepliesAreArchiveStrings)
{
    TwFrameClient c(m_twPort);
    EXPECT_EQ(c.ReadBytes(9), "\x08OK Ready");
    c.Send(std::string("\xFF\x12\x00logon alice secret", 21));
    EXPECT_EQ(c.ReadBytes(12), "\x0BOK Logon Ok");
    c.Send(std::string("\xFF\xFE\xFF\x06l\0o\0g\0o\0f\0f\0", 16));
    EXPECT_EQ(c.ReadBytes(14), "\x0DOK Logooff Ok");
    c.Send(std::string("\xFF\xFF\xFF\x06\x00\x00\x00logoff", 13));
    EXPECT_EQ(c.ReadBytes(14), "\x0DOK Logooff Ok");
    c.Send(TwFrameClient::Frame("?"));
    EXPECT_EQ(c.ReadBytes(20), "\x13" "ERR Invalid command");
    EXPECT_TRUE(c.Silent(100ms));
}

TEST_F(TwServerTest, LogonTranscript)
{
    auto c = Connect();
    struct Step {
        const char* command;
        const char* reply;
    } steps[] = {
        {"logon nobody secret", "ERR Logon: User not found"},
        {"logon alice Secret", "ERR Logon: Invalid password"},
        {"logon bob b0b pass", "ERR Logon: Invalid password"},   // the trailing blank is the password's
        {"logon bob b0b  pass ", "ERR Logon: Invalid password"}, // inner blanks too
        {"frobnicate bob b0b pass ", "ERR Invalid command"},
        {"LOGON   bob b0b pass ", "OK Logon Ok"},                // the run of blanks is a separator
        {"logon bob b0b pass ", "ERR Unexpected command Logon"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(c->Cmd(s.command), s.reply) << s.command;
    EXPECT_TRUE(Locked("bob"));
    EXPECT_EQ(c->Cmd("Logoff"), "OK Logooff Ok");
    EXPECT_TRUE(Eventually([&] { return !Locked("bob"); }));
    EXPECT_EQ(c->Cmd("logon bob b0b pass "), "ERR Unexpected command Logon");
}

// A wrong password is answered a second later, on the session's own timer:
// meanwhile other sessions log on as usual, and what the guesser sends in
// the pause is read only after the answer. The log counts its failures.
TEST_F(TwServerTest, AWrongPasswordIsAnsweredLateWithoutHoldingUpOthers)
{
    const unsigned before = FailedPasswords("127.0.0.1");
    auto guesser = Connect();
    guesser->SendCommand("logon alice guess");
    std::this_thread::sleep_for(100ms); // read, and being answered
    guesser->SendCommand("logon alice secret");
    {
        auto other = LogOn("bob", "b0b pass ");
        EXPECT_EQ(other->Cmd("logoff"), "OK Logooff Ok");
    }
    EXPECT_TRUE(guesser->Silent(10ms)); // no answer yet
    EXPECT_EQ(guesser->ReadString().value_or("<none>"), "ERR Logon: Invalid password");
    EXPECT_EQ(guesser->ReadString().value_or("<none>"), "OK Logon Ok");
    EXPECT_EQ(FailedPasswords("127.0.0.1"), before + 1);
    EXPECT_TRUE(TwLogHas(
        "invalid password for 'alice' from 127.0.0.1 (" + std::to_string(before + 1) + " failures from this address)"));
}

// A peer sends one command and waits: what it sent behind a command in the
// same burst is dropped unhandled.
TEST_F(TwServerTest, ACommandSentBehindAnotherInOneBurstIsDropped)
{
    auto c = Connect();
    c->Send(TwFrameClient::Frame("logon alice secret") + TwFrameClient::Frame("logoff"));
    EXPECT_EQ(c->ReadString().value_or("<none>"), "OK Logon Ok");
    EXPECT_TRUE(c->Silent(200ms));
    // Still logged on: the dropped logoff did nothing.
    EXPECT_EQ(c->Cmd("SwitchAdminToCpl"), "ERR SwitchAdminToCpl Failed");
}

TEST_F(TwServerTest, UserChangesItsPasswordAndAliases)
{
    auto c = LogOn("alice", "secret");
    EXPECT_EQ(c->Cmd("changePassword new pass "), "OK ChangePassword Ok");
    EXPECT_EQ(c->Cmd("addAlias al"), "OK AddAlias Ok");
    EXPECT_EQ(c->Cmd("addAlias al"), "ERR AddAlias Failed");
    EXPECT_EQ(c->Cmd("addAlias bob"), "ERR AddAlias Failed");
    EXPECT_EQ(c->Cmd("removeAlias al"), "OK RemoveAlias Ok");
    EXPECT_EQ(c->Cmd("removeAlias al"), "ERR RemoveAlias Failed");
    EXPECT_EQ(c->Cmd("SwitchAdminToCpl"), "ERR SwitchAdminToCpl Failed");
    EXPECT_EQ(c->Cmd("logoff"), "OK Logooff Ok");
    c.reset();
    LogOn("alice", "new pass ");
}

// The administrator name must match exactly, letter case included.
TEST_F(TwServerTest, AdministratorModeNeedsTheExactAdministratorName)
{
    // The store finds users whatever the case of the name given.
    auto c = LogOn("Admin", "admin-pass");
    EXPECT_EQ(c->Cmd("SwitchAdminToCpl"), "ERR SwitchAdminToCpl Failed");
    EXPECT_EQ(c->Cmd("GetWholePostOffice"), "ERR Unexpected command GetWholePostOffice");
    EXPECT_EQ(c->Cmd("logoff"), "OK Logooff Ok");

    auto a = LogOn("admin", "admin-pass");
    EXPECT_TRUE(Locked("admin"));
    EXPECT_EQ(a->Cmd("SwitchAdminToCpl"), "OK SwitchAdminToCpl Ok");
    EXPECT_TRUE(Eventually([&] { return !Locked("admin"); })); // its own mailbox is let go
}

TEST_F(TwServerTest, ActivateUserSelectsOneUserAtATime)
{
    auto c = Admin();
    struct Step {
        const char* command;
        const char* reply;
    } steps[] = {
        {"ActivateUser alice maybe", "ERR ActivateUser: Bad Switch"},
        {"ActivateUser alice", "ERR ActivateUser: Bad Switch"},
        {"ActivateUser alice OFF", "ERR ActivateUser Failed"}, // nothing selected
        {"ActivateUser nobody ON", "ERR ActivateUser Failed"},
        {"ActivateUser alice on", "OK ActivateUser Ok"},
        {"ActivateUser bob On", "OK ActivateUser Ok"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(c->Cmd(s.command), s.reply) << s.command;
    EXPECT_FALSE(Locked("alice"));
    EXPECT_TRUE(Locked("bob"));
    EXPECT_EQ(c->Cmd("changePassword fresh"), "OK ChangePassword Ok");
    EXPECT_EQ(c->Cmd("ActivateUser whatever OFF"), "OK ActivateUser Ok");
    EXPECT_TRUE(Eventually([&] { return !Locked("bob"); }));
    EXPECT_EQ(c->Cmd("changePassword again"), "ERR Unexpected command ChangePassword");

    // A user locked elsewhere cannot be selected, and nothing stays selected.
    auto alice = LogOn("alice", "secret");
    EXPECT_EQ(c->Cmd("ActivateUser bob ON"), "OK ActivateUser Ok");
    EXPECT_EQ(c->Cmd("ActivateUser alice ON"), "ERR ActivateUser Failed");
    EXPECT_TRUE(Eventually([&] { return !Locked("bob"); }));
    EXPECT_EQ(c->Cmd("RemoveUser"), "ERR RemoveUser Failed");
    EXPECT_TRUE(Exists("bob"));
    EXPECT_TRUE(Exists("alice"));
    c.reset();
    LogOn("bob", "fresh");
}

TEST_F(TwServerTest, RemoveUserRemovesOnlyTheSelectedUser)
{
    auto c = Admin();
    EXPECT_EQ(c->Cmd("RemoveUser"), "ERR RemoveUser Failed");
    EXPECT_TRUE(Exists("alice"));
    EXPECT_TRUE(Exists("bob"));

    // A removal the store does not make (a full disk) is said to have failed.
    EXPECT_EQ(c->Cmd("ActivateUser alice ON"), "OK ActivateUser Ok");
    FailStoreWritesForTests(1, true);
    EXPECT_EQ(c->Cmd("RemoveUser"), "ERR RemoveUser Failed");
    FailStoreWritesForTests(0, false);
    EXPECT_TRUE(Exists("alice"));

    EXPECT_EQ(c->Cmd("ActivateUser alice ON"), "OK ActivateUser Ok");
    EXPECT_EQ(c->Cmd("RemoveUser"), "OK RemoveUser Ok");
    EXPECT_FALSE(Exists("alice"));
    EXPECT_EQ(c->Cmd("RemoveUser"), "ERR RemoveUser Failed");
    EXPECT_EQ(c->Cmd("addAlias x"), "ERR Unexpected command AddAlias");
    EXPECT_TRUE(Exists("bob"));
}

TEST_F(TwServerTest, ChangeNameKeepsTheSelectionOnTheRenamedUser)
{
    auto c = Admin();
    EXPECT_EQ(c->Cmd("ActivateUser alice ON"), "OK ActivateUser Ok");
    EXPECT_EQ(c->Cmd("ChangeName bob Taken"), "ERR ChangeName Failed");
    EXPECT_EQ(c->Cmd("ChangeName carol Carol Smith"), "OK ChangeName Ok");
    EXPECT_FALSE(Exists("alice"));
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "New Alice", "", 0), PO_OK) << GetLastPOError();
    EXPECT_EQ(c->Cmd("RemoveUser"), "OK RemoveUser Ok");
    EXPECT_FALSE(Exists("carol"));
    EXPECT_TRUE(Exists("alice"));
}

TEST_F(TwServerTest, AdministratorSettingsAnswerTheStoresResult)
{
    auto c = Admin();
    EXPECT_EQ(c->Cmd("SetAdminName bad name"), "ERR SetAdminName Failed");
    EXPECT_EQ(c->Cmd("SetAdminName boss"), "OK SetAdminName Ok");
    EXPECT_EQ(c->Cmd("SavePoCfg"), "OK SavePoCfg Ok");
    char admin[64] = {};
    ASSERT_EQ(m_po->GetAdminName(admin, sizeof admin), PO_OK);
    EXPECT_STREQ(admin, "boss");
    EXPECT_TRUE(TwLogHas("SetAdminName failed"));
}

// The CreateUser handshake: command, "OK ...", the name's bytes, the reply.
TEST_F(TwServerTest, CreateUserTakesTheDistinguishedNameAfterTheInterimReply)
{
    auto c = Admin();
    struct Case {
        const char* command;
        std::string dn;
        const char* reply;
        const char* user;
        const char* password;
        const char* dnText;
    } cases[] = {
        {"CreateUser carol pw one\nCarol C", std::string("\x00\x00", 2), "OK CreateUser Ok", "carol", "pw one", ""},
        {"CreateUser dave  dpw\nDave", kCountryDE, "OK CreateUser Ok", "dave", "dpw", "C=DE"},
        {"CreateUser erin e\nErin", kCountryDE.substr(0, 15) + "\x16", "OK CreateUser Ok", "erin", "e", "C=DE;22"},
        {"CreateUser carol other\nAgain", std::string("\x00\x00", 2), "ERR CreateUser Failed", nullptr, nullptr,
         nullptr},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c->Cmd(k.command), "OK ...") << k.command;
        c->Send(k.dn);
        EXPECT_EQ(c->ReadString().value_or("<none>"), k.reply) << k.command;
        if (!k.user)
            continue;
        CIMailBox* user = nullptr;
        ASSERT_EQ(m_po->OpenUser(k.user, user), PO_OK) << k.user;
        EXPECT_EQ(user->CheckPassword(k.password), PO_OK) << k.user;
        std::string dn;
        EXPECT_EQ(user->GetDistinguishedName(dn), PO_OK);
        EXPECT_EQ(dn, k.dnText) << k.user;
        user->Release();
    }
    // Still in administrator mode after the failure.
    EXPECT_EQ(c->Cmd("ActivateUser dave ON"), "OK ActivateUser Ok");
    EXPECT_EQ(c->Cmd("ChangeDistinguishedName"), "OK ...");
    c->Send(std::string("\x00\x00", 2));
    EXPECT_EQ(c->ReadString().value_or("<none>"), "OK ChangeDistinguishedName Ok");
    CIMailBox* dave = nullptr;
    ASSERT_EQ(m_po->OpenUser("dave", dave), PO_OK);
    std::string dn = "?";
    dave->GetDistinguishedName(dn);
    dave->Release();
    EXPECT_EQ(dn, "");
}

// A name with a tag the byte form does not allow ends the session, and no
// user is made.
TEST_F(TwServerTest, ABadDistinguishedNameEndsTheSession)
{
    auto c = Admin();
    EXPECT_EQ(c->Cmd("CreateUser frank f\nFrank"), "OK ...");
    c->Send(kCountryDE.substr(0, 15) + "\x0C");
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->Rest(), "");
    EXPECT_FALSE(Exists("frank"));
}

TEST_F(TwServerTest, TooLongCommandsAndObjectsEndTheSession)
{
    std::string big(5000, 'x');
    {
        auto c = Connect(); // before logon: 4 KiB
        c->SendCommand("logon " + big);
        EXPECT_TRUE(c->WaitClosed());
    }
    {
        auto c = LogOn("alice", "secret"); // after it: 64 KiB
        EXPECT_EQ(c->Cmd("addAlias " + big), "ERR AddAlias Failed");
        // Only the length prefix is needed to refuse it.
        c->Send(std::string("\xFF\xFF\xFF\x01\x00\x01\x00", 7));
        EXPECT_TRUE(c->WaitClosed());
    }
    {
        auto c = Admin();
        EXPECT_EQ(c->Cmd("CreateUser gina g\nGina"), "OK ...");
        // A relative name whose kind of 256 MiB is announced in ten bytes.
        c->Send(std::string("\x01\x00\x00\xFF\xFF\xFF\x00\x00\x00\x10", 10));
        EXPECT_TRUE(c->WaitClosed());
    }
    EXPECT_TRUE(TwLogHas("Command too long, session ends"));
    EXPECT_TRUE(TwLogHas("Object too long, session ends"));
    EXPECT_FALSE(Exists("gina"));
}

// Passwords never reach the log, whatever the letter case of the command
// word; an unknown command is logged by its word only.
TEST_F(TwServerTest, PasswordsStayOutOfTheLog)
{
    {
        auto c = Connect();
        EXPECT_EQ(c->Cmd("LOGON alice secret"), "OK Logon Ok");
        EXPECT_EQ(c->Cmd("CHANGEPASSWORD hunter2"), "OK ChangePassword Ok");
        EXPECT_EQ(c->Cmd("passwd hunter3"), "ERR Invalid command");
        EXPECT_EQ(c->Cmd("logoff"), "OK Logooff Ok");
    }
    {
        auto c = Admin();
        EXPECT_EQ(c->Cmd("createuser hal hunter4\nHal"), "OK ...");
        c->Send(std::string("\x00\x00", 2));
        EXPECT_EQ(c->ReadString().value_or("<none>"), "OK CreateUser Ok");
    }
    std::vector<std::string> log = TwLog();
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) {
        for (const char* secret : {"secret", "hunter2", "hunter3", "hunter4", "admin-pass"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    auto has = [&](const std::string& text) {
        for (const auto& line : log)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("Command: LOGON ********"));
    EXPECT_TRUE(has("Command: CHANGEPASSWORD ********"));
    EXPECT_TRUE(has("Command: createuser ********"));
    EXPECT_TRUE(has("Command: passwd"));
    EXPECT_TRUE(has("Invalid command: passwd"));
    EXPECT_TRUE(has("Reply: OK Logon Ok"));
}

// A command of tens of kilobytes, known or not, is logged cut short: the
// peer cannot make the log grow by what it sends.
TEST_F(TwServerTest, LongCommandsAreLoggedCutShort)
{
    {
        auto c = LogOn("alice", "secret");
        EXPECT_EQ(c->Cmd(std::string(60000, 'w')), "ERR Invalid command");
        EXPECT_EQ(c->Cmd("addAlias " + std::string(60000, 'a')), "ERR AddAlias Failed");
        EXPECT_EQ(c->Cmd("logoff"), "OK Logooff Ok");
    }
    EXPECT_TRUE(TwLogHas("Command: www"));
    EXPECT_TRUE(TwLogHas("Invalid command: www"));
    EXPECT_TRUE(TwLogHas("Command: addAlias aaa"));
    for (const auto& line : TwLog())
        EXPECT_LE(line.size(), 600u) << line.substr(0, 80);
}

// Ten idle minutes end a logged-on session; noop restarts that time, an
// unknown command does not. (Time runs 200 times faster here: 3 s.)
TEST_F(TwServerTest, IdleTimeOutIsRestartedByNoopOnly)
{
    tw::SetTimeScale(0.005);
    using Clock = std::chrono::steady_clock;
    {
        auto c = LogOn("alice", "secret");
        auto start = Clock::now();
        std::this_thread::sleep_for(2000ms);
        EXPECT_EQ(c->Cmd("whatever"), "ERR Invalid command");
        EXPECT_TRUE(c->WaitClosed(5s));
        EXPECT_LT(Clock::now() - start, 4300ms);
    }
    {
        auto c = LogOn("alice", "secret");
        std::this_thread::sleep_for(2000ms);
        c->SendCommand("noop");
        EXPECT_TRUE(c->Silent(2000ms)); // past the first 3 s
        EXPECT_TRUE(c->WaitClosed(5s));
    }
}

// A session that holds no logon, not yet or no longer, has a minute, not
// ten: a connection that never logs on gives its place back soon. (Time
// runs 100 times faster here: 0.6 s and 6 s.)
TEST_F(TwServerTest, ASessionWithoutALogonHasAMinute)
{
    tw::SetTimeScale(0.01);
    const struct {
        const char* what;
        const char* command; // nullptr: none
        const char* reply;
    } cases[] = {
        {"never logs on", nullptr, nullptr},
        {"a wrong password", "logon alice wrong", "ERR Logon: Invalid password"},
        {"an unknown user", "logon nobody x", "ERR Logon: User not found"},
        {"logged off", "logoff", "OK Logooff Ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = Connect();
        if (c.command) {
            EXPECT_EQ(client->Cmd(c.command), c.reply);
        }
        EXPECT_TRUE(client->WaitClosed(3s));
    }
    EXPECT_TRUE(TwLogHas("No logon within 60 s, session ends"));
    // Logged on, the session keeps its ten minutes.
    auto user = LogOn("alice", "secret");
    EXPECT_TRUE(user->Silent(2000ms));
    EXPECT_EQ(user->Cmd("logoff"), "OK Logooff Ok");
    EXPECT_TRUE(user->WaitClosed(3s));
}

// A connection beyond a cap is told in TW's own framing that the server is
// busy, and closed: its client can tell a full server from one that does not
// speak TW.
TEST_F(TwServerTest, AConnectionBeyondTheCapsIsToldTheServerIsBusy)
{
    const unsigned running = static_cast<unsigned>(RunningProcessorThreads());
    const SessionLimits limits{running + 2, 1};
    SetSessionLimits(&limits);
    struct Reset {
        ~Reset() { SetSessionLimits(nullptr); }
    } reset;
    const std::string busy = TwFrameClient::Frame("ERR Too many connections, try later");
    auto a = Connect();
    {
        TwFrameClient second(m_twPort); // a second from the same address
        EXPECT_EQ(second.ReadBytes(busy.size() + 1, 5s), busy);
        EXPECT_TRUE(second.WaitClosed(5s));
    }
    ASSERT_TRUE(Eventually([&] { return static_cast<unsigned>(RunningProcessorThreads()) == running + 1; }));
    TwFrameClient b(m_twPort, "127.0.0.2");
    EXPECT_EQ(b.ReadString().value_or("<none>"), "OK Ready");
    {
        TwFrameClient over(m_twPort, "127.0.0.3"); // beyond the cap overall
        EXPECT_EQ(over.ReadBytes(busy.size() + 1, 5s), busy);
        EXPECT_TRUE(over.WaitClosed(5s));
    }
    // The sessions that were taken are served all along.
    EXPECT_EQ(a->Cmd("logon alice secret"), "OK Logon Ok");
    EXPECT_EQ(b.Cmd("logon bob b0b pass "), "OK Logon Ok");
}

// A command that stops arriving part-way ends the session after the idle
// time at the latest; so does an object.
TEST_F(TwServerTest, AStalledCommandOrObjectEndsTheSession)
{
    tw::SetTimeScale(0.0025);
    {
        auto c = Connect();
        c->Send("\x10" "abc");
        EXPECT_TRUE(c->WaitClosed(10s));
    }
    {
        auto c = Admin();
        EXPECT_EQ(c->Cmd("CreateUser ivy i\nIvy"), "OK ...");
        c->Send(std::string("\x01\x00\x00", 3));
        EXPECT_TRUE(c->WaitClosed(10s));
    }
    EXPECT_TRUE(TwLogHas("Command did not arrive in time"));
    EXPECT_TRUE(TwLogHas("Object did not arrive in time"));
    EXPECT_FALSE(Exists("ivy"));
}

// A session waiting in the middle of a command or of an object for bytes
// that do not come ends as soon as it is ended (the server's stop), not at
// its read's deadline, and without an error.
TEST_F(TwServerTest, EndingASessionCutsItsWaitForTheRestOfACommandOrObject)
{
    tw::SetTimeScale(0.1); // the read's 600 s are a minute, the stop's steps 0.1 s
    for (bool object : {false, true}) {
        SCOPED_TRACE(object ? "object" : "command");
        std::unique_ptr<TwFrameClient> c;
        if (object) {
            c = Admin();
            EXPECT_EQ(c->Cmd("CreateUser ivy i\nIvy"), "OK ...");
            c->Send(std::string("\x01\x00\x00", 3));
        } else {
            c = Connect();
            c->Send("\x10" "abc"); // 4 bytes of a 16-byte command
        }
        ASSERT_TRUE(c->ServerTookEverything());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(EndAllProcessors());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(c->WaitClosed(5s));
    }
    EXPECT_FALSE(TwLogHas("did not arrive in time"));
    EXPECT_EQ(m_log->Lines("ER"), std::vector<std::string>{});
    EXPECT_FALSE(Exists("ivy"));
}

// The objects a user reads are the store's own forms, sent whole; a store
// that cannot write one ends the session rather than leave the peer waiting.
TEST_F(TwServerTest, ObjectsAreTheStoresFormsSentWhole)
{
    auto expected = [](auto serialize) -> std::optional<std::string> {
        CMemFile file;
        CArchive ar(&file, CArchive::store);
        if (serialize(ar) != PO_OK)
            return std::nullopt;
        ar.Close();
        return file.Data();
    };
    CIMailBox* alice = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", alice), PO_OK);
    struct Case {
        const char* command;
        std::optional<std::string> bytes;
        bool admin;
    } cases[] = {
        {"getUser", expected([&](CArchive& ar) { return alice->Serialize(ar); }), false},
        {"getPostoffice", expected([&](CArchive& ar) { return m_po->Serialize(ar); }), false},
        {"GetWholePostOffice", expected([&](CArchive& ar) { return m_po->SerializeWhole(ar); }), true},
    };
    alice->Release();
    for (const auto& k : cases) {
        auto c = k.admin ? Admin() : LogOn("alice", "secret");
        c->SendCommand(k.command);
        if (k.bytes) {
            EXPECT_EQ(c->ReadBytes(k.bytes->size()), *k.bytes) << k.command;
            EXPECT_TRUE(c->Silent(100ms)) << k.command;
        } else {
            EXPECT_TRUE(c->WaitClosed()) << k.command;
            EXPECT_EQ(c->Rest(), "") << k.command;
        }
    }
}

// New settings come as an object after "OK ..."; settings the store will
// not take end the session and change nothing.
TEST_F(TwServerTest, SetServerInfoLoadsTheSettingsObject)
{
    CIServerConfig* config = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(config), PO_OK);
    PO_ROUTING_INFO before{}, routing{};
    unsigned long size = sizeof before;
    ASSERT_EQ(config->GetProperty(POPROP_ROUTING, &before, &size), PO_OK);
    routing = before;
    strcpy(routing.szRelayHost, "relay.example.net");
    routing.nRetryMinutes = 7;
    ASSERT_EQ(config->SetProperty(POPROP_ROUTING, &routing, sizeof routing), PO_OK);
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        ASSERT_EQ(config->Serialize(ar), PO_OK);
        ar.Close();
    }
    ASSERT_EQ(config->SetProperty(POPROP_ROUTING, &before, sizeof before), PO_OK);
    const std::string settings = file.Data();

    auto c = Admin();
    EXPECT_EQ(c->Cmd("SetServerInfo"), "OK ...");
    c->Send(settings);
    EXPECT_EQ(c->ReadString().value_or("<none>"), "OK SetServerInfo Ok");
    PO_ROUTING_INFO after{};
    size = sizeof after;
    ASSERT_EQ(config->GetProperty(POPROP_ROUTING, &after, &size), PO_OK);
    EXPECT_STREQ(after.szRelayHost, "relay.example.net");
    EXPECT_EQ(after.nRetryMinutes, 7);

    // The same settings with the routing record's id made unknown.
    ASSERT_EQ(config->SetProperty(POPROP_ROUTING, &before, sizeof before), PO_OK);
    std::string bad = settings;
    size_t at = bad.find(std::string("\x03\x00\x00\x00", 4));
    ASSERT_NE(at, std::string::npos);
    bad[at] = '\x09';
    EXPECT_EQ(c->Cmd("SetServerInfo"), "OK ...");
    c->Send(bad);
    EXPECT_TRUE(c->WaitClosed());
    size = sizeof after;
    ASSERT_EQ(config->GetProperty(POPROP_ROUTING, &after, &size), PO_OK);
    EXPECT_STREQ(after.szRelayHost, before.szRelayHost);
    config->Release();
}

} // namespace
