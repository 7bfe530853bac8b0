#include "server/transport/MailProcessor.h"
#include "server/transport/UndeliveredMessage.h"

#include "platform/MemFile.h"
#include "platform/TimeScale.h"
#include "postoffice/FaultInjection.h"
#include "postoffice/Records.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/transport/LocalDomains.h"
#include "server/transport/Reports.h"
#include "server/transport/SavedTextFiles.h"
#include "tests/postoffice/StoreFixture.h"

#include <regex>
#include "tests/server/core/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kHost = "mx.tarnwick.test";
constexpr const char* kAddress = "192.0.2.10";

class MailProcessorTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        RegisterServerStrings();
        SetMessagePostOffice(m_po);
        ASSERT_EQ(m_po->GetServerConfig(m_config), PO_OK);
        m_in.Reset(Queue(PO_SYSMAILBOX_SMTPIN, "MailBox: SmtpIn"));
        m_out.Reset(Queue(PO_SYSMAILBOX_SMTPOUT, "MailBox: SmtpOut"));
        m_mapi.Reset(Queue(PO_SYSMAILBOX_MAPITOSMTP, "MailBox: MapiToSmtp"));
        m_context = std::make_unique<CServerContext>();
        m_context->m_pSmtpInBox = m_in.Get();
        m_context->m_pSmtpOutBox = m_out.Get();
        m_context->m_pMapiToSmtpBox = m_mapi.Get();
        m_config->AddRef();
        m_context->SetServerConfig(CServerConfigRef::Adopt(m_config));
        m_context->m_strMyHostName = kHost;
        m_context->m_strMyInternetAddress = kAddress;
        for (const char* user : {"bob", "carol", "dave", "postbox"})
            ASSERT_EQ(m_po->CreateUser(user, "pw", user, "", 0), PO_OK);
    }
    void TearDown() override
    {
        tw::SetTimeScale(1);
        m_context.reset();
        m_in.Reset();
        m_out.Reset();
        m_mapi.Reset();
        if (m_config)
            m_config->Release();
        SetMessagePostOffice(nullptr);
        StoreTest::TearDown();
    }

    CMailBox* Queue(int kind, const char* name)
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(kind, storage, mailbox), PO_OK);
        auto* folder = new CMailBox(storage, mailbox, name);
        mailbox->Release();
        return folder;
    }

    // A message as the SMTP server queues it.
    void Queue(CMailBox* queue, const std::string& from, std::vector<std::string> to,
               const std::string& text = "Subject: hello\r\n\r\nbody\r\n")
    {
        CMessage m;
        m.CreateStream(true);
        m.Write(text);
        m.EndWrite();
        m.m_sender = CRcpt(from);
        for (const std::string& r : to)
            m.m_rcpts.Add(new CRcpt(r));
        m.m_strMessageId = "MSG1#1@" + std::string(kHost);
        m.m_strOriginHost = "localhost";
        m.m_strOriginAddress = "127.0.0.1";
        m.m_strOriginProtocol = "ESMTP";
        queue->PutMessage(&m);
    }

    // Every message of a folder, loaded.
    static std::vector<std::unique_ptr<CMessage>> All(CMailBox* folder)
    {
        std::vector<std::unique_ptr<CMessage>> all;
        folder->Rewind();
        while (CMessage* m = folder->GetNextMessage())
            all.emplace_back(m);
        return all;
    }
    static std::vector<std::unique_ptr<CMessage>> Mailbox(const char* name)
    {
        CMailBoxPtr folder(CMailBox::Open(name));
        EXPECT_TRUE(folder) << name;
        return folder ? All(folder.Get()) : std::vector<std::unique_ptr<CMessage>>();
    }
    static std::vector<std::string> Addresses(const CMessage& m)
    {
        std::vector<std::string> out;
        for (const CRcpt* r : m.m_rcpts)
            out.push_back(r->m_strAddress);
        return out;
    }
    static std::string Text(CMessage& m)
    {
        CMemFile file;
        m.CopyBodyTo(&file, 0xFFFFFFFFu);
        return file.Data();
    }
    void SetNoMailbox(uint16_t mode, const std::string& mailbox = "", const std::string& folder = "")
    {
        PO_NOMAILBOX_INFO info{};
        info.nMode = mode;
        std::strncpy(info.szMailbox, mailbox.c_str(), sizeof info.szMailbox - 1);
        std::strncpy(info.szFolder, folder.c_str(), sizeof info.szFolder - 1);
        ASSERT_EQ(m_config->SetProperty(POPROP_NOMAILBOX, &info, sizeof info), PO_OK);
    }
    void SetLocalDomains(std::vector<std::string> names)
    {
        std::vector<char> record(LOCALDOMAINS_NAMES_OFFSET + 256 * names.size());
        uint16_t n = static_cast<uint16_t>(names.size());
        std::memcpy(&record[LOCALDOMAINS_COUNT_OFFSET], &n, 2);
        for (size_t i = 0; i < names.size(); ++i)
            std::memcpy(&record[LOCALDOMAINS_NAMES_OFFSET + 256 * i], names[i].c_str(), names[i].size());
        ASSERT_EQ(m_config->SetProperty(POPROP_LOCALDOMAINS, record.data(), record.size()), PO_OK);
    }

    CIServerConfig* m_config = nullptr;
    CMailBoxPtr m_in, m_out, m_mapi;
    std::unique_ptr<CServerContext> m_context;
    CMailProcessor* m_worker = nullptr;
};

// A processor record whose thread ends at once: the tests call the pass
// themselves.
unsigned Idle(CMailProcessor*)
{
    return 0;
}

TEST_F(MailProcessorTest, LocalAndRemoteRecipientsAreSplitStampedAndDelivered)
{
    Queue(m_in.Get(), "alice@far.example",
          {"bob@MX.TARNWICK.TEST", "carol", "dave@192.0.2.10", "eve@remote.example"});
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);

    const std::vector<std::string> local = {"bob@MX.TARNWICK.TEST", "carol", "dave@192.0.2.10"};
    for (const char* user : {"bob", "carol", "dave"}) {
        auto box = Mailbox(user);
        ASSERT_EQ(box.size(), 1u) << user;
        EXPECT_EQ(Addresses(*box[0]), local);
        const std::string& prefix = box[0]->m_strHeaderPrefix;
        const std::string head = "Return-Path: <alice@far.example>\r\n"
                                 "Received: from localhost ([127.0.0.1])\r\n"
                                 "   by mx.tarnwick.test ([192.0.2.10]) (Quorvane Tarnwick Server)\r\n"
                                 "   with ESMTP id MSG1#1@mx.tarnwick.test; ";
        EXPECT_EQ(prefix.substr(0, head.size()), head);
        EXPECT_EQ(prefix.find("Message-Id:"), std::string::npos);
        EXPECT_EQ(Text(*box[0]), "Subject: hello\r\n\r\nbody\r\n");
    }
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Addresses(*out[0]), std::vector<std::string>{"eve@remote.example"});
    // Relayed: Received, then the Message-Id and Date the header lacked.
    const std::string& prefix = out[0]->m_strHeaderPrefix;
    EXPECT_EQ(prefix.rfind("Received: from localhost ([127.0.0.1])\r\n", 0), 0u);
    size_t id = prefix.find("\r\nMessage-Id: MSG1#1@mx.tarnwick.test\r\nDate: ");
    ASSERT_NE(id, std::string::npos);
    EXPECT_EQ(prefix.find("Return-Path"), std::string::npos);
}

TEST_F(MailProcessorTest, RemoteRecipientsGoOutOncePerDomain)
{
    Queue(m_in.Get(), "bob", {"a@one.example", "b@two.example", "c@ONE.example", "d@three.example", "e@two.example"});
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(Addresses(*out[0]), (std::vector<std::string>{"a@one.example", "c@ONE.example"}));
    EXPECT_EQ(Addresses(*out[1]), (std::vector<std::string>{"b@two.example", "e@two.example"}));
    EXPECT_EQ(Addresses(*out[2]), (std::vector<std::string>{"d@three.example"}));
    // All share the one text.
    EXPECT_EQ(out[0]->GetBodyName(), out[2]->GetBodyName());
}

TEST_F(MailProcessorTest, ListedDomainsAreLocal)
{
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    Queue(m_in.Get(), "x@far.example", {"bob@extra.example"});
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 0u);
    EXPECT_EQ(All(m_out.Get()).size(), 1u);

    SetLocalDomains({"other.example", "EXTRA.example"});
    Queue(m_in.Get(), "x@far.example", {"bob@extra.example"});
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    EXPECT_EQ(All(m_out.Get()).size(), 1u);
}

TEST_F(MailProcessorTest, AMessageWithoutRecipientsLeavesTheQueue)
{
    Queue(m_in.Get(), "x@far.example", {});
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(m_out->GetMessageCount(), 0);
    EXPECT_FALSE(worker.WorkOneMessage(m_in.Get(), false));
}

// A failure part-way leaves nothing behind: the retry delivers each copy
// once.
TEST_F(MailProcessorTest, AFailedPassDeliversNothingAndTheRetryDeliversOnce)
{
    // A rest of 100 ms: a loaded machine must not end it before the test
    // has looked (10 ms did, now and then).
    tw::SetTimeScale(0.1);
    Queue(m_in.Get(), "x@far.example", {"bob", "carol", "eve@remote.example"});
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    // Without an outgoing queue the pass fails after the local copies.
    m_context->m_pSmtpOutBox = nullptr;
    EXPECT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    m_context->m_pSmtpOutBox = m_out.Get();
    EXPECT_EQ(Mailbox("bob").size(), 0u);
    EXPECT_EQ(Mailbox("carol").size(), 0u);
    EXPECT_EQ(m_in->GetMessageCount(), 1);
    // It rests before it is tried again.
    EXPECT_FALSE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_GT(worker.IdleWaitMs(), 0);

    std::this_thread::sleep_for(CFailedMessages::FirstPause());
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    EXPECT_EQ(Mailbox("carol").size(), 1u);
    EXPECT_EQ(m_out->GetMessageCount(), 1);
    EXPECT_EQ(m_in->GetMessageCount(), 0);
}

TEST_F(MailProcessorTest, NoMailboxForwardsToTheConfiguredMailbox)
{
    SetNoMailbox(PO_NOMAILBOX_FORWARD, "postbox");
    Queue(m_in.Get(), "x@far.example", {"nobody", "bob"},
          "Subject: s\r\nReturn-Receipt-To: <x@far.example>\r\n\r\nbody\r\n");
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("postbox").size(), 1u);
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    // One receipt per message, for the first copy, to the remote return
    // address.
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 1u);
    std::string first = Text(*out[0]);
    EXPECT_NE(first.find("\r\n------ Message undelivered, because there is no mailbox for nobody\r\n"),
              std::string::npos)
        << first;
    // A message of its own, with an id of its own.
    EXPECT_EQ(out[0]->GetMessageId().rfind("MSG", 0), 0u) << out[0]->GetMessageId();
    EXPECT_NE(out[0]->GetMessageId(), "MSG1#1@mx.tarnwick.test");
    EXPECT_NE(first.find("\r\nMessage-Id: " + out[0]->GetMessageId() + "\r\n"), std::string::npos) << first;
    EXPECT_EQ(Addresses(*out[0]), std::vector<std::string>{"x@far.example"});
    EXPECT_EQ(out[0]->m_sender.m_strAddress, "");
    EXPECT_NE(first.find("\r\nFrom: postmaster@mx.tarnwick.test (postmaster@mx.tarnwick.test)\r\n"),
              std::string::npos);
}

// However a user is named (alias, case, again), one copy reaches the
// mailbox and the sender's chosen address gets one receipt.
TEST_F(MailProcessorTest, EachMailboxGetsOneCopyAndTheMessageOneReceipt)
{
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    ASSERT_EQ(bob->AddAlias("robert"), PO_OK);
    bob->Release();
    std::vector<std::string> to{"bob", "BOB", "robert", "Robert", "carol"};
    for (int i = 0; i < 500; ++i)
        to.push_back("bob");
    Queue(m_in.Get(), "x@far.example", to, "Subject: s\r\nReturn-Receipt-To: <x@far.example>\r\n\r\nbody\r\n");
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    EXPECT_EQ(Mailbox("carol").size(), 1u);
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Addresses(*out[0]), std::vector<std::string>{"x@far.example"});
}

// A forward that cannot be done (no target, a target that is gone) returns
// the mail to its sender instead of dropping it after its 250; a new post
// office starts with that report policy.
TEST_F(MailProcessorTest, AForwardWithNowhereToGoReturnsTheMessageToItsSender)
{
    PO_NOMAILBOX_INFO fresh{};
    unsigned long size = sizeof fresh;
    ASSERT_EQ(m_config->GetProperty(POPROP_NOMAILBOX, &fresh, &size), PO_OK);
    EXPECT_EQ(fresh.nMode, PO_NOMAILBOX_REPORT);

    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    for (const char* target : {"", "ghost"}) {
        SCOPED_TRACE(target);
        SetNoMailbox(PO_NOMAILBOX_FORWARD, target);
        Queue(m_in.Get(), "carol", {"nobody"}, "Subject: lost\r\n\r\nbody\r\n");
        ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        auto box = Mailbox("carol");
        ASSERT_EQ(box.size(), 1u);
        EXPECT_NE(Text(*box[0]).find("'There is NO mailbox here'.nobody\r\n"), std::string::npos);
        box[0].reset();
        CMailBoxPtr(CMailBox::Open("carol"))->DeleteAllMessages();
    }
}

// Many names without a mailbox in one message cost its sender one report
// naming them all, and a forward target one copy: a message of a thousand
// made-up names must not turn into a thousand messages.
TEST_F(MailProcessorTest, NamesWithoutMailboxMakeOneReportAndOneForwardedCopy)
{
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    SetNoMailbox(PO_NOMAILBOX_REPORT);
    Queue(m_in.Get(), "carol", {"nobody", "bob", "noone", "ghost"}, "Subject: lost\r\n\r\nbody\r\n");
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    auto box = Mailbox("carol");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_NE(Text(*box[0]).find("'There is NO mailbox here'.nobody, noone, ghost\r\n"), std::string::npos);
    box.clear();
    CMailBoxPtr(CMailBox::Open("carol"))->DeleteAllMessages();
    CMailBoxPtr(CMailBox::Open("bob"))->DeleteAllMessages();

    SetNoMailbox(PO_NOMAILBOX_FORWARD, "bob");
    Queue(m_in.Get(), "carol", {"nobody", "noone", "bob"}, "Subject: lost\r\n\r\nbody\r\n");
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    EXPECT_EQ(Mailbox("carol").size(), 0u);
}

TEST_F(MailProcessorTest, NoMailboxSavesTheTextIntoAFileNamedAfterTheBody)
{
    SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", m_dir);
    Queue(m_in.Get(), "x@far.example", {"nobody", "noone"}, "Subject: s\r\n\r\nsaved text\r\n");
    std::string body = All(m_in.Get())[0]->GetBodyName();
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    // Two names without a mailbox: the message is in the file once.
    EXPECT_EQ(FileBytes(m_dir + "/" + body + ".txt"), "Subject: s\r\n\r\nsaved text\r\n");
}

// A text that cannot be saved (no folder, one that does not open) is not
// dropped after its 250: the sender gets the report, and the log says why.
TEST_F(MailProcessorTest, ATextThatCannotBeSavedGoesBackToItsSender)
{
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    for (const std::string& folder : {m_dir + "/missing", std::string()}) {
        SCOPED_TRACE(folder);
        LogCapture log;
        SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", folder);
        Queue(m_in.Get(), "carol", {"nobody", "noone"}, "Subject: lost\r\n\r\nbody\r\n");
        ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        auto box = Mailbox("carol");
        ASSERT_EQ(box.size(), 1u);
        EXPECT_NE(Text(*box[0]).find("'There is NO mailbox here'.nobody, noone\r\n"), std::string::npos);
        box.clear();
        CMailBoxPtr(CMailBox::Open("carol"))->DeleteAllMessages();
        int lines = 0;
        for (const std::string& line : log.Lines("IN"))
            lines += line.rfind("(Input SMTP Mail): Undelivered message for 'nobody' cannot be saved as '", 0) == 0;
        EXPECT_EQ(lines, 1);
    }
}

// A pass that fails after the text was appended (whichever write of the
// store fails) leaves the file as it was: the retry appends it once.
TEST_F(MailProcessorTest, ATextIsSavedOnceWhenItsPassFailsAndIsWorkedAgain)
{
    tw::SetTimeScale(0.0001);
    SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", m_dir);
    const std::string text = "Subject: s\r\n\r\nsaved text\r\n";
    for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("store write " + std::to_string(nth) + " fails");
        Queue(m_in.Get(), "x@far.example", {"nobody"}, text);
        const std::string path = m_dir + "/" + All(m_in.Get())[0]->GetBodyName() + ".txt";
        CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
        FailStoreWritesForTests(nth, false);
        try {
            worker.WorkOneMessage(m_in.Get(), false);
        } catch (const CFileException&) { // the queue could not be walked: the worker waits and goes on
        }
        FailStoreWritesForTests(0, false);
        if (m_in->GetMessageCount() == 1) {
            EXPECT_FALSE(std::filesystem::exists(path)); // a new file goes with its pass
            std::this_thread::sleep_for(CFailedMessages::FirstPause() * 2);
            ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
        }
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        EXPECT_EQ(FileBytes(path), text);
        EXPECT_FALSE(std::filesystem::exists(CSavedTextFiles::NotePath(path)));
    }
}

// A crash after the text was appended, before the pass committed: the pass
// worked again cuts the file back before it appends. A crash after the
// commit, before the note went: that text stays when the next one comes.
TEST_F(MailProcessorTest, ACrashAroundTheCommitOfASavedTextLosesAndDoublesNothing)
{
    SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", m_dir);
    const std::string text = "Subject: s\r\n\r\nsaved text\r\n";
    Queue(m_in.Get(), "x@far.example", {"nobody"}, text);
    std::string path;
    {
        // The same text queued three times, as copies looped back to this
        // server are: each appends to the same file.
        auto queued = All(m_in.Get());
        path = m_dir + "/" + queued[0]->GetBodyName() + ".txt";
        m_in->PutMessage(queued[0].get());
        m_in->PutMessage(queued[0].get());
    }
    // A process that works the first queued element and ends at the worst
    // moment, as in a crash.
    auto crash = [&](bool afterCommit) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            m_in->Rewind();
            CMessagePtr message(m_in->GetNextMessage());
            CSavedTextFiles saved(m_in.Get(), m_in->GetCurrentElement());
            saved.Append(path, *message.Get());
            if (afterCommit)
                m_in->TakeOutMessage(m_in->GetCurrentElement(), m_in->GetCurrentBody());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(std::filesystem::exists(CSavedTextFiles::NotePath(path)));
    };
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    crash(false);
    EXPECT_EQ(FileBytes(path), text);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 2);
    EXPECT_EQ(FileBytes(path), text);

    crash(true);
    EXPECT_EQ(m_in->GetMessageCount(), 1);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(FileBytes(path), text + text + text);
    EXPECT_FALSE(std::filesystem::exists(CSavedTextFiles::NotePath(path)));
}

TEST_F(MailProcessorTest, NoMailboxReportReturnsTheMessageToItsSender)
{
    SetNoMailbox(PO_NOMAILBOX_REPORT);
    Queue(m_in.Get(), "carol", {"nobody", "bob"}, "Subject: lost\r\nTo: nobody, bob\r\n\r\nbody\r\n");
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(Mailbox("bob").size(), 1u);
    auto box = Mailbox("carol");
    ASSERT_EQ(box.size(), 1u);
    CMessage& report = *box[0];
    // The null reverse-path: nothing ever answers a report. Its From: line
    // still names the postmaster.
    EXPECT_EQ(report.m_sender.m_strAddress, "");
    // A message of its own, with an id of its own: the one it returns keeps
    // its id.
    EXPECT_EQ(report.GetMessageId().rfind("MSG", 0), 0u) << report.GetMessageId();
    EXPECT_NE(report.GetMessageId(), "MSG1#1@mx.tarnwick.test");
    // No trace lines but the null reverse-path it goes out with.
    EXPECT_EQ(report.m_strHeaderPrefix, "Return-Path: <>\r\n");
    std::string text = Text(report);
    size_t start = text.find("\r\nFrom: ");
    ASSERT_NE(start, std::string::npos) << text;
    const std::string expected = "From: postmaster@mx.tarnwick.test (postmaster@mx.tarnwick.test)\r\n"
                                 "Subject: Undeliverable mail\r\n"
                                 "To: carol (carol)\r\n"
                                 "Auto-Submitted: auto-generated\r\n"
                                 "\r\n"
                                 "------ Message for 'carol' has been undelivered: 'There is NO mailbox here'.nobody\r\n"
                                 "      ------ Original message follows ------\r\n"
                                 "Subject: lost\r\n"
                                 "To: nobody, bob\r\n"
                                 "Date: ";
    EXPECT_EQ(text.substr(start + 2, expected.size()), expected);
    // The returned fields end with those the local copy was given.
    const std::string tail = "\r\nMessage-Id: MSG1#1@mx.tarnwick.test\r\n\r\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.rfind("Date: ", 0), 0u);
    EXPECT_NE(text.find("\r\nMessage-Id: MSG1#1@mx.tarnwick.test\r\n"), std::string::npos);
}

TEST_F(MailProcessorTest, AReportKeepsItsLinesUnderTheLimit)
{
    // A part for 200 remote recipients that cannot be delivered makes a
    // first line of about 8,000 characters, and the returned header holds a
    // field of 3,000: each is folded.
    CMessage original;
    original.CreateStream(true);
    std::string references = "References:";
    for (int i = 0; i < 110; ++i)
        references += " <reference-" + std::to_string(1000 + i) + "@far.example>";
    ASSERT_GT(references.size(), 3000u);
    original.Write("Subject: lost\r\n" + references + "\r\n\r\nbody\r\n");
    original.EndWrite();
    original.ParseHeader();
    original.m_sender = CRcpt("carol");
    std::string list;
    for (int i = 0; i < 200; ++i) {
        original.m_rcpts.Add(new CRcpt("someone-with-a-long-name-" + std::to_string(i) + "@far.example"));
        list += (i ? ", " : "") + original.m_rcpts.GetAt(i)->m_strAddress;
    }
    std::unique_ptr<CMessage> report(MakeUndeliveredMessage(&original, "Host unknown"));
    ASSERT_TRUE(report);
    const std::string text = Text(*report);
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        EXPECT_LE(end - at, 998u) << text.substr(at, 80);
    // Unfolded (a break before one blank goes), both come back whole.
    const std::string unfolded = std::regex_replace(text, std::regex("\r\n( [^ ])"), "$1");
    EXPECT_NE(unfolded.find("has been undelivered: 'Host unknown'." + list + "\r\n"), std::string::npos);
    EXPECT_NE(unfolded.find(references + "\r\n"), std::string::npos) << unfolded;
}

// Only the null sender and real reports go unanswered: a sender named
// postmaster or mailer-daemon is told about mail that was not delivered and
// gets its receipts. A report that cannot be delivered either ends the
// chain.
TEST_F(MailProcessorTest, OnlyTheNullSenderAndRealReportsGoUnanswered)
{
    SetNoMailbox(PO_NOMAILBOX_REPORT);
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    const std::string plain = "Subject: s\r\n\r\nb\r\n";
    const std::string receipt = "Subject: s\r\nReturn-Receipt-To: x@far.example\r\n\r\nb\r\n";
    const struct {
        const char* sender;
        const char* rcpt;
        std::string text;
        int answers; // reports and receipts that go out
    } cases[] = {
        {"", "nobody", plain, 0},
        {"", "bob", receipt, 0},
        {"ghost", "nobody", plain, 0}, // the report to ghost has nowhere to go either
        {"x@far.example", "nobody", "Subject: s\r\nAuto-Submitted: auto-replied\r\n\r\nb\r\n", 0},
        {"x@far.example", "nobody", "Content-Type: multipart/report; report-type=delivery-status\r\n\r\nb\r\n", 0},
        {"x@far.example", "nobody", "Subject: s\r\nAuto-Submitted: no\r\n\r\nb\r\n", 1},
        {"x@far.example", "nobody", plain, 1},
        {"postmaster@far.example", "nobody", plain, 1},
        {"MAILER-DAEMON@far.example", "nobody", plain, 1},
        {"postmaster@far.example", "bob", receipt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " to " + c.rcpt + ": " + c.text);
        Queue(m_in.Get(), c.sender, {c.rcpt}, c.text);
        ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        EXPECT_EQ(m_out->GetMessageCount(), c.answers);
        m_out->DeleteAllMessages();
    }
}

// The post office's own administrator is often "postmaster": he is told
// about his mail that could not be delivered. The report says in its header
// that it is one, so that it is never answered, here or at another server
// that reads it from its text.
TEST_F(MailProcessorTest, ALocalPostmasterGetsItsReportAndReportsAreKnownByTheirHeader)
{
    ASSERT_EQ(m_po->CreateUser("postmaster", "pw", "Administrator", "", 0), PO_OK);
    SetNoMailbox(PO_NOMAILBOX_REPORT);
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    Queue(m_in.Get(), "postmaster", {"nobody"}, "Subject: lost\r\n\r\nbody\r\n");
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    auto box = Mailbox("postmaster");
    ASSERT_EQ(box.size(), 1u);
    const std::string report = Text(*box[0]);
    EXPECT_NE(report.find("\r\nTo: postmaster (postmaster)\r\nAuto-Submitted: auto-generated\r\n\r\n"),
              std::string::npos)
        << report;

    // The report comes back as mail from another server's postmaster, for
    // a name without a mailbox: not answered.
    Queue(m_in.Get(), "postmaster@other.example", {"nobody"}, report);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(m_out->GetMessageCount(), 0);
    EXPECT_EQ(Mailbox("postmaster").size(), 1u);
}

TEST_F(MailProcessorTest, LanMessagesGetTheirIdAndALanReceivedLine)
{
    Queue(m_mapi.Get(), "bob", {"carol", "eve@remote.example"});
    CMailProcessor worker(&Idle, "Input MAPI Mail", 7000);
    ASSERT_TRUE(worker.WorkOneMessage(m_mapi.Get(), true));
    auto box = Mailbox("carol");
    ASSERT_EQ(box.size(), 1u);
    const std::string head = "Received: by mx.tarnwick.test ([192.0.2.10]) (Quorvane Tarnwick Server)\r\n"
                             "   from Quorvane Tarnwick Client with TW via LAN id MSG1#1@mx.tarnwick.test;\r\n   ";
    EXPECT_EQ(box[0]->m_strHeaderPrefix.substr(0, head.size()), head);
    EXPECT_NE(box[0]->m_strHeaderPrefix.find("\r\nMessage-Id: MSG1#1@mx.tarnwick.test\r\n"), std::string::npos);
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->m_strHeaderPrefix.substr(0, head.size()), head);
}

// A LAN client's recipient with a line break is no address: its sender is
// told, and it reaches neither a mailbox nor the outgoing queue; the others
// go on.
TEST_F(MailProcessorTest, LanRecipientsWithLineBreaksAreReportedToTheSender)
{
    const std::string bad = "x@remote.example>\r\nRset\r\nMail from: <forged@evil.test";
    Queue(m_mapi.Get(), "bob", {"carol", bad, "eve@remote.example"});
    CMailProcessor worker(&Idle, "Input MAPI Mail", 7000);
    ASSERT_TRUE(worker.WorkOneMessage(m_mapi.Get(), true));
    EXPECT_EQ(m_mapi->GetMessageCount(), 0);
    ASSERT_EQ(Mailbox("carol").size(), 1u);
    auto out = All(m_out.Get());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Addresses(*out[0]), std::vector<std::string>{"eve@remote.example"});
    auto reports = Mailbox("bob");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Addresses(*reports[0]), std::vector<std::string>{"bob"});
    const std::string text = Text(*reports[0]);
    EXPECT_NE(text.find("has been undelivered: 'The address holds a line break or a NUL byte'.x@remote.example>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Subject: hello"), std::string::npos) << text;
}

// A message that has passed more mail servers than any real route has is
// going round a loop (two servers that each name the other as the next hop):
// it goes back to its sender instead of on. Only the header's own Received
// lines count, folded or in capitals; lines of the body do not. The local
// copy has arrived where it was going.
TEST_F(MailProcessorTest, AMessageThatHasPassedTooManyServersGoesBackToItsSender)
{
    auto text = [](int header, int body) {
        std::string t;
        for (int i = 0; i < header; ++i)
            t += std::string(i % 2 ? "RECEIVED" : "Received") + ": from h" + std::to_string(i) +
                 ".example\r\n\tby h" + std::to_string(i + 1) + ".example; Mon, 1 Jan 2024 00:00:00 +0000\r\n";
        t += "Subject: round\r\n\r\n";
        for (int i = 0; i < body; ++i)
            t += "Received: quoted in the body\r\n";
        return t;
    };
    const struct {
        const char* name;
        const char* sender;
        int header, body;
        bool relayed, reported;
    } cases[] = {
        {"at the bound", "carol", 50, 0, true, false},
        {"lines of the body", "carol", 50, 20, true, false},
        {"past the bound", "carol", 51, 0, false, true},
        {"a report past the bound", "", 60, 0, false, false},
    };
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Queue(m_in.Get(), c.sender, {"bob", "x@loop.example"}, text(c.header, c.body));
        ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        EXPECT_EQ(Mailbox("bob").size(), 1u);
        EXPECT_EQ(m_out->GetMessageCount(), c.relayed ? 1 : 0);
        auto box = Mailbox("carol");
        ASSERT_EQ(box.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            const std::string report = Text(*box[0]);
            EXPECT_NE(report.find("has been undelivered: 'Mail loop: more than 50 Received lines'.x@loop.example\r\n"),
                      std::string::npos)
                << report;
            EXPECT_EQ(box[0]->m_strHeaderPrefix, "Return-Path: <>\r\n");
        }
        const std::string line = "(Input SMTP Mail): Message 'MSG1#1@mx.tarnwick.test' has " +
                                 std::to_string(c.header) + " Received lines, a mail loop: not sent on";
        const auto lines = log.Lines("IN");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.relayed ? 0 : 1);
        box.clear();
        m_out->DeleteAllMessages();
        for (const char* user : {"bob", "carol"})
            CMailBoxPtr(CMailBox::Open(user))->DeleteAllMessages();
    }
}

TEST(ReturnAddress, IsCleanedIntoAnAddress)
{
    struct Case {
        const char* value;
        const char* address; // nullptr: not usable
    } cases[] = {
        {"<john@example.com>", "john@example.com"},
        {"john@example.com (John Smith)", "john@example.com"},
        {"John Smith <john@example.com>", nullptr},
        {"a@b.my_domain.com", "a@b.my"},
        {"first-last@example.com", nullptr},
        {"a@b", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        bool usable = CheckReturnAddress(c.value, out);
        EXPECT_EQ(usable, c.address != nullptr) << c.value;
        EXPECT_EQ(out, c.address ? c.address : "unchanged") << c.value;
    }
}

TEST_F(MailProcessorTest, TheInputWorkerWakesForEachQueuedMessageAndStopsAtOnce)
{
    auto worker = std::make_unique<CMailProcessor>(&CMailProcessor::ProcInputSMTPMail, "Input SMTP Mail", 0);
    for (int n = 1; n <= 3; ++n) {
        Queue(m_in.Get(), "x@far.example", {"bob"});
        WakeInputSmtpMail();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Mailbox("bob").size() < size_t(n) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(Mailbox("bob").size(), size_t(n));
    }
    worker.reset(); // waiting for its queue: ends at once
    WakeInputSmtpMail(); // harmless without a worker

    Queue(m_mapi.Get(), "x@far.example", {"carol"});
    auto mapi = std::make_unique<CMailProcessor>(&CMailProcessor::ProcInputMapiMail, "Input MAPI Mail", 7000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Mailbox("carol").size() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Mailbox("carol").size(), 1u);
    mapi.reset();
}

// The subjects of a mailbox's messages, in order.
std::vector<std::string> Subjects(std::vector<std::unique_ptr<CMessage>> box)
{
    std::vector<std::string> out;
    for (auto& m : box) {
        CMemFile file;
        m->CopyBodyTo(&file, 0xFFFFFFFFu);
        const std::string text = file.Data();
        out.push_back(text.substr(9, text.find("\r\n") - 9));
    }
    return out;
}

std::string Subject(const std::string& s)
{
    return "Subject: " + s + "\r\n\r\nbody of " + s + "\r\n";
}

// Groups whose size only the count limits, however slow the machine.
constexpr std::chrono::milliseconds kNoBudget = std::chrono::hours(1);

TEST_F(MailProcessorTest, AGroupDeliversEachQueuedMessageOnceInQueueOrder)
{
    Queue(m_in.Get(), "x@far.example", {"bob", "carol"}, Subject("m1"));
    Queue(m_in.Get(), "x@far.example", {"carol", "eve@remote.example"}, Subject("m2"));
    Queue(m_in.Get(), "x@far.example", {"bob"}, Subject("m3"));
    Queue(m_in.Get(), "x@far.example", {}, Subject("m4"));
    Queue(m_in.Get(), "x@far.example", {"dave"}, Subject("m5"));
    std::vector<std::string> bodies;
    for (auto& m : All(m_in.Get()))
        bodies.push_back(m->GetBodyName());
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    // At most four in one pass: the fifth stays queued for the next.
    ASSERT_TRUE(worker.WorkMessages(m_in.Get(), false, 4, kNoBudget));
    EXPECT_EQ(Subjects(All(m_in.Get())), std::vector<std::string>{"m5"});
    EXPECT_EQ(Subjects(Mailbox("bob")), (std::vector<std::string>{"m1", "m3"}));
    EXPECT_EQ(Subjects(Mailbox("carol")), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(Subjects(Mailbox("dave")), std::vector<std::string>{});
    EXPECT_EQ(Subjects(All(m_out.Get())), std::vector<std::string>{"m2"});
    // Each copy is stamped as when it is worked alone.
    EXPECT_EQ(Mailbox("bob")[1]->m_strHeaderPrefix.rfind("Return-Path: <x@far.example>\r\nReceived: from ", 0), 0u);

    ASSERT_TRUE(worker.WorkMessages(m_in.Get(), false, 4, kNoBudget));
    EXPECT_EQ(Subjects(Mailbox("dave")), std::vector<std::string>{"m5"});
    EXPECT_FALSE(worker.WorkMessages(m_in.Get(), false, 4, kNoBudget));
    EXPECT_EQ(Subjects(Mailbox("bob")), (std::vector<std::string>{"m1", "m3"}));

    // Each text is counted exactly by the copies that name it: kept while
    // one is left, gone with the last (m4, without recipients, at once).
    // Emptied one after the other, the folders leave these texts (m1..m5).
    const struct {
        const char* folder;
        std::vector<bool> left;
    } steps[] = {
        {nullptr, {true, true, true, false, true}},
        {"bob", {true, true, false, false, true}},
        {"carol", {false, true, false, false, true}},
        {"dave", {false, true, false, false, false}},
        {"out", {false, false, false, false, false}},
    };
    for (const auto& step : steps) {
        if (step.folder && std::string(step.folder) == "out")
            m_out->DeleteAllMessages();
        else if (step.folder)
            CMailBoxPtr(CMailBox::Open(step.folder))->DeleteAllMessages();
        for (size_t i = 0; i < bodies.size(); ++i)
            EXPECT_EQ(BodyExists(bodies[i]), step.left[i]) << "m" << i + 1 << " after " << (step.folder ? step.folder : "delivery");
    }
}

// One message of a group fails: the ones before it are delivered once, it
// stays first in the queue with those behind it, and no line tells of a
// delivery that was undone.
TEST_F(MailProcessorTest, AFailureInAGroupLosesAndDoublesNothing)
{
    tw::SetTimeScale(0.1); // rests of 100 ms, which outlast the passes on a loaded machine
    LogCapture log;
    Queue(m_in.Get(), "x@far.example", {"bob"}, Subject("m1"));
    Queue(m_in.Get(), "x@far.example", {"carol", "eve@remote.example"}, Subject("m2"));
    Queue(m_in.Get(), "x@far.example", {"dave"}, Subject("m3"));
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    // Without an outgoing queue the second one cannot be worked.
    m_context->m_pSmtpOutBox = nullptr;
    // The failing one is passed over; the ones after it go on.
    EXPECT_TRUE(worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget));
    EXPECT_EQ(Subjects(Mailbox("bob")), std::vector<std::string>{"m1"});
    EXPECT_EQ(Subjects(Mailbox("carol")), std::vector<std::string>{});
    EXPECT_EQ(Subjects(Mailbox("dave")), std::vector<std::string>{"m3"});
    EXPECT_EQ(Subjects(All(m_in.Get())), std::vector<std::string>{"m2"});
    // It fails again on its own, after its pause.
    std::this_thread::sleep_for(CFailedMessages::FirstPause());
    EXPECT_TRUE(worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget));
    EXPECT_EQ(Subjects(All(m_in.Get())), std::vector<std::string>{"m2"});

    m_context->m_pSmtpOutBox = m_out.Get();
    std::this_thread::sleep_for(2 * CFailedMessages::FirstPause());
    ASSERT_TRUE(worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(Subjects(Mailbox("bob")), std::vector<std::string>{"m1"});
    EXPECT_EQ(Subjects(Mailbox("carol")), std::vector<std::string>{"m2"});
    EXPECT_EQ(Subjects(Mailbox("dave")), std::vector<std::string>{"m3"});
    EXPECT_EQ(Subjects(All(m_out.Get())), std::vector<std::string>{"m2"});
    const std::vector<std::string> expected = {
        "DeliveringToInternalUsers(Input SMTP Mail): Message delivered to bob",
        "DeliveringToInternalUsers(Input SMTP Mail): Message delivered to dave",
        "DeliveringToInternalUsers(Input SMTP Mail): Message delivered to carol",
        "Input SMTP Mail: HostName: 'remote.example', Mailbox: eve;",
    };
    EXPECT_EQ(log.Lines("IN"), expected);
}

// A text appended to a file cannot be undone with the group's transaction:
// it is appended once all the same.
TEST_F(MailProcessorTest, AGroupSavesAnUndeliverableTextOnce)
{
    SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", m_dir);
    Queue(m_in.Get(), "x@far.example", {"bob"}, Subject("m1"));
    Queue(m_in.Get(), "x@far.example", {"nobody"}, Subject("m2"));
    Queue(m_in.Get(), "x@far.example", {"carol"}, Subject("m3"));
    std::string body = All(m_in.Get())[1]->GetBodyName();
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    for (int pass = 0; pass < 3 && m_in->GetMessageCount() > 0; ++pass)
        ASSERT_TRUE(worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_EQ(FileBytes(m_dir + "/" + body + ".txt"), Subject("m2"));
    EXPECT_EQ(Subjects(Mailbox("bob")), std::vector<std::string>{"m1"});
    EXPECT_EQ(Subjects(Mailbox("carol")), std::vector<std::string>{"m3"});
}

} // namespace

// A message whose pass always fails (here: remote recipients without an
// outgoing queue) holds up none of the 100 behind it. It rests, is tried
// again with a growing pause, and after a day is returned to its sender; one
// with nobody to return it to is kept aside in the queue, named once.
TEST_F(MailProcessorTest, APoisonMessageIsPassedOverAndAtLastReturnedOrKeptAside)
{
    LogCapture log;
    m_context->m_pSmtpOutBox = nullptr;
    Queue(m_in.Get(), "carol", {"eve@remote.example"}, Subject("poison"));
    Queue(m_in.Get(), "", {"eve@remote.example"}, Subject("nobody to tell"));
    for (int i = 0; i < 100; ++i)
        Queue(m_in.Get(), "x@far.example", {"bob"}, Subject("good"));

    auto worker = std::make_unique<CMailProcessor>(&CMailProcessor::ProcInputSMTPMail, "Input SMTP Mail", 0);
    auto waitFor = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return Mailbox("bob").size() == 100; }));
    EXPECT_EQ(m_in->GetMessageCount(), 2);

    // A day of failures, quicker.
    tw::SetTimeScale(0.00002);
    EXPECT_TRUE(waitFor([&] { return Mailbox("carol").size() == 1; }));
    auto keptAside = [&] {
        int lines = 0;
        for (const std::string& line : log.Lines("ER"))
            lines += line.find("kept aside") != std::string::npos;
        return lines;
    };
    EXPECT_TRUE(waitFor([&] { return keptAside() > 0; }));
    EXPECT_TRUE(waitFor([&] { return m_in->GetMessageCount() == 1; }));
    // Kept aside: not tried again, not named again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    worker.reset();
    EXPECT_EQ(keptAside(), 1);
    EXPECT_EQ(Subjects(All(m_in.Get())), std::vector<std::string>{"nobody to tell"});
    auto report = Mailbox("carol");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(Text(*report[0]).find("has been undelivered: 'Delivering Timeout'.eve@remote.example"),
              std::string::npos);
}

// Whichever write of the store fails while a group is delivered (once, or
// from then on as on a full disk): each message is afterwards in its
// mailboxes or still queued, never neither and never both.
TEST_F(MailProcessorTest, AStoreFailingDuringDeliveryLosesAndDoublesNothing)
{
    tw::SetTimeScale(0.0001);
    for (bool sticky : {false, true}) {
        for (int nth = 1; nth <= 10; ++nth) {
            SCOPED_TRACE(std::string(sticky ? "full disk" : "one failure") + " at write " + std::to_string(nth));
            CMailBoxPtr(CMailBox::Open("bob"))->DeleteAllMessages();
            CMailBoxPtr(CMailBox::Open("carol"))->DeleteAllMessages();
            m_out->DeleteAllMessages();
            Queue(m_in.Get(), "x@far.example", {"bob", "eve@remote.example"}, Subject("m1"));
            Queue(m_in.Get(), "x@far.example", {"carol"}, Subject("m2"));
            CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
            FailStoreWritesForTests(nth, sticky);
            try {
                worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget);
            } catch (const CFileException&) { // the queue could not be walked: the worker waits and goes on
            }
            FailStoreWritesForTests(0, false);
            const auto queued = Subjects(All(m_in.Get()));
            auto in = [&](const std::string& s) { return std::count(queued.begin(), queued.end(), s); };
            EXPECT_EQ(in("m1") + long(Subjects(Mailbox("bob")).size()), 1);
            EXPECT_EQ(in("m1") + long(Subjects(All(m_out.Get())).size()), 1);
            EXPECT_EQ(in("m2") + long(Subjects(Mailbox("carol")).size()), 1);
            m_in->DeleteAllMessages();
        }
    }
}

namespace {

// The post office as the server has it, but whose store transactions cannot
// begin while refuse is set, as when another process holds its write lock
// past the wait.
class CRefusingBatches : public CIPostOffice {
public:
    explicit CRefusingBatches(CIPostOffice* po) : m_po(po) {}
    std::atomic<bool> refuse{false};

    PORESULT BeginBatch() override { return refuse ? PO_E_FAILED : m_po->BeginBatch(); }
    PORESULT EndBatch(int commit) override { return m_po->EndBatch(commit); }

    uint32_t AddRef() override { return m_po->AddRef(); }
    uint32_t Release() override { return m_po->Release(); }
    PORESULT EnumMailBoxes(PO_ENUM_PROC p, void* c) override { return m_po->EnumMailBoxes(p, c); }
    PORESULT Save() override { return m_po->Save(); }
    PORESULT GetName(char* b, unsigned n) override { return m_po->GetName(b, n); }
    PORESULT SetName(const char* name) override { return m_po->SetName(name); }
    PORESULT CreateUser(const char* n, const char* p, const char* t, const std::string& dn, int r) override
    {
        return m_po->CreateUser(n, p, t, dn, r);
    }
    PORESULT RemoveUser(const char* name) override { return m_po->RemoveUser(name); }
    PORESULT OpenMailBox(const char* name, CIMailBox*& m) override { return m_po->OpenMailBox(name, m); }
    PORESULT OpenUser(const char* name, CIMailBox*& m) override { return m_po->OpenUser(name, m); }
    PORESULT SetAdminName(const char* name) override { return m_po->SetAdminName(name); }
    PORESULT GetAdminName(char* b, unsigned n) override { return m_po->GetAdminName(b, n); }
    PORESULT GetServerConfig(CIServerConfig*& c) override { return m_po->GetServerConfig(c); }
    PORESULT Serialize(CArchive& ar) override { return m_po->Serialize(ar); }
    PORESULT SerializeWhole(CArchive& ar) override { return m_po->SerializeWhole(ar); }
    PORESULT CreateStream(COleStream& s, char* b, unsigned n) override { return m_po->CreateStream(s, b, n); }
    PORESULT OpenStream(COleStream& s, const char* name, int r) override { return m_po->OpenStream(s, name, r); }
    PORESULT CloseStream(COleStream& s) override { return m_po->CloseStream(s); }
    PORESULT AddStreamRef(const char* name) override { return m_po->AddStreamRef(name); }
    PORESULT ReleaseStreamRef(const char* name) override { return m_po->ReleaseStreamRef(name); }
    PORESULT OpenSystemMailBox(int k, CStorage& s, CIMailBox*& m) override { return m_po->OpenSystemMailBox(k, s, m); }
    PORESULT Commit(int flags) override { return m_po->Commit(flags); }

private:
    CIPostOffice* m_po;
};

} // namespace

// A pass whose store transaction cannot begin delivers nothing call by call:
// the message waits in its queue, and the pass after that delivers it once.
// The same when a group cannot begin.
TEST_F(MailProcessorTest, AMessageWaitsWhileItsTransactionCannotBegin)
{
    tw::SetTimeScale(0.0001);
    CRefusingBatches po(m_po);
    SetMessagePostOffice(&po);
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "a group" : "one message");
        Queue(m_in.Get(), "x@far.example", {"bob", "eve@remote.example"}, Subject("m1"));
        CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
        auto work = [&] {
            return group ? worker.WorkMessages(m_in.Get(), false, MAX_DELIVERY_GROUP, kNoBudget)
                         : worker.WorkOneMessage(m_in.Get(), false);
        };
        po.refuse = true;
        EXPECT_TRUE(work());
        EXPECT_EQ(m_in->GetMessageCount(), 1);
        EXPECT_TRUE(Mailbox("bob").empty());
        EXPECT_EQ(m_out->GetMessageCount(), 0);
        po.refuse = false;
        std::this_thread::sleep_for(CFailedMessages::FirstPause() * 2);
        EXPECT_TRUE(work());
        EXPECT_EQ(m_in->GetMessageCount(), 0);
        EXPECT_EQ(Subjects(Mailbox("bob")), std::vector<std::string>{"m1"});
        EXPECT_EQ(Subjects(All(m_out.Get())), std::vector<std::string>{"m1"});
        CMailBoxPtr(CMailBox::Open("bob"))->DeleteAllMessages();
        m_out->DeleteAllMessages();
    }
    SetMessagePostOffice(m_po);
}

// Notes beside saved texts whose message has left its queue (a crash between
// the commit and the note's removal) go at the next save into the folder;
// a note whose message is still queued stays: its message's next save cuts
// the file back by it.
TEST_F(MailProcessorTest, ALeftNoteGoesOnceItsMessageIsNoLongerQueued)
{
    SetNoMailbox(PO_NOMAILBOX_SAVE_FILE, "", m_dir);
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    // Live: a LAN message still queued, whose save was under way.
    Queue(m_mapi.Get(), "x@far.example", {"nobody"}, "live\r\n");
    m_mapi->Rewind();
    CMessagePtr live(m_mapi->GetNextMessage());
    const std::string liveText = m_dir + "/" + live->GetBodyName() + ".txt";
    const std::string liveNote = "MailBox: MapiToSmtp\n" + m_mapi->GetCurrentElement() + "\n0\n";
    write(liveText, "live\r\n");
    write(CSavedTextFiles::NotePath(liveText), liveNote);
    // Stale: its message was saved and has left the queue.
    Queue(m_in.Get(), "x@far.example", {"nobody"}, "gone\r\n");
    m_in->Rewind();
    CMessagePtr gone(m_in->GetNextMessage());
    const std::string goneText = m_dir + "/" + gone->GetBodyName() + ".txt";
    write(goneText, "gone\r\n");
    write(CSavedTextFiles::NotePath(goneText), "MailBox: SmtpIn\n" + m_in->GetCurrentElement() + "\n0\n");
    m_in->RemoveCurrentMessage();
    gone.Reset();

    Queue(m_in.Get(), "x@far.example", {"nobody"}, "next\r\n");
    CMailProcessor worker(&Idle, "Input SMTP Mail", 0);
    ASSERT_TRUE(worker.WorkOneMessage(m_in.Get(), false));
    EXPECT_EQ(m_in->GetMessageCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(CSavedTextFiles::NotePath(goneText)));
    EXPECT_EQ(FileBytes(goneText), "gone\r\n");
    EXPECT_EQ(FileBytes(CSavedTextFiles::NotePath(liveText)), liveNote);
    EXPECT_EQ(FileBytes(liveText), "live\r\n");
}
