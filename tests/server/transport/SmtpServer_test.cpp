#include "postoffice/FaultInjection.h"
#include "tests/server/transport/SmtpServerFixture.h"

#include "server/core/MailDate.h"
#include "server/core/ProcessorThread.h"
#include "server/core/SessionLimits.h"

using namespace std::chrono_literals;

namespace {

const char* kHelp =
    "214-Implemented command: HELO,MAIL,RCPT,DATA,RSET,\r\n"
    "214    SEND,SOML,SAML,HELP,NOOP,QUIT.\r\n";
const char* kHelpEhlo =
    "214-Implemented command: HELO,MAIL,RCPT,DATA,RSET,\r\n"
    "214-   SEND,SOML,SAML,HELP,NOOP,QUIT,\r\n"
    "214  parametrs BODY=(7BIT/8BITMIME) and SIZE=DDD for MAIL command\r\n";
const char* kSyntax = "501 Syntax error in parameters or arguments\r\n";
const char* kUnknown = "500 Syntax error, command unrecognized\r\n";
const char* kSequence = "503 Bad sequence of commands\r\n";

} // namespace

TEST_F(SmtpServerTest, GreetingIsTwoLinesWithHostAndLocalDate)
{
    CTime before = CTime::GetCurrentTime();
    auto peer = Connect();
    CTime after = CTime::GetCurrentTime();
    bool matched = false;
    for (int64_t t = before.GetTime(); t <= after.GetTime() && !matched; ++t)
        matched = m_greeting == "220-mail.test Quorvane Tarnwick Server 1.0 ready at " +
                                    FormatLocalDate(CTime(t)) + "\r\n220 ESMTP spoken here\r\n";
    EXPECT_TRUE(matched) << m_greeting;
}

TEST_F(SmtpServerTest, CommandRepliesByteForByte)
{
    auto peer = Connect();
    struct Step {
        std::string send;
        std::string reply;
    } steps[] = {
        {"HELP\r\n", kHelpEhlo}, // no greeting yet
        {"HELO\r\n", kSyntax},
        {std::string("HELO a\0b\r\n", 10), kSyntax}, // a NUL does not end the line
        {std::string("MAIL FROM:<a@b>\0\r\n", 18), kSyntax},
        {"HELO a\rb\r\n", "250 mail.test Hello ab, pleased to meet you\r\n"}, // no bare CR comes back
        {"EHLO a\rb\r\n", "250-ab hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"},
        {"helo   client.test  extra\r\n", "250 mail.test Hello client.test, pleased to meet you\r\n"},
        {"HELP me\r\n", kHelp},
        {"EHLO client2.test\r\n",
         "250-client2.test hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"},
        {"help\r\n", kHelpEhlo},
        {"NOOP\r\n", "250 Ok\r\n"},
        {"VRFY bob\r\n", "502 Command not implemented\r\n"},
        {"EXPN list\r\n", "502 Command not implemented\r\n"},
        {"TURN\r\n", "502 Command not implemented\r\n"},
        {"\r\n", kUnknown},
        {"    \r\n", kUnknown},
        {"MAILX FROM:<a@b>\r\n", kUnknown},
        {"MAIL FROM <a@b>\r\n", kSyntax},
        {"MAIL FROM:a@b\r\n", kSyntax},
        {"MAIL FROM:>a@b<\r\n", kSyntax},
        {"MAIL FROM:\r\n", kSyntax},
        {"MAIL TO:<a@b>\r\n", kSyntax},
        {"mail from:<a@b>\r\n", "250 a@b Sender Ok\r\n"},
        {"MAIL FROM: <x@y>\r\n", "250 x@y Sender Ok\r\n"},
        {"MAIL FROM:<>\r\n", "250  Sender Ok\r\n"},
        {"MAIL FROM:<a\x01@b>\r\n", kSyntax},
        {"RCPT FROM:<a@b>\r\n", kSyntax},
        {"RCPT TO:bob\r\n", kSyntax},
        {"RCPT TO:<bob@mail.test> NOTIFY=NEVER\r\n", "250 bob@mail.test Recipient Ok\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},
        {"QUIT\r\n", "221 mail.test Closing connection. Goodbye!\r\n"},
        {"NOOP\r\n", ""}, // nothing is read after QUIT
    };
    for (const Step& s : steps)
        EXPECT_TRUE(peer->Say(s.send, s.reply)) << s.send;
    // The server leaves the close to the client.
    EXPECT_TRUE(peer->Quiet(300ms));
    EXPECT_TRUE(StatusSeen("Create SMTP processor (SERVER)"));
    EXPECT_TRUE(StatusSeen(",PeerAddress=127.0.0.1,PeerPort="));
    EXPECT_TRUE(StatusSeen("Quit received, SMTP processor (SERVER) will be destroyed"));
}

TEST_F(SmtpServerTest, DataOutOfOrderNamesWhatIsMissing)
{
    auto peer = Connect();
    // MAIL and RCPT are taken before any greeting, DATA is not.
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", kSequence));
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    EXPECT_TRUE(peer->Say("RSET\r\n", "250 Reset State\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", kSequence));
    EXPECT_TRUE(peer->Say("RSET\r\n", "250 Reset State\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", kSequence));
    std::string log = Log();
    EXPECT_NE(log.find("'helo' or 'ehlo' missing"), std::string::npos);
    EXPECT_NE(log.find("'rcpt to' missing"), std::string::npos);
    EXPECT_NE(log.find("'mail from' missing"), std::string::npos);
}

TEST_F(SmtpServerTest, MessageTextIsUnstuffedAndStoredWithCrLf)
{
    // The same bytes whole in one packet and trickled in pieces of five: a
    // line may arrive over several reads, or many lines in one.
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickled" : "whole");
        auto peer = Connect();
        EXPECT_TRUE(peer->Say("HELO client.test\r\n", "250 mail.test Hello client.test, pleased to meet you\r\n"));
        EXPECT_TRUE(peer->Say("MAIL FROM:<a@client.test>\r\n", "250 a@client.test Sender Ok\r\n"));
        EXPECT_TRUE(peer->Say("RCPT TO:<bob@mail.test>\r\n", "250 bob@mail.test Recipient Ok\r\n"));
        EXPECT_TRUE(peer->Say("RCPT TO:<bob@mail.test>\r\n", "250 bob@mail.test Recipient Ok\r\n"));
        EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
        std::string text = "Subject: t\r\n\r\n..x\r\n.x\r\nbare\nlast\rline\r\n...\r\n.\n";
        if (trickle) {
            for (size_t i = 0; i < text.size(); i += 5) {
                ASSERT_TRUE(peer->Send(text.substr(i, 5)));
                std::this_thread::sleep_for(2ms);
            }
            EXPECT_TRUE(peer->Expect("250 Data Ok\r\n"));
        } else {
            EXPECT_TRUE(peer->Say(text, "250 Data Ok\r\n"));
        }
        auto queue = TakeQueue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].text, "Subject: t\r\n\r\n.x\r\n.x\r\nbare\r\nlast\rline\r\n..\r\n");
        CMessage& m = *queue[0].message;
        EXPECT_EQ(m.m_sender.m_strAddress, "a@client.test");
        ASSERT_EQ(m.m_rcpts.GetSize(), 1); // a recipient given twice is kept once
        EXPECT_EQ(m.m_rcpts[0]->m_strAddress, "bob@mail.test");
        EXPECT_EQ(m.m_strOriginHost, "client.test");
        EXPECT_EQ(m.m_strOriginAddress, "127.0.0.1");
        EXPECT_EQ(m.m_strOriginProtocol, "SMTP");
        EXPECT_FALSE(m.m_strMessageId.empty());
        // The session goes on with a new envelope.
        EXPECT_TRUE(peer->Say("DATA\r\n", kSequence));
    }
    EXPECT_EQ(m_app->m_nMessagesReceived.load(), 2u);
}

TEST_F(SmtpServerTest, RecipientsAreKeptOnceAndAtMostAThousand)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "", "", 0), PO_OK);
    CIMailBox* alice = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", alice), PO_OK);
    ASSERT_EQ(alice->AddAlias("al"), PO_OK);
    alice->Release();
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<>\r\n", kSyntax));
    // Every spelling of alice's mailbox, and a name without one, each once.
    for (const char* again : {"alice", "ALICE@mail.test", "al", "Al@MAIL.TEST", "alice@127.0.0.1", "ghost", "GHOST"})
        EXPECT_TRUE(peer->Say(std::string("RCPT TO:<") + again + ">\r\n",
                              std::string("250 ") + again + " Recipient Ok\r\n"));
    // A remote domain is compared without regard to case, its local part as given.
    EXPECT_TRUE(peer->Say("RCPT TO:<x@Far.Example>\r\n", "250 x@Far.Example Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<x@far.example>\r\n", "250 x@far.example Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<X@far.example>\r\n", "250 X@far.example Recipient Ok\r\n"));
    for (int i = 4; i < 1000; ++i) {
        const std::string to = "u" + std::to_string(i);
        ASSERT_TRUE(peer->Say("RCPT TO:<" + to + ">\r\n", "250 " + to + " Recipient Ok\r\n"));
    }
    EXPECT_TRUE(peer->Say("RCPT TO:<one-more>\r\n", "452 Too many recipients\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<al>\r\n", "250 al Recipient Ok\r\n")); // still there once
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say("x\r\n.\r\n", "250 Data Ok\r\n"));
    auto queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    ASSERT_EQ(queue[0].message->m_rcpts.GetSize(), 1000);
    EXPECT_EQ(queue[0].message->m_rcpts[0]->m_strAddress, "alice");
    EXPECT_EQ(queue[0].message->m_rcpts[1]->m_strAddress, "ghost");
    EXPECT_EQ(queue[0].message->m_rcpts[2]->m_strAddress, "x@Far.Example");
    EXPECT_EQ(queue[0].message->m_rcpts[3]->m_strAddress, "X@far.example");

    // A new envelope starts a new list.
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<al>\r\n", "250 al Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("RSET\r\n", "250 Reset State\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<alice>\r\n", "250 alice Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say("x\r\n.\r\n", "250 Data Ok\r\n"));
    queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].message->m_rcpts.GetSize(), 1);
}

// 10,000 times the same recipient: one recipient, one message, and the
// server answers others meanwhile.
TEST_F(SmtpServerTest, TenThousandRecipientsAreOne)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "", "", 0), PO_OK);
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(peer->Say("RCPT TO:<alice>\r\n", "250 alice Recipient Ok\r\n")) << i;
        if (i == 5000) {
            auto other = Connect();
            EXPECT_NE(m_greeting.find("220 ESMTP spoken here"), std::string::npos);
            EXPECT_TRUE(other->Say("NOOP\r\n", "250 Ok\r\n"));
        }
    }
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say("x\r\n.\r\n", "250 Data Ok\r\n"));
    auto queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].message->m_rcpts.GetSize(), 1);
}

// Sessions beyond the caps are told and closed; the others go on, and a
// place given back is taken again.
TEST_F(SmtpServerTest, ConnectionsBeyondTheCapsAreToldToComeBackLater)
{
    const unsigned running = static_cast<unsigned>(RunningProcessorThreads());
    const SessionLimits limits{running + 3, 2};
    SetSessionLimits(&limits);
    struct Reset {
        ~Reset() { SetSessionLimits(nullptr); }
    } reset;
    const std::string busy = "421 Too many connections, try later\r\n";
    auto greeted = [](SmtpPeer& peer) {
        std::string first = peer.Line();
        return first.rfind("220-mail.test", 0) == 0 && peer.Line() == "220 ESMTP spoken here\r\n";
    };
    SmtpPeer a(m_port), b(m_port);
    ASSERT_TRUE(greeted(a));
    ASSERT_TRUE(greeted(b));
    {
        SmtpPeer third(m_port); // a third from the same address
        EXPECT_EQ(third.Line(), busy);
        EXPECT_EQ(third.Line(), ""); // and closed
    }
    // Its session's thread counts until it has ended.
    ASSERT_TRUE(WaitFor([&] { return static_cast<unsigned>(RunningProcessorThreads()) == running + 2; }));
    SmtpPeer c(m_port, "127.0.0.2");
    ASSERT_TRUE(greeted(c));
    {
        SmtpPeer over(m_port, "127.0.0.3"); // beyond the cap overall
        EXPECT_EQ(over.Line(), busy);
        EXPECT_EQ(over.Line(), "");
    }
    // The sessions that were taken are served all along.
    EXPECT_TRUE(a.Say("NOOP\r\n", "250 Ok\r\n"));
    EXPECT_TRUE(c.Say("NOOP\r\n", "250 Ok\r\n"));
    EXPECT_NE(Log().find("too many sessions from 127.0.0.1"), std::string::npos);

    b.Close();
    ASSERT_TRUE(WaitFor([&] { return SessionsFrom("127.0.0.1") == 1 &&
                                     static_cast<unsigned>(RunningProcessorThreads()) < limits.overall; }));
    SmtpPeer again(m_port);
    EXPECT_TRUE(greeted(again));
}

// One budget of descriptors for TCP and LAN sessions: the LAN takes what
// MAX_LAN_SESSIONS asks, at most a quarter, the TCP sessions the rest, and
// all of them together still leave the reserve.
TEST(SessionLimits, OneDescriptorBudgetForTcpAndLanSessions)
{
    struct Case {
        uint64_t files;
        unsigned lanWanted;
        unsigned overall, perAddress, lan;
    } cases[] = {
        {1024, 256, 192, 24, 32},        {1024, 8, 240, 30, 8},
        {4096, 256, 864, 108, 144},      {65536, 256, 18560, 2320, 256},
        {100, 256, 1, 1, 2},             {UINT64_MAX, 256, 305280, 38160, 256},
        {UINT64_MAX, 100000, 229344, 28668, 38224},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        SessionLimits limits = SessionLimitsFor(c.files, c.lanWanted);
        EXPECT_EQ(limits.overall, c.overall);
        EXPECT_EQ(limits.perAddress, c.perAddress);
        EXPECT_EQ(limits.lanSessions, c.lan);
        // Every session counted at its descriptors still leaves the reserve.
        const uint64_t files = std::min<uint64_t>(c.files, 1u << 20);
        if (files > 128 + files / 8 + 3 + 2 * kDescriptorsPerLanSession) {
            EXPECT_LE(uint64_t{limits.overall} * kDescriptorsPerSession +
                          uint64_t{limits.lanSessions} * kDescriptorsPerLanSession + 128 + files / 8,
                      files);
        }
    }
    EXPECT_EQ(SessionLimitsFor(1024).lanSessions, 32u); // MAX_LAN_SESSIONS' default, 256, asked
}

// No one protocol takes the places the others need: each listening protocol
// keeps an eighth of the cap (32 of 256 here), which the others cannot take.
TEST(SessionLimits, EachListeningProtocolKeepsAnEighthForItself)
{
    const SessionLimits limits{256, 32};
    struct Case {
        unsigned smtp, pop3, tw;
        bool twListens;
        int kind;
        bool room;
    } cases[] = {
        {0, 0, 191, true, CTX_TW_SERVER, true},
        {0, 0, 192, true, CTX_TW_SERVER, false},    // TW has all it may take
        {0, 0, 192, true, CTX_SMTP_SERVER, true},   // SMTP still has its eighth
        {0, 0, 192, true, CTX_POP3_SERVER, true},   // and POP3 its own
        {32, 0, 192, true, CTX_SMTP_SERVER, false}, // beyond its eighth, POP3's is kept
        {32, 0, 192, true, CTX_POP3_SERVER, true},
        {32, 32, 192, true, CTX_POP3_SERVER, false}, // the cap overall
        {40, 0, 0, true, CTX_TW_SERVER, true},      // a reserve in use is no longer kept
        {223, 0, 0, false, CTX_SMTP_SERVER, true},  // no TW listener: nothing kept for it
        {224, 0, 0, false, CTX_SMTP_SERVER, false},
        {224, 0, 0, false, CTX_POP3_SERVER, true},
    };
    for (const Case& c : cases) {
        SessionCounts counts;
        counts.listening[CTX_SMTP_SERVER] = counts.listening[CTX_POP3_SERVER] = true;
        counts.listening[CTX_TW_SERVER] = c.twListens;
        counts.running[CTX_SMTP_SERVER] = c.smtp;
        counts.running[CTX_POP3_SERVER] = c.pop3;
        counts.running[CTX_TW_SERVER] = c.tw;
        counts.total = c.smtp + c.pop3 + c.tw;
        EXPECT_EQ(HasRoomForSession(limits, counts, c.kind), c.room)
            << c.smtp << " " << c.pop3 << " " << c.tw << " kind " << c.kind;
    }
}

TEST_F(SmtpServerTest, NullSenderIsAcceptedThroughData)
{
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("EHLO remote.test\r\n",
                          "250-remote.test hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n"
                          "250-8BITMIME\r\n250 SIZE 0\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<>\r\n", "250  Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say("Subject: bounce\r\n.\r\n", "250 Data Ok\r\n"));
    auto queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].message->m_sender.m_strAddress, "");
    EXPECT_EQ(queue[0].message->m_strOriginProtocol, "ESMTP");
}

TEST_F(SmtpServerTest, MailParametersAfterEhloOnly)
{
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    // After HELO the parameters are not read at all.
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> BODY=BINARYMIME\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("EHLO c\r\n",
                          "250-c hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> BODY=BINARYMIME\r\n", kSyntax));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> SIZE=\r\n", kSyntax));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> size=99999999999 X-OTHER=1\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("SOML FROM:<s@b> SIZE=1000 BODY=8bitmime\r\n", "250 s@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say(".\r\n", "250 Data Ok\r\n"));
    auto queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].message->m_nDeclaredSize, 1000u);
    EXPECT_EQ(queue[0].message->m_nBodyType, 1u);
    EXPECT_EQ(queue[0].message->m_nSmtpMode, SMTP_MODE_SOML);
    EXPECT_EQ(queue[0].text, ""); // an empty text is a message too
}

// RFC 1870: size-value is 1*20DIGIT. Anything else is a syntax error; a
// value the 32-bit offsets of a stored text cannot hold exceeds the fixed
// maximum, as its text would at its end.
TEST_F(SmtpServerTest, SizeIsOneToTwentyDigits)
{
    CSmtpServer::s_freeSpace = [](uint64_t&, uint64_t) { return false; };
    const char* kTooBig = "552 Message size exceeds fixed maximum message size\r\n";
    const struct {
        const char* value;
        const char* reply; // nullptr: taken
        uint32_t declared;
    } cases[] = {
        {"abc", kSyntax, 0},
        {"-1", kSyntax, 0},
        {"+5", kSyntax, 0},
        {"12abc", kSyntax, 0},
        {"", kSyntax, 0},
        {"123456789012345678901", kSyntax, 0}, // 21 digits
        {"0", nullptr, 0},
        {"000123", nullptr, 123},
        {"4294967294", nullptr, 4294967294u},
        {"4294967295", kTooBig, 0},
        {"4294967296", kTooBig, 0}, // once taken as 0 after the wrap
        {"99999999999999999999", kTooBig, 0}, // past 64 bits
    };
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("EHLO c\r\n",
                          "250-c hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_TRUE(peer->Say("RSET\r\n", "250 Reset State\r\n"));
        EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
        EXPECT_TRUE(peer->Say(std::string("MAIL FROM:<a@b> SIZE=") + c.value + " BODY=8BITMIME\r\n",
                              c.reply ? c.reply : "250 a@b Sender Ok\r\n"));
        if (c.reply)
            continue;
        EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
        EXPECT_TRUE(peer->Say("x\r\n.\r\n", "250 Data Ok\r\n"));
        auto queue = TakeQueue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].message->m_nDeclaredSize, c.declared);
    }
}

TEST_F(SmtpServerTest, SizeIsWeighedAgainstTheFreeDisk)
{
    CSmtpServer::s_freeSpace = [](uint64_t& bytes, uint64_t) {
        bytes = 51000;
        return true;
    };
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("EHLO c\r\n",
                          "250-c hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> SIZE=1000\r\n", "452 Insufficient system storage\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> SIZE=999\r\n", "250 a@b Sender Ok\r\n"));
}

TEST_F(SmtpServerTest, TextBiggerThanTheDiskIsRefusedAndNothingIsStored)
{
    CSmtpServer::s_freeSpace = [](uint64_t& bytes, uint64_t) {
        bytes = 200000;
        return true;
    };
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    std::string line(998, 'x');
    line += "\r\n";
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += line;
    EXPECT_TRUE(peer->Say(text + ".\r\n", "452 Insufficient system storage\r\n"));
    EXPECT_TRUE(TakeQueue().empty());
    // The session goes on, and a message that fits is taken.
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    EXPECT_TRUE(peer->Say(line + ".\r\n", "250 Data Ok\r\n"));
    EXPECT_EQ(TakeQueue().size(), 1u);
}

// Whichever write of the store fails at the end of the text (once, or from
// then on as on a full disk), the client gets an answer, and a message is
// queued exactly when it was answered 250.
TEST_F(SmtpServerTest, AStoreFailingAtTheEndOfTheTextIsAnswered452AndQueuesNothing)
{
    for (bool sticky : {false, true}) {
        for (int nth = 1; nth <= 4; ++nth) {
            SCOPED_TRACE(std::string(sticky ? "full disk" : "one failure") + " at write " + std::to_string(nth));
            auto peer = Connect();
            EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
            EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
            EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
            EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
            FailStoreWritesForTests(nth, sticky);
            peer->Send("Subject: s\r\n\r\ntext\r\n.\r\n");
            const std::string reply = peer->Line();
            FailStoreWritesForTests(0, false);
            EXPECT_TRUE(reply == "250 Data Ok\r\n" || reply == "452 Insufficient system storage\r\n") << reply;
            EXPECT_EQ(TakeQueue().size(), reply.compare(0, 3, "250") == 0 ? 1u : 0u);
            // The session goes on.
            EXPECT_TRUE(peer->Say("NOOP\r\n", "250 Ok\r\n"));
        }
    }
}

TEST_F(SmtpServerTest, CommandsSentAheadAreLost)
{
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    // Only the first of two commands in one packet is answered.
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", kSequence)); // the RCPT never counted
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    // Text in the packet of DATA goes with the 354.
    EXPECT_TRUE(peer->Say("DATA\r\nlost line\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    // QUIT right after the final "." goes with the 250.
    EXPECT_TRUE(peer->Say("kept line\r\n.\r\nQUIT\r\n", "250 Data Ok\r\n"));
    EXPECT_TRUE(peer->Say("NOOP\r\n", "250 Ok\r\n"));
    auto queue = TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].text, "kept line\r\n");
}

TEST_F(SmtpServerTest, UnrecognisedCommandArgumentsStayOutOfTheLog)
{
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("AUTH PLAIN AGJvYgBzM2NyZXQ=\r\n", kUnknown));
    EXPECT_TRUE(peer->Say("NOOP\r\n", "250 Ok\r\n"));
    // The log line of a reply follows its send.
    EXPECT_TRUE(WaitFor([this] { return Log().find("> Reply: 250 Ok") != std::string::npos; }));
    std::string log = Log();
    EXPECT_NE(log.find("Command unrecognized: AUTH"), std::string::npos) << log;
    EXPECT_EQ(log.find("AGJvYgBzM2NyZXQ"), std::string::npos) << log;
}

TEST_F(SmtpServerTest, LongCommandLineEndsTheSession)
{
    auto peer = Connect();
    // At the cap the line is still a command (and an unknown one).
    EXPECT_TRUE(peer->Say(std::string(SMTP_MAX_COMMAND_LINE, 'x') + "\r\n", kUnknown));
    EXPECT_TRUE(peer->Send(std::string(SMTP_MAX_COMMAND_LINE + 1, 'x') + "\r\n"));
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(peer->Rest(), "500 Line too long\r\n");
    // The same with a bare LF, which leaves one more byte of room.
    auto second = Connect();
    EXPECT_TRUE(second->Send(std::string(SMTP_MAX_COMMAND_LINE + 1, 'x') + "\n"));
    EXPECT_TRUE(second->WaitClosed());
    EXPECT_EQ(second->Rest(), "500 Line too long\r\n");
}

TEST_F(SmtpServerTest, LongTextLineEndsTheSessionAndDropsTheMessage)
{
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
    EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
    EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
    // A text line at the cap is taken whole.
    ASSERT_TRUE(peer->Send(std::string(SMTP_MAX_TEXT_LINE, 'y') + "\r\n"));
    ASSERT_TRUE(peer->Send(std::string(SMTP_MAX_TEXT_LINE + 1, 'z') + "\r\n.\r\n"));
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(peer->Rest(), "500 Line too long\r\n");
    EXPECT_TRUE(TakeQueue().empty());
}

// The cap is on a text line as its writer wrote it: the dot that stuffs a
// line beginning with one comes on top.
TEST_F(SmtpServerTest, TheTextLineCapDoesNotCountTheStuffingDot)
{
    auto begin = [this] {
        auto peer = Connect();
        EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
        EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
        EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
        EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
        return peer;
    };
    const std::string under = "." + std::string(SMTP_MAX_TEXT_LINE - 2, 'u'); // stuffed to the cap
    const std::string at = "." + std::string(SMTP_MAX_TEXT_LINE - 1, 'a');    // stuffed past it
    {
        auto peer = begin();
        ASSERT_TRUE(peer->Send("." + under + "\r\n"));
        ASSERT_TRUE(peer->Send("." + at + "\n"));
        EXPECT_TRUE(peer->Say("." + at + "\r\n.\r\n", "250 Data Ok\r\n"));
        auto queue = TakeQueue();
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_TRUE(queue[0].text == under + "\r\n" + at + "\r\n" + at + "\r\n") << queue[0].text.size();
    }
    // One byte more than the cap, stuffed or not, ends the session.
    for (const std::string& over : {"." + at + "o", "x" + at}) {
        auto peer = begin();
        ASSERT_TRUE(peer->Send((over[0] == '.' ? "." : "") + over + "\r\n.\r\n"));
        EXPECT_TRUE(peer->WaitClosed());
        EXPECT_EQ(peer->Rest(), "500 Line too long\r\n");
        EXPECT_TRUE(TakeQueue().empty());
    }
}

TEST_F(SmtpServerTest, IdleSessionEndsWithoutReply)
{
    tw::SetTimeScale(0.002); // 300001 ms become 0.6 s
    auto peer = Connect();
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(peer->Rest(), "");
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 0; }));
}

TEST_F(SmtpServerTest, ClientClosingMidTextQueuesNothing)
{
    {
        auto peer = Connect();
        EXPECT_TRUE(peer->Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
        EXPECT_TRUE(peer->Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
        EXPECT_TRUE(peer->Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
        EXPECT_TRUE(peer->Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
        ASSERT_TRUE(peer->Send("Subject: half\r\nsome text\r\n"));
        EXPECT_TRUE(peer->Quiet(100ms));
    }
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 0; }));
    EXPECT_TRUE(TakeQueue().empty());
}

TEST_F(SmtpServerTest, RemoteRecipientFromOwnNetworkIsTaken)
{
    // Loopback is our own network: relaying from here is allowed.
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("RCPT TO:<carol@remote.test>\r\n", "250 carol@remote.test Recipient Ok\r\n"));
}

TEST_F(SmtpServerTest, CommandTrickledByteByByteIsOneCommand)
{
    auto peer = Connect();
    std::string command = "HELO trickle.test\r\n";
    for (char c : command) {
        ASSERT_TRUE(peer->Send(std::string(1, c)));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(peer->Expect("250 mail.test Hello trickle.test, pleased to meet you\r\n"));
}

TEST_F(SmtpServerTest, SizeIsTakenWhenTheDiskCannotBeAsked)
{
    CSmtpServer::s_freeSpace = [](uint64_t&, uint64_t) { return false; };
    auto peer = Connect();
    EXPECT_TRUE(peer->Say("EHLO c\r\n",
                          "250-c hello\r\n250-HELP\r\n250-SEND\r\n250-SAML\r\n250-SOML\r\n250-8BITMIME\r\n250 SIZE 0\r\n"));
    EXPECT_TRUE(peer->Say("MAIL FROM:<a@b> SIZE=4000000000\r\n", "250 a@b Sender Ok\r\n"));
}
