// The outgoing SMTP session and one delivery attempt, against a scripted peer
// on 127.0.7.x and a free port: byte-exact transcripts, refusals for good and for
// now, the time-outs, the three-day limit and the loop-back to this server.
#include "server/transport/SmtpClient.h"

#include "platform/TimeScale.h"
#include "postoffice/FaultInjection.h"
#include "postoffice/Records.h"
#include "server/core/HeaderText.h"
#include "server/core/MailBox.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/core/StatusLines.h"
#include "server/transport/DnsClient.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/OutputSmtpMail.h"
#include "server/transport/SilentPeers.h"
#include "server/transport/SmtpClientEx.h"
#include "server/transport/SmtpSender.h"
#include "server/transport/UndeliveredMessage.h"
#include "tests/platform/LoopbackClient.h"
#include "tests/platform/WaitFor.h"
#include "tests/postoffice/StoreFixture.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/transport/DnsTestMessage.h"
#include "tests/server/transport/FakeSmtpPeer.h"
#include "tests/server/transport/ScriptedTcpServer.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class SmtpClientTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        RegisterServerStrings();
        m_app = std::make_unique<CServerContext>();
        m_app->m_strMyHostName = "tarnwick.test";
        m_app->m_strMyInternetAddress = "127.0.0.1";
        SetStatusLineView([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        m_out.Reset(OpenQueue(PO_SYSMAILBOX_SMTPOUT, "MailBox: SmtpOut"));
        m_in.Reset(OpenQueue(PO_SYSMAILBOX_SMTPIN, "MailBox: SmtpIn"));
        m_app->m_pSmtpOutBox = m_out.Get();
        m_app->m_pSmtpInBox = m_in.Get();
        SetSmtpClientPort(FakeSmtpPeer::Port());
        SilentPeers().Forget();
        StartSmtpSender();
    }
    void TearDown() override
    {
        StopSmtpSender();
        SilentPeers().Forget();
        SetSmtpClientPort(SMTP_PORT);
        SetDnsPortForTests(DNS_PORT);
        m_app->SetServerConfig({});
        m_app->m_pSmtpOutBox = m_app->m_pSmtpInBox = nullptr;
        m_out.Reset();
        m_in.Reset();
        SetStatusLineView(nullptr);
        m_app.reset();
        SetMessagePostOffice(nullptr);
        tw::SetTimeScale(1.0);
        StoreTest::TearDown();
    }

    CMailBox* OpenQueue(int which, const char* name)
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(which, storage, mailbox), PO_OK);
        auto* folder = new CMailBox(storage, mailbox, name);
        mailbox->Release();
        return folder;
    }

    // Queues a message from `sender` to the recipients with the text, its
    // next hops the given 127.x addresses.
    void Queue(const std::string& sender, const std::vector<std::string>& rcpts, const std::string& text,
               const std::vector<std::string>& hops, const std::string& prefix = {}, int64_t age = 0,
               const std::string& id = "<id1@client.test>")
    {
        CMessage m;
        m.CreateStream(true);
        m.Write(text);
        m.EndWrite();
        m.m_strMessageId = id;
        m.m_sender = CRcpt(sender);
        for (const std::string& r : rcpts)
            m.m_rcpts.Add(new CRcpt(r));
        m.m_headers.Add("Subject", "hello");
        m.m_strHeaderPrefix = prefix;
        m.m_timeQueued = CTime(CTime::GetCurrentTime().GetTime() - age);
        uint16_t preference = 10;
        for (const std::string& hop : hops) {
            std::string name = "mx" + std::to_string(preference) + ".remote.test";
            m.m_nextHops.Add(new CInetServer(name, inet_addr(hop.c_str()), preference));
            preference += 10;
        }
        m_out->PutMessage(&m);
    }

    // Next hops come from the DNS server at `address` (on the port of
    // SetDnsPortForTests).
    void UseDnsServer(const char* address)
    {
        CIServerConfig* config = nullptr;
        ASSERT_EQ(m_po->GetServerConfig(config), PO_OK);
        PO_ROUTING_INFO routing{};
        routing.bFlags = PO_ROUTING_USE_DNS;
        std::strcpy(routing.szDnsServer, address);
        routing.nRetryMinutes = 15;
        ASSERT_EQ(config->SetProperty(POPROP_ROUTING, &routing, sizeof routing), PO_OK);
        m_app->SetServerConfig(CServerConfigRef::Adopt(config));
    }

    // One turn of the output worker's hand-over: the first queued message.
    CDeliveryAttempt::Start RunFirst()
    {
        m_out->Rewind();
        CMessagePtr message(m_out->GetNextMessage());
        EXPECT_TRUE(message);
        return message ? RunSmtpSender(message.Get()).start : CDeliveryAttempt::NoSession;
    }

    struct Queued {
        std::string sender;
        std::vector<std::string> rcpts;
        std::string subject;
        std::string text;
    };
    std::vector<Queued> Contents(CMailBox* folder)
    {
        std::vector<Queued> out;
        folder->Rewind();
        while (CMessage* m = folder->GetNextMessage()) {
            Queued q;
            q.sender = m->m_sender.m_strAddress;
            for (CRcpt* r : m->m_rcpts)
                q.rcpts.push_back(r->m_strAddress);
            if (const char* s = m->m_headers.GetValue("Subject"))
                q.subject = s;
            if (m->OpenForRead()) {
                std::string text(size_t(m->m_stream.GetLength()), '\0');
                text.resize(m->m_stream.Read(text.data(), text.size()));
                q.text = text;
                m->CloseStream();
            }
            out.push_back(q);
            delete m;
        }
        return out;
    }
    bool SawLine(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const std::string& l : m_lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    int CountLines(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        int n = 0;
        for (const std::string& l : m_lines)
            n += l.find(part) != std::string::npos;
        return n;
    }

    LogCapture m_log;
    std::unique_ptr<CServerContext> m_app;
    CMailBoxPtr m_out;
    CMailBoxPtr m_in;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

#define REQUIRE_PEER(peer) ASSERT_TRUE((peer).Bound()) << "no scripted peer on port " << FakeSmtpPeer::Port()

TEST_F(SmtpClientTest, WholeDialogueIsByteExact)
{
    FakeSmtpPeer peer("127.0.7.1");
    REQUIRE_PEER(peer);
    std::string longLine(40000, 'x');
    Queue("bob@tarnwick.test", {"a@remote.test", "b@remote.test", "c@remote.test"},
          "Subject: hello\r\n\r\n.\r\n.hidden\r\nbare lf\nlast " + longLine + "\r\nno end", {"127.0.7.1"},
          "Received: by tarnwick.test\r\n");
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::Running);
    EXPECT_EQ(peer.Received(), "Helo tarnwick.test\r\n"
                               "Rset\r\n"
                               "Mail from: <bob@tarnwick.test>\r\n"
                               "Rcpt to: <a@remote.test>\r\n"
                               "Rcpt to: <b@remote.test>\r\n"
                               "Rcpt to: <c@remote.test>\r\n"
                               "Data\r\n"
                               "Received: by tarnwick.test\r\n"
                               "Subject: hello\r\n\r\n..\r\n..hidden\r\nbare lf\r\nlast " +
                                   longLine +
                                   "\r\nno end\r\n"
                                   ".\r\n"
                                   "Quit\r\n");
    EXPECT_TRUE(Contents(m_out.Get()).empty()); // delivered: the element is gone
    EXPECT_EQ(m_app->m_nMessagesSent, 1u);
    EXPECT_TRUE(SawLine("Try connect to 'mx10.remote.test'(127.0.7.1)"));
    EXPECT_TRUE(SawLine("EndSession, SmtpClientEx is destroyed"));
}

// An address with a line break or a NUL never reaches the peer: that
// recipient is reported to the sender as refused, the others go on; a sender
// of that kind sends nothing of the message. The header prefix goes out
// dot-stuffed like the text, so no line of it ends the text early.
TEST_F(SmtpClientTest, LineBreaksInAddressesNeverReachThePeer)
{
    const std::string bad = "x@remote.test>\r\nRset\r\nMail from: <forged@evil.test";
    const std::string nul("n\0l@remote.test", 15);
    const std::string start = "Helo tarnwick.test\r\nRset\r\n";
    const std::string ok = "Mail from: <bob@client.test>\r\n";
    struct Case {
        const char* name;
        std::string sender;
        std::vector<std::string> rcpts;
        std::string prefix;
        std::string transcript;
        std::vector<std::string> reported; // in the one report, empty: no report
    } cases[] = {
        {"recipients", "bob@client.test", {"a@remote.test", bad, nul, "c@remote.test"},
         "Received: by tarnwick.test\r\n.\r\nMail from: <forged@evil.test>\r\n",
         start + ok + "Rcpt to: <a@remote.test>\r\nRcpt to: <c@remote.test>\r\nData\r\n" +
             "Received: by tarnwick.test\r\n..\r\nMail from: <forged@evil.test>\r\n" +
             "Subject: hello\r\n\r\nbody\r\n.\r\nQuit\r\n",
         {bad, nul}},
        {"every recipient", "bob@client.test", {bad}, "", start + ok + "Quit\r\n", {bad}},
        {"sender", "bob@client.test>\r\nRcpt to: <forged@evil.test", {"a@remote.test"}, "",
         start + "Quit\r\n", {"a@remote.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_out->DeleteAllMessages();
        FakeSmtpPeer peer("127.0.7.4");
        REQUIRE_PEER(peer);
        Queue(c.sender, c.rcpts, "Subject: hello\r\n\r\nbody\r\n", {"127.0.7.4"}, c.prefix);
        RunFirst();
        EXPECT_EQ(peer.Received(), c.transcript);
        std::vector<Queued> left = Contents(m_out.Get());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].subject, "Undeliverable mail");
        // A report shows no control characters of what it quotes.
        EXPECT_EQ(left[0].rcpts, std::vector<std::string>{StripControlChars(c.sender)});
        std::string first = "has been undelivered: 'The address holds a line break or a NUL byte'.";
        for (size_t i = 0; i < c.reported.size(); ++i)
            first += (i ? ", " : "") + StripControlChars(c.reported[i]);
        EXPECT_NE(left[0].text.find(first + "\r\n"), std::string::npos) << left[0].text;
    }

    // A host name of that kind: no HELO, nothing sent; the message waits.
    m_out->DeleteAllMessages();
    m_app->m_strMyHostName = "tarnwick.test\r\nRset";
    FakeSmtpPeer peer("127.0.7.4");
    REQUIRE_PEER(peer);
    Queue("bob@client.test", {"a@remote.test"}, "Subject: hello\r\n\r\nbody\r\n", {"127.0.7.4"});
    RunFirst();
    EXPECT_EQ(peer.Received(), "");
    std::vector<Queued> left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"a@remote.test"});
}

TEST_F(SmtpClientTest, GreetingInTwoPiecesIsOneReply)
{
    FakeSmtpPeer peer("127.0.7.6", {}, {"220-first\r\n", "220 ready\r\n"});
    REQUIRE_PEER(peer);
    Queue("bob@tarnwick.test", {"a@remote.test"}, "hi\r\n", {"127.0.7.6"});
    RunFirst();
    EXPECT_FALSE(peer.SpokeTooEarly());
    EXPECT_EQ(peer.Received().substr(0, 20), "Helo tarnwick.test\r\n");
    EXPECT_TRUE(Contents(m_out.Get()).empty());
}

// Refusals: what the peer said decides who gets the text, who is reported to
// the sender (the report quoting the peer) and who waits in the queue.
struct RefusalCase {
    const char* name;
    std::string (*answer)(const std::string&);
    bool textSent;
    std::vector<std::string> reported; // recipients in the report, empty: none
    std::vector<std::string> requeued; // recipients stored again, empty: none
    const char* quoted;
};

std::string RcptBRefused(const std::string& c)
{
    return c == "Rcpt to: <b@remote.test>" ? "550 5.1.1 no such user b" : "";
}
std::string RcptBLater(const std::string& c)
{
    return c == "Rcpt to: <b@remote.test>" ? "451 4.7.1 greylisted" : "";
}
std::string MailRefused(const std::string& c)
{
    return c.rfind("Mail from:", 0) == 0 ? "553 sender rejected" : "";
}
std::string DataRefused(const std::string& c)
{
    return c == "Data" ? "554 no data for you" : "";
}
std::string TextRefused(const std::string& c)
{
    return c == "." ? "552 message too big" : "";
}
std::string DataLater(const std::string& c)
{
    return c == "Data" ? "451 try later" : "";
}
std::string AllRcptRefused(const std::string& c)
{
    return c.rfind("Rcpt to:", 0) == 0 ? "550 nobody here" : "";
}
std::string Malformed(const std::string& c)
{
    return c.rfind("Mail from:", 0) == 0 ? "what?" : "";
}

TEST_F(SmtpClientTest, RefusalsReportOrRequeueTheRightRecipients)
{
    const std::vector<std::string> all = {"a@remote.test", "b@remote.test", "c@remote.test"};
    const RefusalCase cases[] = {
        {"rcpt 550", RcptBRefused, true, {"b@remote.test"}, {}, "550 5.1.1 no such user b"},
        {"rcpt 451", RcptBLater, true, {}, {"b@remote.test"}, nullptr},
        {"mail 553", MailRefused, false, all, {}, "553 sender rejected"},
        {"data 554", DataRefused, false, all, {}, "554 no data for you"},
        {"text 552", TextRefused, true, all, {}, "552 message too big"},
        {"data 451", DataLater, false, {}, all, nullptr},
        {"all rcpt 550", AllRcptRefused, false, all, {}, "550 nobody here"},
        {"malformed", Malformed, false, {}, all, nullptr},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_out->DeleteAllMessages();
        FakeSmtpPeer peer("127.0.7.2", c.answer);
        REQUIRE_PEER(peer);
        Queue("bob@client.test", all, "Subject: hello\r\n\r\nbody\r\n", {"127.0.7.2"});
        RunFirst();
        std::string got = peer.Received();
        EXPECT_EQ(got.find("body\r\n") != std::string::npos, c.textSent);
        EXPECT_NE(got.find("Quit\r\n"), std::string::npos);
        std::vector<Queued> left = Contents(m_out.Get());
        size_t expected = (c.reported.empty() ? 0 : 1) + (c.requeued.empty() ? 0 : 1);
        ASSERT_EQ(left.size(), expected);
        for (const Queued& q : left) {
            if (q.subject == "Undeliverable mail") {
                EXPECT_EQ(q.sender, "");
                EXPECT_EQ(q.rcpts, std::vector<std::string>{"bob@client.test"});
                std::string first = "------ Message for 'bob@client.test' has been undelivered: '" +
                                    std::string(c.quoted) + "'.";
                for (size_t i = 0; i < c.reported.size(); ++i)
                    first += (i ? ", " : "") + c.reported[i];
                EXPECT_NE(q.text.find(first + "\r\n"), std::string::npos) << q.text;
                EXPECT_NE(q.text.find("Subject: hello"), std::string::npos);
            } else {
                EXPECT_EQ(q.sender, "bob@client.test");
                EXPECT_EQ(q.rcpts, c.requeued);
            }
        }
    }
}

// A report goes out with the null reverse-path, so that nothing ever
// answers it; its From: line still names the postmaster.
TEST_F(SmtpClientTest, AReportGoesOutWithTheNullReversePath)
{
    {
        FakeSmtpPeer refuser("127.0.7.2", AllRcptRefused);
        REQUIRE_PEER(refuser);
        Queue("bob@client.test", {"a@remote.test"}, "Subject: hello\r\n\r\nbody\r\n", {"127.0.7.2"});
        RunFirst();
    }
    m_out->Rewind();
    CMessagePtr report(m_out->GetNextMessage());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->m_headers.GetValue("Subject"), std::string("Undeliverable mail"));
    // The sender's own exchanger.
    report->m_nextHops.Add(new CInetServer("mx.client.test", inet_addr("127.0.7.5"), 10));
    m_out->RemoveCurrentMessage();
    m_out->PutMessage(report.Get());
    report.Reset();
    FakeSmtpPeer peer("127.0.7.5");
    REQUIRE_PEER(peer);
    RunFirst();
    const std::string got = peer.Received();
    EXPECT_NE(got.find("Rset\r\nMail from: <>\r\nRcpt to: <bob@client.test>\r\nData\r\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find("\r\nFrom: postmaster@tarnwick.test (postmaster@tarnwick.test)\r\n"), std::string::npos)
        << got;
    EXPECT_TRUE(Contents(m_out.Get()).empty());
}

std::string BLaterCRefused(const std::string& c)
{
    if (c == "Rcpt to: <b@remote.test>")
        return "451 4.7.1 greylisted";
    return c == "Rcpt to: <c@remote.test>" ? "550 5.1.1 no such user c" : "";
}

// Whichever write of the store fails as an attempt ends (once, or from then
// on as on a full disk): afterwards the message is still queued whole, or
// what the attempt put in its place (the recipients to try again, the
// report, the copy looped back to this server) is there and the original
// is gone; never neither, and every queued element still has its text.
TEST_F(SmtpClientTest, AStoreFailingAsAnAttemptEndsLosesNothing)
{
    struct Case {
        const char* name;
        const char* peer; // nullptr: nothing answers
        FakeSmtpPeer::Answer answer;
        int64_t age;
        std::vector<std::string> replaced;
    };
    const Case cases[] = {
        {"session", "127.0.7.6", BLaterCRefused, 0,
         {"out  > bob@client.test", "out bob@client.test > b@remote.test"}},
        {"three days", nullptr, {}, DELIVERY_TIMEOUT + 1, {"out  > bob@client.test"}},
        {"loop-back", "127.0.0.1", {}, 0, {"in bob@client.test > a@127.0.0.1 b@127.0.0.1 c@127.0.0.1"}},
    };
    const std::vector<std::string> whole = {"out bob@client.test > a@remote.test b@remote.test c@remote.test"};
    auto describe = [&] {
        std::vector<std::string> all;
        for (auto [name, folder] : {std::pair{"out", m_out.Get()}, std::pair{"in", m_in.Get()}})
            for (const Queued& q : Contents(folder)) {
                std::string line = std::string(name) + " " + q.sender + " >";
                for (const std::string& r : q.rcpts)
                    line += " " + r;
                all.push_back(line);
                EXPECT_FALSE(q.text.empty()) << line; // its text was not freed
            }
        std::sort(all.begin(), all.end());
        return all;
    };
    for (const Case& c : cases) {
        for (bool sticky : {false, true}) {
            for (int nth = 1; nth <= 8; ++nth) {
                SCOPED_TRACE(std::string(c.name) + (sticky ? ", full disk" : ", one failure") + " at write " +
                             std::to_string(nth));
                m_out->DeleteAllMessages();
                m_in->DeleteAllMessages();
                std::unique_ptr<FakeSmtpPeer> peer;
                if (c.peer) {
                    peer = std::make_unique<FakeSmtpPeer>(c.peer, c.answer);
                    REQUIRE_PEER(*peer);
                }
                Queue("bob@client.test", {"a@remote.test", "b@remote.test", "c@remote.test"},
                      "Subject: hello\r\n\r\nbody\r\n", {c.peer ? c.peer : "127.0.7.9"}, {}, c.age);
                m_out->Rewind();
                CMessagePtr message(m_out->GetNextMessage());
                ASSERT_TRUE(message);
                FailStoreWritesForTests(nth, sticky);
                try {
                    RunSmtpSender(message.Get());
                } catch (const CFileException&) { // the output worker rests the element and goes on
                }
                message.Reset();
                FailStoreWritesForTests(0, false);
                const std::vector<std::string> left = describe();
                EXPECT_TRUE(left == whole || left == c.replaced) << ::testing::PrintToString(left);
            }
        }
    }
}

// A late "session ended" message names its session by id: it never ends a
// newer session, not even one that lives at the same address.
TEST_F(SmtpClientTest, ALateQuitOfAnEndedSessionLeavesANewerOneAlone)
{
    static uint64_t s_ended;
    {
        FakeSmtpPeer first("127.0.7.7");
        REQUIRE_PEER(first);
        Queue("bob@client.test", {"a@remote.test"}, "x\r\n", {"127.0.7.7"});
        RunFirst();
        s_ended = CSmtpClientEx::LastSessionId();
        EXPECT_NE(s_ended, 0u);
        EXPECT_EQ(CSmtpClientEx::FindLive(s_ended), nullptr);
    }
    FakeSmtpPeer second("127.0.7.7", [](const std::string& c) -> std::string {
        if (c == "Data") {
            // Arrives while the newer session waits for this reply.
            PostSmtpSenderQuit(s_ended);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "";
    });
    REQUIRE_PEER(second);
    Queue("bob@client.test", {"a@remote.test"}, "line one\r\n", {"127.0.7.7"});
    RunFirst();
    EXPECT_NE(CSmtpClientEx::LastSessionId(), s_ended);
    EXPECT_NE(second.Received().find("line one\r\n"), std::string::npos);
    EXPECT_TRUE(Contents(m_out.Get()).empty());
}

TEST_F(SmtpClientTest, NoReportAboutAReportOrANullSender)
{
    for (const char* sender : {"", "postmaster@tarnwick.test"}) {
        SCOPED_TRACE(sender);
        m_out->DeleteAllMessages();
        FakeSmtpPeer peer("127.0.7.3", DataRefused);
        REQUIRE_PEER(peer);
        Queue(sender, {"a@remote.test"}, "Subject: Undeliverable mail\r\n\r\nx\r\n", {"127.0.7.3"});
        if (*sender) {
            // A report of this server carries its mark as a header record.
            m_out->Rewind();
            CMessagePtr m(m_out->GetNextMessage());
            m->m_headers.SetAt(kReportMarkName, kReportMarkValue);
            m_out->RemoveCurrentMessage();
            m_out->PutMessage(m.Get());
        }
        RunFirst();
        EXPECT_TRUE(Contents(m_out.Get()).empty());
    }
}

TEST_F(SmtpClientTest, NoServerLeavesTheMessageUntilThreeDaysHavePassed)
{
    // Nothing listens on 127.0.7.9 (the hops) nor on the recipient's
    // "domain" 127.0.7.8, so every connection is refused at once. The age is
    // counted in whole seconds from the queueing to the attempt, so the case
    // short of three days keeps a minute's margin: a second that ticks
    // between the two on a loaded machine must not make it a timed-out one.
    struct {
        int64_t age;
        bool timedOut;
    } cases[] = {{0, false}, {DELIVERY_TIMEOUT - 60, false}, {DELIVERY_TIMEOUT + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        SilentPeers().Forget(); // each case is a pass of its own
        m_out->DeleteAllMessages();
        Queue("bob@client.test", {"a@127.0.7.8", "b@127.0.7.8"}, "Subject: hello\r\n\r\nx\r\n",
              {"127.0.7.9", "127.0.7.9"}, {}, c.age);
        EXPECT_EQ(RunFirst(), CDeliveryAttempt::NoSession);
        std::vector<Queued> left = Contents(m_out.Get());
        ASSERT_EQ(left.size(), 1u);
        if (c.timedOut) {
            EXPECT_EQ(left[0].subject, "Undeliverable mail");
            EXPECT_NE(left[0].text.find("------ Message for 'bob@client.test' has been undelivered: 'Delivering "
                                        "Timeout'.a@127.0.7.8, b@127.0.7.8\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(left[0].sender, "bob@client.test");
        }
    }
    EXPECT_EQ(CountLines("Try connect to 'mx10.remote.test'(127.0.7.9)"), 3);
    EXPECT_EQ(CountLines("Try directly connect to '127.0.7.8'"), 3);
    EXPECT_EQ(CountLines("All Connection failed"), 3);
}

// A DNS server that takes the question and never answers ends the
// resolution when its limit has passed; the last try, the recipient's domain
// itself, still reaches the peer there.
TEST_F(SmtpClientTest, AfterADnsTimeOutTheDomainItselfIsStillTried)
{
    tw::SetTimeScale(0.001); // a name server's limit is 15 ms, a minute 60 ms
    ASSERT_NO_FATAL_FAILURE(UseDnsServer("127.0.0.1"));
    ScriptedTcpServer silentDns({}, 0, /*holdOpen*/ true);
    SetDnsPortForTests(silentDns.Port());
    FakeSmtpPeer peer("127.0.7.2");
    REQUIRE_PEER(peer);
    Queue("bob@client.test", {"a@127.0.7.2"}, "Subject: hello\r\n\r\nx\r\n", {});
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::Running);
    EXPECT_EQ(silentDns.Connections(), 1);
    EXPECT_TRUE(SawLine("Try directly connect to '127.0.7.2'"));
    EXPECT_NE(peer.Received().find("Rcpt to: <a@127.0.7.2>\r\n"), std::string::npos) << peer.Received();
    EXPECT_TRUE(Contents(m_out.Get()).empty());
}

// The DNS server refers the domain to two name servers: one takes the
// question and never answers, the other names the exchanger. Whichever is
// asked first, the silent one is given up after a name server's own limit and
// the exchanger is reached in this same attempt.
TEST_F(SmtpClientTest, ASilentNameServerOfAReferralCostsTheExchangerNothing)
{
    tw::SetTimeScale(0.05); // a name server's limit is under a second, the attempt's ten minutes 30 s
    ASSERT_NO_FATAL_FAILURE(UseDnsServer("127.0.0.1"));
    for (bool silentFirst : {false, true}) {
        SCOPED_TRACE(silentFirst ? "the silent name server first" : "the silent name server second");
        SilentPeers().Forget(); // each case is a pass of its own
        g_nNextDnsId = 2000;
        ScriptedTcpServer configured({{NsAnswer(2000, {{"ns1.remote.test", "127.0.0.2"},
                                                       {"ns2.remote.test", "127.0.0.3"}})}},
                                     kQuerySize);
        const unsigned port = configured.Port();
        ScriptedTcpServer silent({}, kQuerySize, /*holdOpen*/ true, silentFirst ? "127.0.0.2" : "127.0.0.3", port);
        ScriptedTcpServer named({{MxAnswer(silentFirst ? 2002 : 2001, {{10, "mx.remote.test", "127.0.7.6"}})}},
                                kQuerySize, false, silentFirst ? "127.0.0.3" : "127.0.0.2", port);
        ASSERT_TRUE(silent.Bound() && named.Bound());
        SetDnsPortForTests(port);
        FakeSmtpPeer peer("127.0.7.6");
        REQUIRE_PEER(peer);
        Queue("bob@client.test", {"a@remote.test"}, "Subject: hello\r\n\r\nx\r\n", {});

        EXPECT_EQ(RunFirst(), CDeliveryAttempt::Running);
        EXPECT_EQ(silent.Connections(), 1);
        EXPECT_NE(peer.Received().find("Rcpt to: <a@remote.test>\r\n"), std::string::npos) << peer.Received();
        EXPECT_TRUE(Contents(m_out.Get()).empty());
    }
    EXPECT_EQ(CountLines("Try connect to 'mx.remote.test'(127.0.7.6)"), 2);
    EXPECT_EQ(CountLines("Try directly connect to"), 0);
}

// A domain that does not exist is told to its sender at the first attempt,
// in one report whose reason names the domain. A report for such a domain
// (there is nobody to tell) is dropped with a status line. Nothing is tried
// again.
TEST_F(SmtpClientTest, ADomainThatDoesNotExistIsReportedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(UseDnsServer("127.0.0.1"));
    for (const char* sender : {"bob@client.test", ""}) {
        SCOPED_TRACE(sender);
        m_out->DeleteAllMessages();
        g_nNextDnsId = 2000;
        ScriptedTcpServer dns({{MxAnswer(2000, {}, 0x83)}}, kQuerySize);
        SetDnsPortForTests(dns.Port());
        Queue(sender, {"a@remote.test", "b@remote.test"}, "Subject: hello\r\n\r\nx\r\n", {});
        EXPECT_EQ(RunFirst(), CDeliveryAttempt::NoSession);
        std::vector<Queued> left = Contents(m_out.Get());
        if (*sender) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].subject, "Undeliverable mail");
            EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"bob@client.test"});
            EXPECT_NE(left[0].text.find("------ Message for 'bob@client.test' has been undelivered: 'Domain "
                                        "remote.test does not exist'.a@remote.test, b@remote.test\r\n"),
                      std::string::npos)
                << left[0].text;
        } else {
            EXPECT_TRUE(left.empty());
        }
    }
    EXPECT_EQ(CountLines("Domain 'remote.test' does not exist"), 2);
    EXPECT_EQ(CountLines("Report id='<id1@client.test>' dropped: the domain 'remote.test' of its recipient does not "
                         "exist"),
              1);
    EXPECT_EQ(CountLines("Try directly connect"), 0);
}

// An exchanger that did not take the connection is not tried again in the
// pass, also for another domain's message; the next pass tries it again.
TEST_F(SmtpClientTest, AnExchangerThatDidNotAnswerIsNotTriedAgainInThePass)
{
    // Nothing listens on 127.0.7.9 or on the recipients' "domains".
    Queue("bob@client.test", {"a@127.0.7.8"}, "x\r\n", {"127.0.7.9"});
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::NoSession);
    m_out->DeleteAllMessages();
    Queue("bob@client.test", {"b@127.0.7.10"}, "x\r\n", {"127.0.7.9"});
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::NoSession);
    EXPECT_EQ(CountLines("'mx10.remote.test'(127.0.7.9) did not answer in this pass: not tried again"), 1);
    EXPECT_EQ(CountLines("Try directly connect to '127.0.7.10'"), 1);
    SilentPeers().Forget(); // the next pass
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::NoSession);
    EXPECT_EQ(CountLines("Try connect to 'mx10.remote.test'(127.0.7.9)"), 2);
}

TEST_F(SmtpClientTest, SilentPeerTimesOutAndTheMessageWaits)
{
    tw::SetTimeScale(0.001);
    FakeSmtpPeer peer("127.0.7.4");
    REQUIRE_PEER(peer);
    peer.SetSilent();
    Queue("bob@client.test", {"a@remote.test"}, "x\r\n", {"127.0.7.4"});
    RunFirst(); // returns once the session is over
    std::vector<Queued> left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"a@remote.test"});
    bool timedOut = false;
    for (const std::string& line : m_log.Lines("IN"))
        timedOut = timedOut || line.find("TIMEOUT, processor will be destroyed") != std::string::npos;
    EXPECT_TRUE(timedOut);
}

TEST_F(SmtpClientTest, DeleteAllDuringTheTextEndsTheSession)
{
    CServerContext* app = m_app.get();
    static CServerContext* s_app;
    s_app = app;
    FakeSmtpPeer peer("127.0.7.5", [](const std::string& c) -> std::string {
        if (c == "Data")
            s_app->m_bDeleteAllOutput = true;
        return "";
    });
    REQUIRE_PEER(peer);
    Queue("bob@client.test", {"a@remote.test"}, "line one\r\nline two\r\n", {"127.0.7.5"});
    RunFirst();
    EXPECT_EQ(peer.Received().find("line one"), std::string::npos);
    // The session stored the message again; the worker then deletes all.
    EXPECT_EQ(Contents(m_out.Get()).size(), 1u);
    m_app->m_bDeleteAllOutput = false;
}

// Stopping the output worker ends an attempt that waits for a peer which
// stopped reading the text at once, not after the text's three minutes:
// nothing is lost (the message waits for the next start), and the send cut
// short is no send error.
TEST_F(SmtpClientTest, StoppingTheOutputWorkerEndsAnAttemptWaitingForItsPeer)
{
    FakeSmtpPeer peer("127.0.7.6");
    REQUIRE_PEER(peer);
    peer.StopReadingAtText();
    const std::string line(998, 'x');
    std::string text = "Subject: big\r\n\r\n";
    while (text.size() < 16u * 1024 * 1024)
        text += line + "\r\n";
    Queue("bob@client.test", {"a@remote.test"}, text, {"127.0.7.6"});
    auto worker = std::make_unique<CMailProcessor>(&CMailProcessor::ProcOutputSMTPMail, "Output SMTP Mail", 60000);
    ASSERT_TRUE(WaitFor([&] { return peer.Stalled(); }, std::chrono::seconds(60)));
    // The session's send waits once its queue toward the peer no longer
    // moves.
    sockaddr_in peerEnd{};
    peerEnd.sin_family = AF_INET;
    peerEnd.sin_addr.s_addr = inet_addr("127.0.7.6");
    peerEnd.sin_port = htons(static_cast<uint16_t>(FakeSmtpPeer::Port()));
    ASSERT_TRUE(WaitFor(
        [&] {
            const long before = LoopbackClient::TcpQueues(nullptr, &peerEnd).send;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return before > 0 && LoopbackClient::TcpQueues(nullptr, &peerEnd).send == before;
        },
        std::chrono::seconds(60)));
    const auto start = std::chrono::steady_clock::now();
    worker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(Contents(m_out.Get()).size(), 1u);
    for (const std::string& error : m_log.Lines("ER"))
        EXPECT_EQ(error.find("Send Error"), std::string::npos) << error;
}

TEST_F(SmtpClientTest, ConnectionToThisServerGoesToTheIncomingQueue)
{
    FakeSmtpPeer peer("127.0.0.1");
    REQUIRE_PEER(peer);
    Queue("bob@client.test", {"alice@elsewhere.test", "carol@elsewhere.test"}, "Subject: hello\r\n\r\nx\r\n",
          {"127.0.0.1"});
    EXPECT_EQ(RunFirst(), CDeliveryAttempt::LoopedBack);
    EXPECT_TRUE(Contents(m_out.Get()).empty());
    std::vector<Queued> in = Contents(m_in.Get());
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].rcpts, (std::vector<std::string>{"alice@127.0.0.1", "carol@127.0.0.1"}));
    EXPECT_TRUE(SawLine("PeerAddress equal SocketAddress, delivering to Incoming SMTP"));
    EXPECT_EQ(peer.Received(), "");
}

} // namespace

namespace {

// The output worker's turns, with the hand-over replaced by a recording one.
class OutputWorkerTest : public SmtpClientTest {
protected:
    static std::vector<std::string>* s_handed;
    static CMailBox* s_out;
    // Every attempt "connects and fails": the message is stored again as a
    // new element and the old one leaves, as a failed session does.
    static CDeliveryAttempt FailedSession(CMessage* m)
    {
        s_handed->push_back(m->GetRcptDomain(0));
        CDeliveryAttempt attempt;
        attempt.start = CDeliveryAttempt::Running;
        attempt.storedAgain = s_out->PutMessage(m);
        s_out->RemoveCurrentMessage();
        return attempt;
    }
    // What the peers of each domain do: other.test refuses the recipient
    // (a report for the sender, bob@client.test, joins the queue with the
    // message's id, as reports used to take it), client.test does not
    // answer, the rest take the message.
    static CDeliveryAttempt RefusedSilentOrTaken(CMessage* m)
    {
        const std::string domain = m->GetRcptDomain(0);
        s_handed->push_back(domain);
        CDeliveryAttempt attempt;
        attempt.start = CDeliveryAttempt::Running;
        if (domain == "other.test") {
            CMessage report;
            report.CreateStream(true);
            report.Write("Subject: Undeliverable mail\r\n\r\nx\r\n");
            report.EndWrite();
            report.m_strMessageId = m->GetMessageId();
            report.m_rcpts.Add(new CRcpt("bob@client.test"));
            s_out->PutMessage(&report);
        } else if (domain == "client.test") {
            attempt.start = CDeliveryAttempt::NoSession;
            attempt.resolved = true;
            return attempt;
        }
        s_out->RemoveCurrentMessage();
        return attempt;
    }
};
std::vector<std::string>* OutputWorkerTest::s_handed;

// A message to poison.test fails every attempt; the others are delivered
// (their sender and first recipient noted).
std::vector<std::string> g_delivered;
CDeliveryAttempt PoisonOrDeliver(CMessage* m)
{
    CDeliveryAttempt attempt;
    if (m->GetRcptDomain(0) == "poison.test") {
        attempt.start = CDeliveryAttempt::Failed;
        return attempt;
    }
    g_delivered.push_back(m->m_sender.m_strAddress + " > " + m->m_rcpts[0]->m_strAddress);
    GetSmtpOutBox()->RemoveCurrentMessage();
    return attempt;
}
CMailBox* OutputWorkerTest::s_out;

TEST_F(OutputWorkerTest, APeriodOfZeroStillSleepsAMinuteAndNothingOverflows)
{
    tw::SetTimeScale(0.001);
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(0));
    auto start = std::chrono::steady_clock::now();
    worker.Turn(); // empty queue
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(tw::ScaledMs(kMinOutputSleepMs)));
    EXPECT_TRUE(SawLine("ProcOutputSMTPMail: I want to sleep 1 min"));
    EXPECT_TRUE(SawLine("ProcOutputSMTPMail: I am waking up"));
    EXPECT_EQ(RetryPeriodMs(65535), 3932100000ull);
    EXPECT_EQ(RetryPeriodMs(0xFFFFFFFFu), 0xFFFFFFFFull * 60000ull);
    COutputSmtpMail fifteen(stop, RetryPeriodMs(15));
    stop = true; // a stopped worker's sleep ends at once
    fifteen.RetrySleep();
    EXPECT_TRUE(SawLine("ProcOutputSMTPMail: I want to sleep 15 min"));
}

TEST_F(OutputWorkerTest, MessagesThatKeepFailingAreTriedOncePerPassInQueueOrder)
{
    tw::SetTimeScale(0.0001);
    std::vector<std::string> handed;
    s_handed = &handed;
    s_out = m_out.Get();
    Queue("bob@client.test", {"a@one.test"}, "x\r\n", {});
    Queue("bob@client.test", {"a@two.test"}, "x\r\n", {});
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(1));
    worker.m_pfnRunSmtpSender = &FailedSession;
    m_out->Rewind();
    for (int i = 0; i < 10; ++i)
        worker.Turn();
    // one.test and two.test, then the two elements that came back are passed
    // over and the pass ends; after the sleep the same two in order again.
    EXPECT_EQ(handed, (std::vector<std::string>{"one.test", "two.test", "one.test", "two.test"}));
    EXPECT_EQ(CountLines("I want to sleep 1 min"), 2);
}

// One message of bob@client.test to other.test and client.test: other.test
// refuses (a report for bob joins the queue) and client.test does not
// answer. Whatever ids they share, a message queued behind them goes at the
// next pass; client.test costs one attempt per pass, and the report for it
// waits with a status line.
TEST_F(OutputWorkerTest, AReportForASilentDomainHoldsNothingBehindIt)
{
    tw::SetTimeScale(0.0001);
    std::vector<std::string> handed;
    s_handed = &handed;
    s_out = m_out.Get();
    Queue("bob@client.test", {"x@other.test"}, "x\r\n", {});
    Queue("bob@client.test", {"friend@client.test"}, "x\r\n", {});
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(1));
    worker.m_pfnRunSmtpSender = &RefusedSilentOrTaken;
    m_out->Rewind();
    while (CountLines("I want to sleep") == 0)
        worker.Turn();
    Queue("carol@client.test", {"y@good.test"}, "x\r\n", {}, {}, 0, "<good@client.test>");
    while (CountLines("I want to sleep") < 3)
        worker.Turn();
    EXPECT_EQ(handed, (std::vector<std::string>{"other.test", "client.test", "client.test", "good.test",
                                                "client.test"}));
    EXPECT_EQ(CountLines("ProcOutputSMTPMail: no server for 'client.test' answered in this pass: id='<id1@client.test>'"
                         " waits for the next pass"),
              3);
    std::vector<Queued> left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"friend@client.test"});
    EXPECT_EQ(left[1].rcpts, std::vector<std::string>{"bob@client.test"});
}

// A message for a domain that reached no server in this pass waits for the
// next one without an attempt; one queued more than three days ago goes back
// to its sender there and then, as after an attempt that reached no server.
TEST_F(OutputWorkerTest, AWaitingMessageIsReturnedAfterThreeDays)
{
    std::vector<std::string> handed;
    s_handed = &handed;
    s_out = m_out.Get();
    Queue("bob@client.test", {"friend@client.test"}, "x\r\n", {});
    Queue("carol@far.test", {"x@client.test"}, "Subject: old\r\n\r\nx\r\n", {}, {}, DELIVERY_TIMEOUT + 60,
          "<old@far.test>");
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(1));
    worker.m_pfnRunSmtpSender = &RefusedSilentOrTaken;
    m_out->Rewind();
    worker.Turn();
    worker.Turn();
    EXPECT_EQ(handed, std::vector<std::string>{"client.test"});
    std::vector<Queued> left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"friend@client.test"});
    EXPECT_EQ(left[1].rcpts, std::vector<std::string>{"carol@far.test"});
    EXPECT_NE(left[1].text.find("has been undelivered: 'Delivering Timeout'.x@client.test"), std::string::npos)
        << left[1].text;
}

TEST_F(OutputWorkerTest, DeleteAllEmptiesTheQueue)
{
    Queue("bob@client.test", {"a@one.test"}, "x\r\n", {});
    Queue("bob@client.test", {"a@two.test"}, "x\r\n", {});
    m_app->m_bDeleteAllOutput = true;
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(1));
    worker.Turn();
    EXPECT_TRUE(Contents(m_out.Get()).empty());
    EXPECT_FALSE(m_app->m_bDeleteAllOutput);
    EXPECT_TRUE(SawLine("ProcOutputSMTPMail: All messages deleted"));
}

// A message whose every attempt fails holds up none of the 100 behind it: it
// rests with a growing pause, and after a day of failures it is returned to
// its sender; one without a sender is kept aside, named once in the log.
TEST_F(OutputWorkerTest, APoisonMessageIsPassedOverAndAtLastReturnedOrKeptAside)
{
    tw::SetTimeScale(0.0001);
    Queue("bob@client.test", {"a@poison.test"}, "x\r\n", {}, {}, 0, "<poison@client.test>");
    Queue("", {"b@poison.test"}, "x\r\n", {}, {}, 0, "<nobody@client.test>");
    for (int i = 0; i < 100; ++i)
        Queue("bob@client.test", {"a@good.test"}, "x\r\n", {}, {}, 0, "<good" + std::to_string(i) + "@client.test>");
    std::atomic<bool> stop{false};
    COutputSmtpMail worker(stop, RetryPeriodMs(1));
    worker.m_pfnRunSmtpSender = &PoisonOrDeliver;
    m_out->Rewind();
    g_delivered.clear();
    for (int turn = 0; turn < 103; ++turn)
        worker.Turn();
    EXPECT_EQ(g_delivered.size(), 100u);
    std::vector<Queued> left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"a@poison.test"});

    // A day of failures, quicker.
    tw::SetTimeScale(0.000002);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto keptAside = [&] {
        int n = 0;
        for (const std::string& line : m_log.Lines("ER"))
            n += line.find("kept aside") != std::string::npos;
        return n;
    };
    const std::string report = " > bob@client.test";
    auto reportSent = [&] { return std::count(g_delivered.begin(), g_delivered.end(), report); };
    while ((keptAside() == 0 || reportSent() == 0) && std::chrono::steady_clock::now() < deadline)
        worker.Turn();
    for (int turn = 0; turn < 10; ++turn)
        worker.Turn();
    EXPECT_EQ(reportSent(), 1);
    left = Contents(m_out.Get());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rcpts, std::vector<std::string>{"b@poison.test"});
    EXPECT_EQ(keptAside(), 1);
}

} // namespace
