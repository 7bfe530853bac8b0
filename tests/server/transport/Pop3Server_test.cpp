#include "server/transport/Pop3Server.h"

#include "platform/CallTarget.h"
#include "platform/TimeScale.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"
#include "server/core/FailedPasswords.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/StatusLines.h"
#include "postoffice/FaultInjection.h"
#include "tests/platform/LoopbackClient.h"
#include "tests/postoffice/StoreFixture.h"
#include "tests/server/core/LogCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CPop3TestListener : public CListenerThread {
public:
    CPop3TestListener() : CListenerThread("POP3", CTX_POP3_SERVER) {}
    ~CPop3TestListener() override { StopThread("CPop3TestListener"); }
    std::string ListenAddress() override { return "127.0.0.1"; }
    unsigned ListenPort() override { return 0; }
};

// A POP3 client that sees the bytes exactly as the server sent them.
class RawClient : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // Bytes up to and including the end marker ("\r\n" for a one-line
    // reply, "\r\n.\r\n" after a multi-line one); what came so far when the
    // deadline passes or the server closes.
    std::string ReadUntil(const std::string& marker, std::chrono::milliseconds limit = 20s)
    {
        std::string out;
        if (!TakeUntil(marker, std::chrono::steady_clock::now() + limit, out))
            out.swap(m_buffer);
        return out;
    }
    std::string Line() { return ReadUntil("\r\n"); }
    std::string Multi() { return ReadUntil("\r\n.\r\n"); }
    // One command and its one-line reply.
    std::string Cmd(const std::string& command)
    {
        Send(command + "\r\n");
        return Line();
    }
    // True when nothing at all arrives within the time given.
    bool Silent(std::chrono::milliseconds limit)
    {
        size_t before = m_buffer.size();
        Fill(std::chrono::steady_clock::now() + limit);
        return m_buffer.size() == before && !m_bClosed;
    }
};

const std::string kGreeting = "+OK POP3 server ready\r\n";
const std::string kBye = "+OK Tarnwick POP3 server signing off\r\n";

class Pop3Test : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        m_log = std::make_unique<LogCapture>();
        SetStatusLineView([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status.push_back(line);
        });
        RegisterPop3Server();
        ASSERT_EQ(m_po->CreateUser("alice", "secret", "Alice", "", 0), PO_OK) << GetLastPOError();
        ASSERT_EQ(m_po->CreateUser("bob", "b0b pass", "Bob", "", 0), PO_OK) << GetLastPOError();
        m_listener.reset(StartThread<CPop3TestListener>());
        ASSERT_TRUE(m_listener);
        ASSERT_TRUE(m_listener->CallTarget()->Call([this] {
            std::string address;
            m_listener->m_pListener->GetSockName(address, m_port);
        }));
        ASSERT_NE(m_port, 0u);
    }

    void TearDown() override
    {
        EndAllProcessors();
        m_listener.reset();
        EXPECT_EQ(GetProcessorCount(), 0);
        SetStatusLineView(nullptr);
        m_log.reset();
        SetMessagePostOffice(nullptr);
        tw::SetTimeScale(1);
        StoreTest::TearDown();
    }

    // Stores a message into a user's mailbox as local delivery does; returns
    // its element name.
    std::string Put(const char* user, const std::string& text, const std::string& prefix = "",
                    const std::string& messageId = "<id@example.org>")
    {
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenUser(user, mailbox), PO_OK);
        CMailBoxPtr folder(CMailBox::Create(mailbox, user));
        mailbox->Release();
        CMessage m;
        m.CreateStream(true);
        m.Write(text);
        m.EndWrite();
        m.m_strMessageId = messageId;
        m.m_strHeaderPrefix = prefix;
        m.m_sender = CRcpt("from@example.org");
        m.m_rcpts.Add(new CRcpt(std::string(user) + "@example.net"));
        folder->PutMessage(&m);
        return Elements(user).back();
    }

    std::vector<std::string> Elements(const char* user)
    {
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenUser(user, mailbox), PO_OK);
        CStorage storage;
        EXPECT_EQ(mailbox->GetStorage(storage), PO_OK);
        mailbox->Release();
        return Names(storage);
    }

    std::unique_ptr<RawClient> Connect()
    {
        auto client = std::make_unique<RawClient>(m_port);
        EXPECT_EQ(client->Line(), kGreeting);
        return client;
    }

    std::unique_ptr<RawClient> LogOn(const char* user, const char* password)
    {
        auto client = Connect();
        EXPECT_EQ(client->Cmd(std::string("USER ") + user), tw::Format("+OK %s is a real hoopy frood\r\n", user));
        std::string reply = client->Cmd(std::string("PASS ") + password);
        EXPECT_EQ(reply.rfind(tw::Format("+OK %s's maildrop has ", user), 0), 0u) << reply;
        return client;
    }

    bool StatusSeen(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_status)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool LogContains(const std::string& text)
    {
        for (const auto& line : m_log->Lines("ML"))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Waits (up to a generous deadline) until pred holds; its last answer.
    template <class P>
    static bool Eventually(P pred)
    {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The body names of a user's messages, in folder order.
    std::vector<std::string> BodiesOf(const char* user)
    {
        std::vector<std::string> bodies;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenUser(user, mailbox), PO_OK);
        if (!mailbox)
            return bodies;
        CMailBoxPtr folder(CMailBox::Create(mailbox, user));
        mailbox->Release();
        while (CMessage* m = folder->GetNextMessage()) {
            bodies.push_back(m->GetBodyName());
            delete m;
        }
        return bodies;
    }

    // Every session has left the registry.
    static bool SessionsGone() { return Eventually([] { return GetProcessorCount() == 0; }); }

    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<CPop3TestListener> m_listener;
    unsigned m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_status;
};

// Stored text with bare LF and CRLF line ends, lines that begin with dots,
// and a last line without its end.
const std::string kStored = "Subject: dots\r\nFrom: a@example.org\n\r\n.hidden\r\n.\r\nplain\n..two\r\nlast";
const std::string kPrefix = "Return-Path: <a@example.org>\r\n";
const std::string kWire = "Subject: dots\r\nFrom: a@example.org\r\n\r\n..hidden\r\n..\r\nplain\r\n...two\r\nlast\r\n";

TEST_F(Pop3Test, TransactionTranscript)
{
    Put("alice", kStored, kPrefix);
    Put("alice", "Subject: two\r\n\r\nbody\r\n");
    const long size1 = static_cast<long>(kStored.size());
    const long size2 = 22;

    auto c = Connect();
    struct Step {
        std::string command;
        std::string reply;
    } steps[] = {
        {"STAT", "-ERR unexpected command STAT\r\n"},
        {"PASS secret", "-ERR unexpected command PASS\r\n"},
        {"   uSeR alice ignored words", "+OK alice is a real hoopy frood\r\n"},
        {"USER alice", "-ERR unexpected command USER\r\n"},
        {"PASS secret", tw::Format("+OK alice's maildrop has 2 messages (%ld octets)\r\n", size1 + size2)},
        {"USER alice", "-ERR unexpected command USER\r\n"},
        {"PASS secret", "-ERR unexpected command PASS\r\n"},
        {"STAT", tw::Format("+OK 2 %ld\r\n", size1 + size2)},
        {"LIST 2", tw::Format("+OK 2 %ld\r\n", size2)},
        {"LIST 3", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"RETR 0", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"RETR -1", "-ERR message ID required\r\n"},
        {"RETR 4294967297", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"RETR", "-ERR message ID required\r\n"},
        {"RETR one", "-ERR message ID required\r\n"},
        {"DELE x", "-ERR message ID required\r\n"},
        {"TOP 1", "-ERR message ID and Number of lines required\r\n"},
        // Numbers are digits only, and nothing may follow them.
        {"RETR 1x", "-ERR message ID required\r\n"},
        {"RETR +1", "-ERR message ID required\r\n"},
        {"DELE 1 2", "-ERR message ID required\r\n"},
        {"LIST 1x", "-ERR message ID required\r\n"},
        {"UIDL 1.5", "-ERR message ID required\r\n"},
        {"TOP 1 -5", "-ERR message ID and Number of lines required\r\n"},
        {"TOP 1 5x", "-ERR message ID and Number of lines required\r\n"},
        {"TOP 1,5", "-ERR message ID and Number of lines required\r\n"},
        {"LIST 2  ", tw::Format("+OK 2 %ld\r\n", size2)},
        {"NOOP", "+OK\r\n"},
        {"UIDL 9", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"DELE 2", "+OK message 2 deleted\r\n"},
        {"DELE 2", "-ERR message 2 already deleted\r\n"},
        {"RETR 2", "-ERR message 2 already deleted\r\n"},
        {"LIST 2", "-ERR message 2 already deleted\r\n"},
        {"TOP 2 0", "-ERR message 2 already deleted\r\n"},
        {"UIDL 2", "-ERR message 2 already deleted\r\n"},
        {"STAT", tw::Format("+OK 1 %ld\r\n", size1)},
        {"LIST 3", "-ERR no such message, only 2 messages in maildrop\r\n"},
        {"RSET", tw::Format("+OK alice's maildrop has 2 messages (%ld octets)\r\n", size1 + size2)},
        {"STAT", tw::Format("+OK 2 %ld\r\n", size1 + size2)},
        {"DELE 1", "+OK message 1 deleted\r\n"},
        {"XTND secret stuff", "-ERR unexpected command XTND\r\n"},
    };
    for (const Step& step : steps)
        EXPECT_EQ(c->Cmd(step.command), step.reply) << step.command;

    // Multi-line answers, byte for byte.
    c->Send("LIST\r\n");
    EXPECT_EQ(c->Multi(), tw::Format("+OK 1 messages (%ld octets)\r\n2 %ld\r\n.\r\n", size2, size2));
    c->Send("RSET\r\n");
    c->Line();
    c->Send("RETR 1\r\n");
    EXPECT_EQ(c->Multi(), tw::Format("+OK %ld octets\r\n", size1) + kPrefix + kWire + ".\r\n");
    c->Send("TOP 1 0\r\n");
    EXPECT_EQ(c->Multi(), "+OK\r\n" + kPrefix + "Subject: dots\r\nFrom: a@example.org\r\n\r\n.\r\n");
    c->Send("TOP 1 2\r\n");
    EXPECT_EQ(c->Multi(), "+OK\r\n" + kPrefix + "Subject: dots\r\nFrom: a@example.org\r\n\r\n..hidden\r\n..\r\n.\r\n");
    c->Send("TOP 2 100\r\n");
    EXPECT_EQ(c->Multi(), "+OK\r\nSubject: two\r\n\r\nbody\r\n.\r\n");
    c->Send("UIDL\r\n");
    std::vector<std::string> elements = Elements("alice");
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(c->Multi(), "+OK\r\n1 " + elements[0] + "\r\n2 " + elements[1] + "\r\n.\r\n");
    EXPECT_EQ(c->Cmd("UIDL 2"), "+OK 2 " + elements[1] + "\r\n");

    EXPECT_EQ(c->Cmd("DELE 1"), "+OK message 1 deleted\r\n");
    EXPECT_EQ(c->Cmd("QUIT"), kBye);
    // The connection stays for the client to close; QUIT again is answered.
    EXPECT_EQ(c->Cmd("quit"), kBye);
    EXPECT_EQ(c->Cmd("STAT"), "-ERR unexpected command STAT\r\n");
    EXPECT_EQ(Elements("alice"), std::vector<std::string>{elements[1]});

    EXPECT_TRUE(StatusSeen(tw::Format("POP3-Server: Logon 'alice': 2 messages (%ld octets)", size1 + size2)));
    EXPECT_TRUE(StatusSeen("POP3-Server: 'alice': Message 1 sent"));
    EXPECT_TRUE(StatusSeen("POP3-Server: 'alice': Top of message 2 sent"));
    EXPECT_TRUE(StatusSeen("POP3-Server: Update 'alice'"));
    EXPECT_TRUE(StatusSeen("Create POP3 processor (SERVER)"));
    EXPECT_TRUE(LogContains("> User alice ignored words"));
    EXPECT_TRUE(LogContains("> PASS ********"));
    EXPECT_TRUE(LogContains("> Command unrecognized: XTND"));
    EXPECT_TRUE(LogContains("> Reply: +OK message 1 deleted"));
    EXPECT_FALSE(LogContains("secret")) << "a password or the arguments of an unknown command were logged";
}

TEST_F(Pop3Test, TheHeaderPrefixIsDotStuffedLikeTheText)
{
    // What a LAN client gave before the header reaches the mailbox with the
    // message; a lone "." in it must not end the answer early.
    const std::string prefix = "X-Client: a\r\n.\r\n+OK forged\n.x\r\n";
    const std::string text = "Subject: s\r\n\r\nbody\r\n";
    Put("alice", text, prefix);
    const std::string wire = "X-Client: a\r\n..\r\n+OK forged\r\n..x\r\n";
    auto c = Connect();
    c->Cmd("USER alice");
    ASSERT_EQ(c->Cmd("PASS secret").rfind("+OK", 0), 0u);
    c->Send("RETR 1\r\n");
    EXPECT_EQ(c->Multi(), tw::Format("+OK %ld octets\r\n", static_cast<long>(text.size())) + wire + text + ".\r\n");
    c->Send("TOP 1 0\r\n");
    EXPECT_EQ(c->Multi(), "+OK\r\n" + wire + "Subject: s\r\n\r\n.\r\n");
    EXPECT_EQ(c->Cmd("NOOP"), "+OK\r\n");
}

TEST_F(Pop3Test, LogonFailuresGoBackToAuthorization)
{
    auto c = Connect();
    struct Step {
        std::string command;
        std::string reply;
    } steps[] = {
        {"USER nobody", "-ERR sorry, no mailbox for nobody here\r\n"},
        {"USER no\rbody", "-ERR sorry, no mailbox for nobody here\r\n"}, // no bare CR comes back
        {"X\x1b[2J", "-ERR unexpected command X[2J\r\n"},
        {"PASS secret", "-ERR unexpected command PASS\r\n"},
        {"APOP alice 0123", "-ERR unexpected command APOP\r\n"},
        {"USER alice", "+OK alice is a real hoopy frood\r\n"},
        {"PASS secret ", "-ERR invalid password\r\n"}, // the trailing blank is part of it
        {"PASS secret", "-ERR unexpected command PASS\r\n"},
        {"USER alice", "+OK alice is a real hoopy frood\r\n"},
        {"PASS Secret", "-ERR invalid password\r\n"},
        // A NUL byte does not end a word: the line is refused whole.
        {std::string("USER bob\0alice", 14), "-ERR command line holds a NUL byte\r\n"},
        {"USER bob", "+OK bob is a real hoopy frood\r\n"},
        {std::string("PASS b0b pass\0junk", 18), "-ERR command line holds a NUL byte\r\n"},
        {"PASS b0b pass", "+OK bob's maildrop has 0 messages (0 octets)\r\n"},
        {"RETR 1", "-ERR no such message, only 0 messages in maildrop\r\n"},
        {"STAT", "+OK 0 0\r\n"},
    };
    for (const Step& step : steps)
        EXPECT_EQ(c->Cmd(step.command), step.reply) << step.command;
    c->Send("LIST\r\n");
    EXPECT_EQ(c->Multi(), "+OK 0 messages (0 octets)\r\n.\r\n");
    c->Send("UIDL\r\n");
    EXPECT_EQ(c->Multi(), "+OK\r\n.\r\n");
    EXPECT_FALSE(LogContains("secret"));
    EXPECT_FALSE(LogContains("b0b"));
}

// One client guessing: 100 wrong passwords over 10 connections. Each
// answer waits its delay on its own session's timer, so others log in as
// usual meanwhile, and the log counts the guesser's failures.
TEST_F(Pop3Test, WrongPasswordsAreAnsweredLateWithoutHoldingUpOthers)
{
    tw::SetTimeScale(0.5);
    const unsigned before = FailedPasswords("127.0.0.1");
    std::atomic<int> guessersDone{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < 10; ++t) {
        guessers.emplace_back([this, &guessersDone] {
            auto c = Connect();
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(c->Cmd("USER alice"), "+OK alice is a real hoopy frood\r\n");
                EXPECT_EQ(c->Cmd("PASS guess" + std::to_string(i)), "-ERR invalid password\r\n");
            }
            ++guessersDone;
        });
    }
    // Meanwhile bob logs in again and again; the guessers (ten delays of
    // half a second each) are still at it when he is done.
    for (int i = 0; i < 5; ++i) {
        auto c = Connect();
        EXPECT_EQ(c->Cmd("USER bob"), "+OK bob is a real hoopy frood\r\n");
        EXPECT_EQ(c->Cmd("PASS b0b pass"), "+OK bob's maildrop has 0 messages (0 octets)\r\n");
        EXPECT_EQ(c->Cmd("QUIT"), kBye);
    }
    EXPECT_EQ(guessersDone.load(), 0);
    for (std::thread& t : guessers)
        t.join();
    EXPECT_EQ(FailedPasswords("127.0.0.1"), before + 100);
    EXPECT_TRUE(LogContains(tw::Format("invalid password for 'alice' from 127.0.0.1 (%u failures from this address)",
                                       before + 100)));
    EXPECT_FALSE(LogContains("guess"));
}

// Nothing is read while a wrong password's answer is owed: what the client
// sends in the pause (more than a command line's worth, with line ends,
// which once kept a core busy for the whole pause and was then dropped)
// waits in the socket, and its first line is worked after the answer.
TEST_F(Pop3Test, InputSentDuringTheWrongPasswordPauseWaitsForTheAnswer)
{
    auto c = Connect();
    EXPECT_EQ(c->Cmd("USER alice"), "+OK alice is a real hoopy frood\r\n");
    c->Send("PASS guess\r\n");
    std::this_thread::sleep_for(200ms); // the pause (one second) has begun
    std::string burst = "USER bob\r\n";
    while (burst.size() < 3 * POP3_MAX_COMMAND_LINE)
        burst += "NOOP\r\n";
    c->Send(burst);
    EXPECT_EQ(c->Line(), "-ERR invalid password\r\n");
    EXPECT_EQ(c->Line(), "+OK bob is a real hoopy frood\r\n");
}

TEST_F(Pop3Test, ASecondLogonOfTheSameUserIsRefusedWhileTheFirstHoldsTheLock)
{
    Put("alice", "Subject: x\r\n\r\nx\r\n");
    auto first = LogOn("alice", "secret");
    auto second = Connect();
    EXPECT_EQ(second->Cmd("USER alice"), "+OK alice is a real hoopy frood\r\n");
    EXPECT_EQ(second->Cmd("PASS secret"), "-ERR maildrop already locked\r\n");
    EXPECT_EQ(second->Cmd("STAT"), "-ERR unexpected command STAT\r\n");
    // The first keeps its lock and its maildrop.
    EXPECT_EQ(first->Cmd("STAT"), "+OK 1 17\r\n");
    EXPECT_EQ(first->Cmd("QUIT"), kBye);
    EXPECT_EQ(second->Cmd("USER alice"), "+OK alice is a real hoopy frood\r\n");
    EXPECT_EQ(second->Cmd("PASS secret"), "+OK alice's maildrop has 1 messages (17 octets)\r\n");
}

TEST_F(Pop3Test, ALostConnectionGivesTheLockBackAndKeepsMarkedMessages)
{
    Put("alice", "Subject: x\r\n\r\nx\r\n");
    {
        auto c = LogOn("alice", "secret");
        EXPECT_EQ(c->Cmd("DELE 1"), "+OK message 1 deleted\r\n");
    }
    // The lock goes when the session is destroyed on its own thread.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (GetProcessorCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto c = LogOn("alice", "secret");
    EXPECT_EQ(c->Cmd("STAT"), "+OK 1 17\r\n");
}

// A QUIT whose removals the store did not all make says so (RFC 1939): the
// messages it could not remove stay for the next session, and the lock is
// given back all the same. Each write of the store in turn fails, once or
// from then on as on a full disk.
TEST_F(Pop3Test, AQuitWhoseRemovalsFailSaysSoAndTheMessagesStay)
{
    for (bool sticky : {true, false}) {
        for (int nth = 1; nth <= 5; ++nth) {
            SCOPED_TRACE(std::string(sticky ? "full disk" : "one failure") + " from store write " +
                         std::to_string(nth));
            {
                CIMailBox* mailbox = nullptr;
                ASSERT_EQ(m_po->OpenUser("alice", mailbox), PO_OK);
                CMailBoxPtr(CMailBox::Create(mailbox, "alice"))->DeleteAllMessages();
                mailbox->Release();
            }
            const std::string first = Put("alice", "Subject: 1\r\n\r\n1\r\n");
            const std::string kept = Put("alice", "Subject: 2\r\n\r\n2\r\n");
            const std::string third = Put("alice", "Subject: 3\r\n\r\n3\r\n");
            auto c = LogOn("alice", "secret");
            EXPECT_EQ(c->Cmd("DELE 1"), "+OK message 1 deleted\r\n");
            EXPECT_EQ(c->Cmd("DELE 3"), "+OK message 3 deleted\r\n");
            FailStoreWritesForTests(nth, sticky);
            const std::string reply = c->Cmd("QUIT");
            FailStoreWritesForTests(0, false);

            const std::vector<std::string> left = Elements("alice");
            auto has = [&](const std::string& e) { return std::count(left.begin(), left.end(), e) == 1; };
            const long stayed = (has(first) ? 1 : 0) + (has(third) ? 1 : 0);
            EXPECT_TRUE(has(kept));
            if (stayed == 0) {
                EXPECT_EQ(reply, kBye);
            } else {
                EXPECT_EQ(reply, tw::Format("-ERR %ld of 2 deleted messages not removed, they stay in the "
                                            "maildrop\r\n",
                                            stayed));
                EXPECT_TRUE(StatusSeen(
                    tw::Format("POP3-Server: Update 'alice': %ld of 2 deleted messages not removed", stayed)));
            }
            // Signed off either way, and the user is free for the next session.
            EXPECT_EQ(c->Cmd("STAT"), "-ERR unexpected command STAT\r\n");
            auto next = LogOn("alice", "secret");
            EXPECT_EQ(next->Cmd("STAT").rfind(tw::Format("+OK %ld ", 1 + stayed), 0), 0u);
            EXPECT_EQ(next->Cmd("QUIT"), kBye);
            if (sticky && nth == 1) {
                EXPECT_EQ(stayed, 2); // a disk full from the start keeps both
            }
        }
    }
}

// Whether a session ends with QUIT or with a lost connection, the bodies'
// counts come out right: a removed message's body goes with its element, a
// kept one keeps exactly the hold of its element.
TEST_F(Pop3Test, TheMaildropsHoldsOnBodiesAreGivenBackExactlyOnce)
{
    Put("alice", "Subject: one\r\n\r\n1\r\n");
    Put("alice", "Subject: two\r\n\r\n2\r\n");
    const std::vector<std::string> bodies = BodiesOf("alice");
    ASSERT_EQ(bodies.size(), 2u);
    {
        auto c = LogOn("alice", "secret");
        EXPECT_EQ(c->Cmd("DELE 1"), "+OK message 1 deleted\r\n");
        EXPECT_EQ(c->Cmd("QUIT"), kBye);
    }
    ASSERT_TRUE(SessionsGone());
    // The bodies go once the session has left the registry.
    EXPECT_TRUE(Eventually([&] { return !BodyExists(bodies[0]); }));
    EXPECT_TRUE(BodyExists(bodies[1]));
    {
        auto c = LogOn("alice", "secret");
        EXPECT_EQ(c->Cmd("STAT"), "+OK 1 19\r\n");
    } // the connection is lost
    ASSERT_TRUE(SessionsGone());
    // Once the session's lock is free again it has given everything back.
    EXPECT_TRUE(Eventually([&] {
        CIMailBox* mailbox = nullptr;
        if (m_po->OpenUser("alice", mailbox) != PO_OK)
            return false;
        const bool free = mailbox->Activate(1) == PO_OK;
        if (free)
            mailbox->Activate(0);
        mailbox->Release();
        return free;
    }));
    ASSERT_TRUE(BodyExists(bodies[1]));
    EXPECT_EQ(m_po->ReleaseStreamRef(bodies[1].c_str()), PO_OK);
    EXPECT_FALSE(BodyExists(bodies[1]));
}

// A big maildrop: every message loads, and after a session that ends without
// QUIT and one that removes them all, every body is gone (no hold kept, none
// given back twice).
TEST_F(Pop3Test, ABigMaildropTakesAndGivesBackEveryHold)
{
    constexpr int kCount = 600;
    for (int i = 0; i < kCount; ++i)
        Put("bob", tw::Format("Subject: %d\r\n\r\nx\r\n", i % 10));
    const std::vector<std::string> bodies = BodiesOf("bob");
    ASSERT_EQ(bodies.size(), size_t(kCount));
    {
        auto c = LogOn("bob", "b0b pass");
        EXPECT_EQ(c->Cmd("STAT"), tw::Format("+OK %d %d\r\n", kCount, kCount * 17));
    } // the connection is lost
    ASSERT_TRUE(SessionsGone());
    {
        auto c = LogOn("bob", "b0b pass");
        EXPECT_EQ(c->Cmd("STAT"), tw::Format("+OK %d %d\r\n", kCount, kCount * 17));
        for (int i = 1; i <= kCount; ++i)
            ASSERT_EQ(c->Cmd(tw::Format("DELE %d", i)), tw::Format("+OK message %d deleted\r\n", i));
        EXPECT_EQ(c->Cmd("QUIT"), kBye);
    }
    ASSERT_TRUE(SessionsGone());
    EXPECT_TRUE(Elements("bob").empty());
    // The bodies go once the session has left the registry.
    int left = 0;
    Eventually([&] {
        left = 0;
        for (const auto& body : bodies)
            left += BodyExists(body) ? 1 : 0;
        return left == 0;
    });
    EXPECT_EQ(left, 0);
}

TEST_F(Pop3Test, LongLinesGoOutWhole)
{
    std::string line511(511, 'a'), line512(512, 'b'), line100k(100000, 'c');
    line100k[0] = '.';
    line100k[70000] = '\r'; // a CR inside a line is text
    std::string stored = "Subject: long\r\n\r\n" + line511 + "\r\n" + line512 + "\n" + line100k + "\r\nend\r\n";
    Put("alice", stored);
    auto c = LogOn("alice", "secret");
    c->Send("RETR 1\r\n");
    std::string expected = tw::Format("+OK %ld octets\r\n", static_cast<long>(stored.size())) + "Subject: long\r\n\r\n" +
        line511 + "\r\n" + line512 + "\r\n." + line100k + "\r\nend\r\n.\r\n";
    EXPECT_EQ(c->Multi(), expected);
}

// The text is read in blocks: whatever falls on a block's edge (a CR LF cut
// in two, a dot or a bare LF that begins the next block, a lone CR), RETR
// sends what the lines say, as a line-by-line reading would.
TEST_F(Pop3Test, RetrievedLinesDoNotDependOnWhereTheTextIsCut)
{
    // The wire form of a stored text, line by line.
    auto wire = [](const std::string& stored) {
        std::string out;
        size_t start = 0;
        while (start < stored.size()) {
            size_t lf = stored.find('\n', start);
            std::string line = stored.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
            if (lf != std::string::npos && !line.empty() && line.back() == '\r')
                line.pop_back();
            out += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
            start = lf == std::string::npos ? stored.size() : lf + 1;
        }
        return out;
    };
    const size_t edge = 16 * 1024; // the reader's block
    const std::string around[] = {"\r\n", "\r\n.", "\r\n..x", "\n.", "\n\n", "\r\r\n", "\rx", "x\r", "\r\n\r\n."};
    // Lines of x up to shift bytes before the edge, then what is to be cut.
    auto text = [&](size_t shift, const std::string& at) {
        std::string stored = "Subject: edge\r\n\r\n";
        while (stored.size() < edge - shift)
            stored += std::string(70, 'x') + "\r\n";
        stored.resize(edge - shift);
        return stored + at + "tail\r\n." + std::string(edge, 'y') + "\r\nend";
    };
    std::vector<std::string> texts;
    for (size_t shift : {size_t(0), size_t(1), size_t(2)})
        for (const std::string& at : around)
            Put("alice", texts.emplace_back(text(shift, at)));
    auto c = LogOn("alice", "secret");
    for (size_t i = 0; i < texts.size(); ++i) {
        const long n = static_cast<long>(i + 1);
        c->Send(tw::Format("RETR %ld\r\n", n));
        EXPECT_EQ(c->Multi(), tw::Format("+OK %ld octets\r\n", static_cast<long>(texts[i].size())) + wire(texts[i]) + ".\r\n")
            << "message " << n;
    }
}

TEST_F(Pop3Test, CommandLinesOver4KiBEndTheSession)
{
    auto c = Connect();
    // 4096 characters are a command line; the echo in the reply is cut.
    std::string word(4096, 'Z');
    std::string reply = c->Cmd(word);
    EXPECT_EQ(reply, "-ERR unexpected command " + std::string(509 - 24, 'Z') + "\r\n");
    c->Send(std::string(5000, 'Y') + "\r\n");
    EXPECT_EQ(c->Line(), "-ERR command line too long\r\n");
    EXPECT_TRUE(c->WaitClosed());

    // The same when the line end never comes.
    auto d = Connect();
    d->Send(std::string(6000, 'Y'));
    EXPECT_EQ(d->Line(), "-ERR command line too long\r\n");
    EXPECT_TRUE(d->WaitClosed());
}

TEST_F(Pop3Test, OneCommandIsAnsweredPerSegmentAndApopInATransactionEndsTheSession)
{
    auto c = LogOn("alice", "secret");
    // A command that comes in pieces is answered once its line is complete.
    for (const char* piece : {"N", "OO", "P\r"}) {
        c->Send(piece);
        EXPECT_TRUE(c->Silent(100ms));
    }
    c->Send("\n");
    EXPECT_EQ(c->Line(), "+OK\r\n");
    c->Send("NOOP\r\nSTAT\r\n");
    EXPECT_EQ(c->Line(), "+OK\r\n");
    EXPECT_TRUE(c->Silent(300ms));
    c->Send("APOP alice 0123\r\n");
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->Line(), "");
}

TEST_F(Pop3Test, AnIdleSessionEndsWithoutAReplyAndUnknownCommandsDoNotKeepItAlive)
{
    tw::SetTimeScale(0.002); // ten minutes are 1.2 s
    auto c = LogOn("alice", "secret");
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(c->Cmd("XYZZY"), "-ERR unexpected command XYZZY\r\n");
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms + 5s);
    EXPECT_TRUE(StatusSeen("TIMEOUT, processor will be destroyed"));
    // The lock went with the session.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (GetProcessorCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    LogOn("alice", "secret");
}

TEST_F(Pop3Test, UniqueIdsDifferForCopiesOfOneMessageAndStayAcrossSessions)
{
    Put("alice", "Subject: same\r\n\r\nx\r\n", "", "<same@example.org>");
    Put("alice", "Subject: same\r\n\r\nx\r\n", "", "<same@example.org>");
    std::string first;
    {
        auto c = LogOn("alice", "secret");
        c->Send("UIDL\r\n");
        first = c->Multi();
        c->Cmd("QUIT");
    }
    auto c = LogOn("alice", "secret");
    c->Send("UIDL\r\n");
    EXPECT_EQ(c->Multi(), first);
    std::set<std::string> ids;
    size_t pos = first.find("\r\n") + 2;
    for (int i = 1; i <= 2; ++i) {
        size_t end = first.find("\r\n", pos);
        std::string line = first.substr(pos, end - pos);
        std::string id = line.substr(line.find(' ') + 1);
        EXPECT_LE(id.size(), 70u);
        for (char ch : id)
            EXPECT_TRUE(ch >= 0x21 && ch <= 0x7E) << id;
        ids.insert(id);
        pos = end + 2;
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST(Pop3UniqueId, NamesThatDoNotFitBecomeAStableDigest)
{
    EXPECT_EQ(Pop3UniqueId("MAIL-0000000000000001"), "MAIL-0000000000000001");
    for (std::string odd : {std::string(71, 'A'), std::string("MAIL 1"), std::string(""), std::string("MAIL-\x7f")}) {
        std::string id = Pop3UniqueId(odd);
        EXPECT_EQ(id, Pop3UniqueId(odd));
        EXPECT_NE(id, odd);
        EXPECT_EQ(id.size(), 17u);
        for (char ch : id)
            EXPECT_TRUE(ch >= 0x21 && ch <= 0x7E);
    }
    EXPECT_NE(Pop3UniqueId(std::string(71, 'A')), Pop3UniqueId(std::string(72, 'A')));
}

} // namespace
