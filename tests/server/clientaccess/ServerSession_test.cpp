// The post-office LAN session and the dispatcher on this computer, against a
// real post office, with the protocol's times shrunk 25-fold (a client has
// 2 x 160 ms to acknowledge its "Ready"): set-up, credentials and
// continuation, the message list with fixed indices, submission into the
// LAN queue, refused commands, the administrator's commands, the
// dispatcher's parsing, rejection, caps and stop.
#include "server/clientaccess/DispatcherSession.h"
#include "server/clientaccess/ServerSession.h"
#include "lan/SessionRegistry.h"

#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "platform/TimeScale.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/FaultInjection.h"
#include "postoffice/LanLink.h"
#include "server/core/FailedPasswords.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"
#include "tests/postoffice/StoreFixture.h"
#include "tests/server/clientaccess/LanSessionFixture.h"
#include "lan/LanClient.h"
#include "lan/MailSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lansession::LanSessionTest;

// Another computer, where nobody listens.
const tw::MailslotPeer kOtherPc = tw::MailslotPeer::At(0x7F000002, 9);

TEST_F(LanSessionTest, CredentialsDecideTheAnswer)
{
    struct Case {
        const char* session;
        const char* rest;
        uint32_t answer;
    } cases[] = {
        {"alice.2", "secret", NETCMD_READY},
        {"alice", "secret", NETCMD_READY},
        {"bob", "secret", NETCMD_BAD_PASSWORD},
        {"nobody", "x", NETCMD_NO_USER},
        {"&tw&cp&po", "admin admin-pass", NETCMD_READY},
        {"&tw&cp&po", "Admin admin-pass", NETCMD_BAD_PASSWORD},
        {"&tw&cp&po", "alice secret", NETCMD_BAD_PASSWORD},
        {"&tw&cp&pr.0", "", NETCMD_READY},
    };
    for (const Case& c : cases) {
        CLanClient client;
        EXPECT_EQ(client.Connect("", c.session, c.rest), c.answer) << c.session << " " << c.rest;
        client.Close();
        // Else the next request of this computer continues the session, or
        // is dropped while the refused set-up is still winding up.
        EXPECT_TRUE(WaitGone(SessionKey(GetLocalComputerName(), c.session)));
        m_dispatcher->WaitForPending();
    }
    // Set-ups run off the dispatcher's thread: it goes on taking requests.
    EXPECT_TRUE(SawLine("SelfServ\\bob: Invalid password for 'bob'"));
    EXPECT_TRUE(SawLine("User not found or locked'nobody'"));
}

// Every cap on its own, for a limit of 256 (the dispatcher included): one
// address may hold 32, passwordless sessions 192, requests being worked on
// 32, and one address 4 in hand; a client on this computer has no
// per-address cap, and a continuation takes no new place. Places that
// sessions hold are a refusal the client is told of; places that only
// requests in hand fill may be free in a moment, and the request is dropped
// for the client to send again.
TEST(LanCaps, EachCapRefusesOnItsOwn)
{
    enum Verdict { fits, busy, full };
    struct Case {
        const char* what;
        int sessions, fromSource, passwordless;
        size_t pending, pendingFromSource;
        bool local, existing, profile;
        Verdict verdict;
    } cases[] = {
        {"room", 200, 28, 188, 3, 3, false, false, true, fits},
        {"full", 256, 0, 0, 0, 0, true, false, false, full},
        {"full with those in hand", 250, 0, 0, 6, 0, true, false, false, busy},
        {"one address", 40, 32, 0, 0, 0, false, false, false, full},
        {"one address with its set-ups in hand", 40, 30, 0, 2, 2, false, false, false, busy},
        {"one address, from here", 40, 32, 0, 0, 0, true, false, false, fits},
        {"passwordless", 200, 0, 192, 0, 0, true, false, true, full},
        {"passwordless with those in hand", 200, 0, 190, 2, 0, true, false, true, busy},
        {"passwordless full, a password", 200, 0, 192, 0, 0, true, false, false, fits},
        {"in hand", 10, 0, 0, 32, 0, true, true, false, busy},
        {"in hand from one address", 10, 0, 0, 0, 4, false, true, false, busy},
        {"in hand from one address, from here", 10, 0, 0, 0, 4, true, true, false, fits},
        {"continued, all full", 256, 32, 192, 0, 0, false, true, true, fits},
    };
    for (const Case& c : cases) {
        LanLoad load;
        load.limit = 256;
        load.sessions = c.sessions;
        load.fromSource = c.fromSource;
        load.passwordless = c.passwordless;
        load.pending = c.pending;
        load.pendingFromSource = c.pendingFromSource;
        load.pendingNew = c.existing ? 0 : c.pending;
        load.pendingNewFromSource = c.existing ? 0 : c.pendingFromSource;
        load.pendingPasswordless = c.profile && !c.existing ? c.pending : 0;
        LanCap cap = LanCapReached(load, c.local, c.existing, c.profile);
        EXPECT_EQ(!cap ? fits : cap.lasting ? full : busy, c.verdict) << c.what;
    }
}

// Past the session limit a request is told so (NETCMD_REJECT), not left
// unanswered; the last places are kept for sessions that prove a password.
TEST_F(LanSessionTest, RequestsBeyondTheCapsAreRejected)
{
    SetSessionLimit(8); // the dispatcher and 7 sessions; 6 without a password
    struct Restore {
        ~Restore() { SetSessionLimit(DEFAULT_MAX_LAN_SESSIONS); }
    } restore;
    std::vector<std::unique_ptr<CLanClient>> held;
    for (int i = 1; i <= 7; ++i) {
        held.push_back(std::make_unique<CLanClient>());
        EXPECT_EQ(held.back()->Connect("", "&tw&cp&pr." + std::to_string(i), ""),
                  i <= 6 ? NETCMD_READY : NETCMD_REJECT)
            << i;
    }
    EXPECT_TRUE(SawLine("Reject (" + GetLocalComputerName() + ",&tw&cp&pr.7)"));
    for (const char* session : {"alice", "bob.2"}) {
        held.push_back(std::make_unique<CLanClient>());
        EXPECT_EQ(held.back()->Connect("", session, std::string(session) == "alice" ? "secret" : "b0b"),
                  std::string(session) == "alice" ? NETCMD_READY : NETCMD_REJECT)
            << session;
    }
    // The sessions taken are served all along.
    EXPECT_EQ(Count(*held[0]), 0u);
}

// A wrong password is answered after a pause (one second), which waits on
// the dispatcher's queue: meanwhile the dispatcher sets up other sessions as
// usual. The log counts the client's failures.
TEST_F(LanSessionTest, AWrongPasswordIsAnsweredLateWithoutHoldingUpOthers)
{
    tw::SetTimeScale(1);
    const unsigned before = FailedPasswords("SelfServ");
    const auto asked = std::chrono::steady_clock::now();
    auto guess = std::async(std::launch::async, [] {
        CLanClient guesser;
        return guesser.Connect("", "alice", "guess");
    });
    ASSERT_TRUE(SawLine("Request for create ServerSession (" + GetLocalComputerName() + ",alice)"));
    {
        CLanClient other;
        ASSERT_EQ(other.Connect("", "bob", "b0b"), NETCMD_READY);
        EXPECT_EQ(Count(other), 0u);
    }
    EXPECT_EQ(guess.get(), NETCMD_BAD_PASSWORD);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(BAD_PASSWORD_DELAY_MS));
    EXPECT_EQ(FailedPasswords("SelfServ"), before + 1);
    m_dispatcher->WaitForPending();
    EXPECT_TRUE(SawLine("Invalid password for 'alice'"));
}

TEST_F(LanSessionTest, UserSessionUsesTheMailboxBeforeTheDot)
{
    Deliver("alice", "Subject: one\r\n\r\nbody\r\n");
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice.2", "secret"), NETCMD_READY);
    ASSERT_NE(FindSession("alice.2"), nullptr);
    EXPECT_EQ(static_cast<CNetSession*>(FindSession("alice.2"))->m_strPeer, "SelfServ");
    EXPECT_EQ(Count(client), 1u);
    EXPECT_EQ(Fetch(client, 0), "Subject: one\r\n\r\nbody\r\n");
}

TEST_F(LanSessionTest, MessageListKeepsItsIndices)
{
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    // Empty: read again at the next count.
    EXPECT_EQ(Count(client), 0u);
    Deliver("alice", "Subject: 0\r\n\r\nzero\r\n", "Received: x\r\n");
    Deliver("alice", "Subject: 1\r\n\r\none\r\n");
    Deliver("alice", "no header block at all");
    EXPECT_EQ(Count(client), 3u);
    // Loaded once: later mail is for a later session.
    Deliver("alice", "late\r\n");
    EXPECT_EQ(Count(client), 3u);

    client.CommandIndex(NETCMD_GET_SIZE, 0);
    ASSERT_EQ(client.Next(), NETCMD_SIZE);
    EXPECT_EQ(client.Value(), std::string("Subject: 0\r\n\r\nzero\r\n").size() + std::string("Received: x\r\n").size());
    client.CommandIndex(NETCMD_GET_MESSAGE_ID, 1);
    ASSERT_EQ(client.Next(), NETCMD_MESSAGE_ID);
    EXPECT_EQ(client.Text(), "<2@test>");
    EXPECT_EQ(Fetch(client, 0, NETCMD_GET_TOP), "Subject: 0\r\n\r\n");
    // No header block: the whole text.
    EXPECT_EQ(Fetch(client, 2, NETCMD_GET_TOP), "no header block at all");

    client.CommandIndex(NETCMD_REMOVE_MESSAGE, 1);
    EXPECT_EQ(Count(client), 2u);
    for (int index : {1, -1, 3}) {
        EXPECT_EQ(Fetch(client, index), "") << index;
    }
    EXPECT_EQ(Fetch(client, 2), "no header block at all");
    // Removing again answers as for any index without a message.
    client.CommandIndex(NETCMD_REMOVE_MESSAGE, 1);
    EXPECT_EQ(client.Next(), NETCMD_NO_MESSAGE);
    client.Close();
    ASSERT_TRUE(WaitGone("alice"));
    m_context.m_pMapiToSmtpBox->Rewind();
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", box), PO_OK);
    CMailBoxPtr folder(CMailBox::Create(box, "alice"));
    box->Release();
    EXPECT_EQ(folder->GetMessageCount(), 3);

    CLanClient later;
    ASSERT_EQ(later.Connect("", "alice.9", "secret"), NETCMD_READY);
    EXPECT_EQ(Count(later), 3u);
}

// A list whose every message was removed is still the session's list: a
// message that arrived meanwhile gets no index, and no removal reaches it.
TEST_F(LanSessionTest, AnEmptiedListIsNotReadAgain)
{
    Deliver("alice", "first\r\n");
    Deliver("alice", "second\r\n");
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    ASSERT_EQ(Count(client), 2u);
    for (int index : {0, 1})
        client.CommandIndex(NETCMD_REMOVE_MESSAGE, index);
    Deliver("alice", "unread\r\n");
    EXPECT_EQ(Count(client), 0u);
    EXPECT_EQ(Fetch(client, 0), "");
    client.CommandIndex(NETCMD_REMOVE_MESSAGE, 0);
    EXPECT_EQ(client.Next(), NETCMD_NO_MESSAGE);

    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", box), PO_OK);
    CMailBoxPtr folder(CMailBox::Create(box, "alice"));
    box->Release();
    ASSERT_EQ(folder->GetMessageCount(), 1);
    folder->Rewind();
    std::unique_ptr<CMessage> left(folder->GetNextMessage());
    ASSERT_TRUE(left);
    CMemFile text;
    left->OpenForRead();
    left->CopyBodyTo(&text, left->m_nEnd);
    left->CloseStream();
    EXPECT_EQ(text.Data(), "unread\r\n");
}

// A removal the store does not make is never said done: a message removal
// (which has no answer) ends the session and the message stays for the next
// one; a user the store did not remove is not reported removed.
TEST_F(LanSessionTest, ARemovalTheStoreDoesNotMakeIsNeverSaidDone)
{
    Deliver("alice", "first\r\n");
    Deliver("alice", "second\r\n");
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    ASSERT_EQ(Count(client), 2u);
    client.CommandIndex(NETCMD_REMOVE_MESSAGE, 0);
    EXPECT_EQ(Count(client), 1u);
    FailStoreWritesForTests(1, true); // the disk is full from now on
    client.CommandIndex(NETCMD_REMOVE_MESSAGE, 1);
    EXPECT_TRUE(WaitGone("alice"));
    FailStoreWritesForTests(0, false);
    client.Abandon();
    EXPECT_TRUE(SawLine("SelfServ\\alice: Message 1 not removed, session ended"));
    CLanClient later;
    ASSERT_EQ(later.Connect("", "alice.2", "secret"), NETCMD_READY);
    ASSERT_EQ(Count(later), 1u);
    EXPECT_EQ(Fetch(later, 0), "second\r\n");

    CLanClient admin;
    ASSERT_EQ(admin.Connect("", "&tw&cp&po", "admin admin-pass"), NETCMD_READY);
    FailStoreWritesForTests(1, true);
    admin.Command(NETCMD_REMOVE_USER, "bob");
    EXPECT_TRUE(SawLine("SelfServ\\&tw&cp&po: RemoveUser 'bob' failed"));
    FailStoreWritesForTests(0, false);
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    bob->Release();
    std::lock_guard<std::mutex> lock(m_linesMutex);
    for (const auto& line : m_lines) {
        EXPECT_EQ(line.find("Message 1 removed"), std::string::npos) << line;
        EXPECT_EQ(line.find("User removed"), std::string::npos) << line;
    }
}

TEST_F(LanSessionTest, SubmissionGoesToTheLanQueueWithItsOwnBody)
{
    // Another message's body, which a client names as its own.
    Deliver("bob", "bob's own text\r\n");
    CIMailBox* bobBox = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bobBox), PO_OK);
    CMailBoxPtr bobFolder(CMailBox::Create(bobBox, "bob"));
    bobBox->Release();
    std::unique_ptr<CMessage> bobs(bobFolder->GetNextMessage());
    ASSERT_TRUE(bobs);

    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice.1", "secret"), NETCMD_READY);
    const std::string text = "Subject: hi\r\n\r\nfrom the LAN\r\n";
    CMessage message;
    message.m_sender = CRcpt("alice@mail.test");
    message.m_rcpts.Add(new CRcpt("bob@mail.test"));
    message.m_strMessageId = "two\r\nlines";
    message.m_strBodyName = bobs->m_strBodyName;
    auto* part = new CMessage;
    part->m_strBodyName = bobs->m_strBodyName;
    message.m_parts.Add(part);
    message.m_nLength = 99999;
    client.CommandOnly(NETCMD_PUT_MESSAGE);
    client.SendObject(&message);
    CMemFile file(text);
    client.SendFile(&file, 0);
    ASSERT_EQ(client.Next(), NETCMD_OK);
    EXPECT_EQ(m_context.m_nMessagesReceived.load(), 1u);

    m_context.m_pMapiToSmtpBox->Rewind();
    std::unique_ptr<CMessage> queued(m_context.m_pMapiToSmtpBox->GetNextMessage());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->m_strOriginHost, "SelfServ\\alice.1");
    EXPECT_TRUE(IsAcceptableMessageId(queued->m_strMessageId)) << queued->m_strMessageId;
    EXPECT_NE(queued->m_strBodyName, bobs->m_strBodyName);
    EXPECT_EQ(queued->m_nLength, text.size());
    ASSERT_EQ(queued->m_rcpts.GetSize(), 1);
    CMemFile stored;
    queued->OpenForRead();
    queued->CopyBodyTo(&stored, text.size());
    queued->CloseStream();
    EXPECT_EQ(stored.Data(), text);
    // Bob's message still has its text.
    EXPECT_TRUE(bobs->IsBodyReadable());
}

// A sender that would break the SMTP commands it goes into is refused at
// once: nothing is queued, and the client gets no NETCMD_OK.
TEST_F(LanSessionTest, ASenderWithALineBreakIsRefused)
{
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice.3", "secret"), NETCMD_READY);
    CMessage message;
    message.m_sender = CRcpt("alice@mail.test>\r\nRcpt to: <x@evil.test");
    message.m_rcpts.Add(new CRcpt("bob@mail.test"));
    client.CommandOnly(NETCMD_PUT_MESSAGE);
    client.SendObject(&message);
    try {
        CMemFile file("Subject: x\r\n\r\nx\r\n");
        client.SendFile(&file, 0);
    } catch (const CException&) {
        // The session may be gone before the text is.
    }
    EXPECT_NE(client.Next(5), NETCMD_OK);
    EXPECT_TRUE(WaitGone("alice.3"));
    EXPECT_TRUE(SawLine("SelfServ\\alice.3: Message refused: the sender's address holds a line break or a NUL byte"));
    EXPECT_EQ(m_context.m_nMessagesReceived.load(), 0u);
    m_context.m_pMapiToSmtpBox->Rewind();
    EXPECT_EQ(CMessagePtr(m_context.m_pMapiToSmtpBox->GetNextMessage()).Get(), nullptr);
}

TEST_F(LanSessionTest, RefusedCommandsEndTheSessionWithoutReply)
{
    struct Case {
        const char* session;
        const char* rest;
        uint32_t code;
        std::string payload;
    } cases[] = {
        {"alice", "secret", 18, std::string(1, '\0')},
        {"alice", "secret", 50, std::string(1, '\0')},
        {"alice", "secret", NETCMD_CHANGE_PASSWORD, std::string("bob\nstolen")},
        {"alice", "secret", NETCMD_CHANGE_PASSWORD, std::string("alice-no-separator")},
        {"alice", "secret", NETCMD_SET_ADMIN, std::string("alice")},
        {"&tw&cp&pr.0", "", NETCMD_CREATE_USER, std::string()},
        {"&tw&cp&pr.0", "", NETCMD_ADD_ALIAS, std::string("x\ny")},
        // The administrator session before it selected a user.
        {"&tw&cp&po", "admin admin-pass", NETCMD_GET_USER, std::string("alice")},
    };
    for (const Case& c : cases) {
        CLanClient client;
        ASSERT_EQ(client.Connect("", c.session, c.rest), NETCMD_READY);
        std::string key = SessionKey(GetLocalComputerName(), c.session);
        client.SendPacket(c.payload.data(), static_cast<uint32_t>(c.payload.size()), c.code);
        EXPECT_TRUE(WaitGone(key)) << c.session << " " << c.code;
        EXPECT_EQ(client.Next(1), 0u) << c.session << " " << c.code;
    }
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    EXPECT_EQ(bob->CheckPassword("b0b"), PO_OK);
    bob->Release();
    // A profile session is answered what it may read.
    CLanClient profile;
    ASSERT_EQ(profile.Connect("", "&tw&cp&pr.0", ""), NETCMD_READY);
    ASSERT_NE(FindSession(("&tw&cp&pr.0\\" + GetLocalComputerName()).c_str()), nullptr);
    profile.CommandOnly(NETCMD_GET_POSTOFFICE);
    EXPECT_EQ(profile.Next(), NETCMD_POSTOFFICE);
}

TEST_F(LanSessionTest, ActivationAndContinuation)
{
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    for (uint32_t expected : {1u, 0u}) {
        client.Command(NETCMD_ACTIVATE_USER, "alice\n1");
        ASSERT_EQ(client.Next(), NETCMD_ACTIVATE_RESULT);
        EXPECT_EQ(client.Value(), expected);
    }
    CIMailBox* other = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", other), PO_OK);
    EXPECT_NE(other->Activate(1), PO_OK);

    // A wrong password on reconnecting leaves the session as it was.
    CLanClient::SendConnect("", "Connect " + GetLocalComputerName() + " alice wrong");
    EXPECT_EQ(client.Next(), NETCMD_BAD_PASSWORD);
    EXPECT_NE(other->Activate(1), PO_OK);
    // One request per session at a time: a second one meanwhile is dropped.
    m_dispatcher->WaitForPending();
    // The right one continues it: "Ready" again, and the user let go.
    CLanClient::SendConnect("", "cOnNeCt   " + GetLocalComputerName() + "   alice secret");
    EXPECT_EQ(client.Next(), NETCMD_READY);
    EXPECT_EQ(other->Activate(1), PO_OK);
    EXPECT_EQ(other->Activate(0), PO_OK);
    other->Release();
    // Without a user the session can no longer activate, but still counts.
    client.Command(NETCMD_ACTIVATE_USER, "alice\n1");
    ASSERT_EQ(client.Next(), NETCMD_ACTIVATE_RESULT);
    EXPECT_EQ(client.Value(), 0u);
    EXPECT_EQ(Count(client), 0u);
}

TEST_F(LanSessionTest, DispatcherDropsMalformedRequestsAndRejectsOtherComputers)
{
    std::string me = GetLocalComputerName();
    for (const char* request : {"Connect", "Connect ME", "Hello ME alice secret", "Connect SelfServ alice secret",
                                "Connect BAD/NAME alice secret", "Connect ME a/b secret",
                                "Connect ME a\\b secret"}) {
        m_dispatcher->HandleConnect(request, tw::MailslotPeer::Local());
    }
    m_dispatcher->WaitForPending();
    EXPECT_EQ(CountSessions(), 1);
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines)
            EXPECT_EQ(line.find("Request for create"), std::string::npos) << line;
    }

    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    // Another computer asking for that name is refused; the session runs on.
    m_dispatcher->HandleConnect("Connect OTHERPC alice secret", kOtherPc);
    EXPECT_TRUE(SawLine("Reject (OTHERPC,alice)"));
    EXPECT_EQ(Count(client), 0u);
    // The dispatcher's own name is nobody's session.
    m_dispatcher->HandleConnect("Connect OTHERPC DISPATCHER x", kOtherPc);
    EXPECT_TRUE(SawLine("Reject (OTHERPC,DISPATCHER)"));
}

// A name whose set-up still runs for one computer (its credentials passed)
// is refused to another, as the name of a running session is.
TEST_F(LanSessionTest, ANameBeingSetUpForOneComputerIsRefusedToAnother)
{
    // The set-up's read end is held here for a while: the set-up waits.
    CMailSlot held;
    ASSERT_TRUE(held.Open("\\\\.\\mailslot\\&tw\\SelfServ\\alice", CMailSlot::modeReadEnd));
    m_dispatcher->HandleConnect("Connect " + GetLocalComputerName() + " alice secret", tw::MailslotPeer::Local());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!m_dispatcher->SettingUp("alice") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(m_dispatcher->SettingUp("alice"));
    m_dispatcher->HandleConnect("Connect OTHERPC alice secret", kOtherPc);
    EXPECT_TRUE(SawLine("Reject (OTHERPC,alice)"));
    held.Close();
    m_dispatcher->WaitForPending();
}

// A client that asks again while its session is ending is answered: by a new
// session once the old one is gone.
TEST_F(LanSessionTest, AContinuationOfAnEndingSessionStartsANewOne)
{
    CLanClient first;
    auto* session = EndAliceWhileACommandRuns(first);
    ASSERT_NE(session, nullptr);
    // One request only (the client asks again after 3 s): it must be
    // answered.
    CLanClient second;
    auto answer = std::async(std::launch::async, [&] { return second.Connect("", "alice", "secret", 2); });
    EXPECT_TRUE(SawLine("Continue ServerSession (" + GetLocalComputerName() + ",alice)"));
    session->m_csCommand.unlock();
    EXPECT_EQ(answer.get(), NETCMD_READY);
    EXPECT_TRUE(SawLine("Create ServerSession (" + GetLocalComputerName() + ",alice) OK!"));
    EXPECT_EQ(Count(second), 0u);
}

TEST_F(LanSessionTest, StoppingTheDispatcherLeavesSessionsRunning)
{
    CLanClient client;
    ASSERT_EQ(client.Connect("", "alice", "secret"), NETCMD_READY);
    m_dispatcher->DoneSession(1);
    m_dispatcher = nullptr;
    EXPECT_TRUE(SawLine("Done DispatcherSession (SERVER,DISPATCHER)"));
    EXPECT_EQ(Count(client), 0u);
    // The shut-down's END goes unacknowledged (the end-to-end test sees it
    // arrive); here the session's end is what counts.
    CloseAllSessions();
    EXPECT_TRUE(SawLine("Done ServerSession (SelfServ,alice)"));
    EXPECT_EQ(CountSessions(), 0);
}

// The server's stop ends the dispatcher before the sessions: a continuation
// waiting for its session to let go of a command (a transfer whose client
// went quiet) must not hold the stop for the whole of that wait.
TEST_F(LanSessionTest, StoppingTheDispatcherEndsAContinuationWaitingForItsSession)
{
    CLanClient first;
    auto* session = EndAliceWhileACommandRuns(first);
    ASSERT_NE(session, nullptr);
    struct Unlock {
        CServerSession* s;
        ~Unlock() { s->m_csCommand.unlock(); }
    } unlock{session};
    CLanClient second;
    auto answer = std::async(std::launch::async, [&] { return second.Connect("", "alice", "secret", 1); });
    ASSERT_TRUE(SawLine("Continue ServerSession (" + GetLocalComputerName() + ",alice)"));

    const auto start = std::chrono::steady_clock::now();
    m_dispatcher->DoneSession(1);
    m_dispatcher = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Not answered: the client asks again, and the next dispatcher takes it.
    answer.get();
}

TEST_F(LanSessionTest, AdministratorRunsThePostOffice)
{
    CLanClient admin;
    ASSERT_EQ(admin.Connect("", "&tw&cp&po", "admin admin-pass"), NETCMD_READY);
    admin.CommandOnly(NETCMD_CREATE_USER);
    admin.StoreArchive([](CArchive& ar) {
        ar << std::string("carol") << std::string("c4rol") << std::string("Carol");
        DistinguishedName dn;
        dn.Serialize(ar);
    });
    ASSERT_EQ(admin.Next(), NETCMD_OK);
    EXPECT_TRUE(SawLine("Created User 'carol' Pass <password>"));
    admin.Command(NETCMD_CHANGE_PASSWORD, "carol\nnew pass");
    ASSERT_EQ(admin.Next(), NETCMD_OK);
    CIMailBox* carol = nullptr;
    ASSERT_EQ(m_po->OpenUser("carol", carol), PO_OK);
    EXPECT_EQ(carol->CheckPassword("new pass"), PO_OK);
    carol->Release();

    // Select bob, then remove carol: bob stays selected and activated.
    admin.Command(NETCMD_ACTIVATE_USER, "bob\n1");
    ASSERT_EQ(admin.Next(), NETCMD_ACTIVATE_RESULT);
    EXPECT_EQ(admin.Value(), 1u);
    admin.Command(NETCMD_REMOVE_USER, "carol");
    admin.Command(NETCMD_ADD_ALIAS, "bob\nrobert");
    ASSERT_EQ(admin.Next(), NETCMD_ADD_ALIAS_RESULT);
    EXPECT_EQ(admin.Value(), 1u);
    EXPECT_NE(m_po->OpenUser("carol", carol), PO_OK);
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    EXPECT_NE(bob->Activate(1), PO_OK);
    // Removing the selected user lets it go.
    admin.Command(NETCMD_REMOVE_USER, "bob");
    admin.CommandOnly(NETCMD_SAVE_PO_CONFIG);
    ASSERT_EQ(admin.Next(), NETCMD_OK);
    bob->Release();
    EXPECT_NE(m_po->OpenUser("bob", bob), PO_OK);
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines) {
            EXPECT_EQ(line.find("c4rol"), std::string::npos) << line;
            EXPECT_EQ(line.find("new pass"), std::string::npos) << line;
        }
    }
}

// The store's LAN location: a post office opened through the administrator
// session of the server on this computer.
class LanPostOfficeTest : public LanSessionTest {
protected:
    void TearDown() override
    {
        if (m_remote)
            m_remote->Release();
        if (m_manager)
            m_manager->Release();
        LanSessionTest::TearDown();
    }
    PORESULT OpenRemote(const char* password = "admin-pass")
    {
        if (!m_manager) {
            EXPECT_EQ(GetPOManager(m_manager, PO_LOCATION_IPC, PO_INTERFACE_VERSION), PO_OK);
        }
        return m_manager->Open(".", "admin", password, m_remote);
    }
    bool UserExists(const char* name)
    {
        CIMailBox* box = nullptr;
        if (m_po->OpenUser(name, box) != PO_OK || !box)
            return false;
        box->Release();
        return true;
    }
    std::string Aliases(const char* user)
    {
        CIMailBox* box = nullptr;
        std::string aliases;
        if (m_po->OpenUser(user, box) == PO_OK && box) {
            box->GetAliases(aliases);
            box->Release();
        }
        return aliases;
    }

    // The server's side played by the test: the dispatcher's slot and the
    // administrator session's read end, which nobody reads or acknowledges.
    static constexpr const char* kServerEnd = "\\\\.\\mailslot\\&tw\\SelfServ\\&tw&cp&p\\o";
    void PlayServer()
    {
        m_dispatcher->DoneSession(1);
        m_dispatcher = nullptr;
        ASSERT_TRUE(m_fakeDispatcher.Open("\\\\.\\mailslot\\&tw&dsp", CMailSlot::modeReadEnd));
        ASSERT_TRUE(m_serverEnd.Open(kServerEnd, CMailSlot::modeReadEnd));
    }
    std::future<PORESULT> OpenInBackground(std::unique_ptr<po::RemoteLink>& link)
    {
        po::LanLinkTimeouts quick;
        quick.connectSeconds = 5;
        return std::async(std::launch::async,
                          [&link, quick] { return po::OpenLanLink(".", "admin", "admin-pass", link, quick); });
    }
    // "Ready" to the client once its end is there.
    void AnswerReady()
    {
        CMailSlot toClient;
        CFileException error;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!toClient.Open("\\\\.\\mailslot\\&tw\\SelfClnt\\&tw&cp&p\\o", CMailSlot::modeWriteEnd, &error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(toClient.IsOpen());
        const uint8_t ready[10] = {NETCMD_READY, 0, 0, 0, 'R', 'e', 'a', 'd', 'y', 0};
        toClient.Write(ready, sizeof ready);
    }

    // Opens the post office over a link that waits 2 s for an answer, and
    // makes the server's session thread stall 3.5 s once it has written the
    // status line holding text (its answer is sent by then).
    void OpenStallingAfter(const std::string& text)
    {
        std::unique_ptr<po::RemoteLink> link;
        po::LanLinkTimeouts quick;
        quick.exchangeSeconds = 2;
        ASSERT_EQ(po::OpenLanLink(".", "admin", "admin-pass", link, quick), PO_OK) << GetLastPOError();
        ASSERT_EQ(po::OpenRemotePostOffice(std::move(link), m_remote), PO_OK) << GetLastPOError();
        SetStatusLineView([this, text](const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(m_linesMutex);
                m_lines.push_back(line);
            }
            if (line.find(text) != std::string::npos)
                std::this_thread::sleep_for(3500ms);
        });
    }

    CIPOManager* m_manager = nullptr;
    CIPostOffice* m_remote = nullptr;
    CMailSlot m_fakeDispatcher;
    CMailSlot m_serverEnd;
};

TEST_F(LanPostOfficeTest, EveryChangeReachesTheServersStore)
{
    ASSERT_EQ(OpenRemote(), PO_OK) << GetLastPOError();
    ASSERT_EQ(m_remote->CreateUser("carol", "c4rol", "Carol", "C=DE+CN=Carol;22", 0), PO_OK) << GetLastPOError();
    ASSERT_TRUE(UserExists("carol"));
    CIMailBox* carol = nullptr;
    ASSERT_EQ(m_remote->OpenUser("carol", carol), PO_OK);
    EXPECT_EQ(carol->SetPassword("new pass"), PO_OK) << GetLastPOError();
    EXPECT_EQ(carol->AddAlias("caz"), PO_OK) << GetLastPOError();
    EXPECT_EQ(carol->AddAlias("cc"), PO_OK) << GetLastPOError();
    EXPECT_EQ(Aliases("carol"), "caz\ncc\n");
    EXPECT_EQ(carol->RemoveAlias("caz"), PO_OK) << GetLastPOError();
    EXPECT_EQ(Aliases("carol"), "cc\n");
    EXPECT_EQ(carol->SetDistinguishedName("C=FR+CN=Carla;22"), PO_OK) << GetLastPOError();
    EXPECT_EQ(carol->ChangeName("carla", "Carla"), PO_OK) << GetLastPOError();
    carol->Release();
    EXPECT_FALSE(UserExists("carol"));
    CIMailBox* carla = nullptr;
    ASSERT_EQ(m_po->OpenUser("carla", carla), PO_OK);
    EXPECT_EQ(carla->CheckPassword("new pass"), PO_OK);
    std::string text;
    EXPECT_EQ(carla->GetDistinguishedName(text), PO_OK);
    EXPECT_EQ(text, "C=FR+CN=Carla;22");
    EXPECT_EQ(carla->GetDisplayName(text), PO_OK);
    EXPECT_EQ(text, "Carla");
    // The server's lock between protocols: a selection is let go after each
    // change.
    EXPECT_EQ(carla->Activate(1), PO_OK);
    EXPECT_EQ(carla->Activate(0), PO_OK);
    carla->Release();

    EXPECT_EQ(m_remote->SetAdminName("bob"), PO_OK) << GetLastPOError();
    char admin[32] = {};
    EXPECT_EQ(m_po->GetAdminName(admin, sizeof admin), PO_OK);
    EXPECT_STREQ(admin, "bob");
    // What the copy answers is what the server holds.
    EXPECT_EQ(m_remote->GetAdminName(admin, sizeof admin), PO_OK);
    EXPECT_STREQ(admin, "bob");
    EXPECT_EQ(m_remote->RemoveUser("carla"), PO_OK) << GetLastPOError();
    EXPECT_FALSE(UserExists("carla"));
    EXPECT_EQ(m_remote->Save(), PO_OK) << GetLastPOError();
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines) {
            EXPECT_EQ(line.find("c4rol"), std::string::npos) << line;
            EXPECT_EQ(line.find("new pass"), std::string::npos) << line;
            EXPECT_EQ(line.find("admin-pass"), std::string::npos) << line;
        }
    }
}

TEST_F(LanPostOfficeTest, WhatTheServerDidNotDoIsAFailure)
{
    EXPECT_EQ(OpenRemote("wrong"), PO_E_ACCESS);
    ASSERT_EQ(OpenRemote(), PO_OK) << GetLastPOError();
    // A second administrator client of this computer cannot have the
    // session while the first holds it.
    CIPostOffice* second = nullptr;
    EXPECT_EQ(m_manager->Open(".", "admin", "admin-pass", second), PO_E_ACCESS);
    EXPECT_NE(GetLastPOError().find("holds the administrator session"), std::string::npos) << GetLastPOError();

    // The server ends the session on a failed creation, without a word: the
    // call fails, and the next one runs in a new session.
    EXPECT_EQ(m_remote->CreateUser("bob", "x", "", "", 0), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("ended the session"), std::string::npos) << GetLastPOError();
    EXPECT_EQ(m_remote->CreateUser("dave", "d4ve", "Dave", "", 0), PO_OK) << GetLastPOError();
    EXPECT_TRUE(UserExists("dave"));

    // Commands answered with nothing: the post office tells.
    CIMailBox* held = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", held), PO_OK);
    ASSERT_EQ(held->Activate(1), PO_OK);
    EXPECT_EQ(m_remote->RemoveUser("alice"), PO_E_FAILED);
    EXPECT_TRUE(UserExists("alice"));
    held->Activate(0);
    held->Release();
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_remote->OpenUser("bob", bob), PO_OK);
    EXPECT_EQ(bob->RemoveAlias("never"), PO_E_FAILED);
    EXPECT_EQ(bob->AddAlias("alice"), PO_E_FAILED); // a user's name
    EXPECT_EQ(bob->ChangeName("dave", "Dave"), PO_E_FAILED);
    EXPECT_TRUE(UserExists("bob"));
    bob->Release();
    EXPECT_EQ(m_remote->Save(), PO_OK) << GetLastPOError();
}

TEST_F(LanPostOfficeTest, NoServerIsNoServer)
{
    m_dispatcher->DoneSession(1);
    m_dispatcher = nullptr;
    std::unique_ptr<po::RemoteLink> link;
    po::LanLinkTimeouts quick;
    quick.connectSeconds = 1;
    EXPECT_EQ(po::OpenLanLink(".", "admin", "admin-pass", link, quick), PO_E_NO_SERVER);
    EXPECT_EQ(po::OpenLanLink("not a name", "admin", "admin-pass", link, quick), PO_E_FAILED);
}

// The administrator changing his own password or the name of his mailbox
// changes what the server asks of a new session: one the server ends later
// is opened again with what holds now.
TEST_F(LanPostOfficeTest, ASessionEndedLaterOpensWithTheAdministratorsNewCredentials)
{
    ASSERT_EQ(OpenRemote(), PO_OK) << GetLastPOError();
    CIMailBox* admin = nullptr;
    ASSERT_EQ(m_remote->OpenUser("admin", admin), PO_OK);
    ASSERT_EQ(admin->SetPassword("fresh pass"), PO_OK) << GetLastPOError();
    EXPECT_EQ(m_remote->CreateUser("bob", "x", "", "", 0), PO_E_FAILED); // the server ends the session
    EXPECT_EQ(m_remote->CreateUser("dave", "d4ve", "Dave", "", 0), PO_OK) << GetLastPOError();
    ASSERT_EQ(admin->ChangeName("boss", nullptr), PO_OK) << GetLastPOError();
    EXPECT_EQ(m_remote->CreateUser("bob", "x", "", "", 0), PO_E_FAILED);
    EXPECT_EQ(m_remote->CreateUser("erin", "3rin", "Erin", "", 0), PO_OK) << GetLastPOError();
    admin->Release();
    EXPECT_TRUE(UserExists("dave"));
    EXPECT_TRUE(UserExists("erin"));
}

// A change the server confirmed is a success even when the session breaks
// right after it, while the user is let go again; the copy is read afresh.
TEST_F(LanPostOfficeTest, AChangeTheServerMadeStaysASuccessWhenTheSessionBreaksAfterIt)
{
    // The session thread stalls after its answer, past the link's patience.
    ASSERT_NO_FATAL_FAILURE(OpenStallingAfter("AddAlias: 'bob', 'bobby'"));
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_remote->OpenUser("bob", bob), PO_OK);
    EXPECT_EQ(bob->AddAlias("bobby"), PO_OK) << GetLastPOError();
    EXPECT_EQ(Aliases("bob"), "bobby\n");
    std::string aliases;
    EXPECT_EQ(bob->GetAliases(aliases), PO_OK);
    EXPECT_EQ(aliases, "bobby\n");
    bob->Release();
}

// A session the server ended between two calls (its END came while the link
// was idle) is opened anew for the next call, not written into.
TEST_F(LanPostOfficeTest, ASessionEndedBetweenCallsIsOpenedAnewForTheNext)
{
    ASSERT_EQ(OpenRemote(), PO_OK) << GetLastPOError();
    CNetSession* session = FindSession(ADMIN_SESSION_NAME);
    ASSERT_NE(session, nullptr);
    session->DoneSession(1);
    // The END is on its way to the link's end; its reader takes it at once.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_remote->CreateUser("dave", "d4ve", "Dave", "", 0), PO_OK) << GetLastPOError();
    EXPECT_TRUE(UserExists("dave"));
}

// A session that breaks before the link could see whether a change was made
// leaves a failure, and a copy read again from the server.
TEST_F(LanPostOfficeTest, AChangeWhoseOutcomeIsUnknownLeavesTheCopyReadAgain)
{
    ASSERT_NO_FATAL_FAILURE(OpenStallingAfter("User removed : 'bob'"));
    EXPECT_EQ(m_remote->RemoveUser("bob"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("not known"), std::string::npos) << GetLastPOError();
    EXPECT_FALSE(UserExists("bob"));
    CIMailBox* bob = nullptr;
    EXPECT_EQ(m_remote->OpenUser("bob", bob), PO_E_USER_NOT_FOUND);
}

// Nothing the session layer throws crosses the store's interface: here the
// answer "Ready" comes from a server end whose queue is full, so even its
// acknowledgement cannot be sent.
TEST_F(LanPostOfficeTest, AFailureInsideTheSessionLayerIsAResultNotAnException)
{
    PlayServer();
    CMailSlot filler;
    ASSERT_TRUE(filler.Open(kServerEnd, CMailSlot::modeWriteEnd));
    const uint8_t junk[12] = {};
    filler.m_nWriteRetries = 0;
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
        try {
            filler.WriteBlock(junk, sizeof junk);
        } catch (const CFileException&) {
            full = true;
        }
    }
    ASSERT_TRUE(full);
    std::unique_ptr<po::RemoteLink> link;
    auto opening = OpenInBackground(link);
    AnswerReady();
    PORESULT rc = PO_OK;
    EXPECT_NO_THROW(rc = opening.get());
    EXPECT_NE(rc, PO_OK);
    EXPECT_FALSE(link);
}

// Closing says END, but does not wait through every resend for a server that
// no longer acknowledges anything.
TEST_F(LanPostOfficeTest, ClosingGivesUpSoonOnAServerThatIsGone)
{
    PlayServer();
    std::unique_ptr<po::RemoteLink> link;
    auto opening = OpenInBackground(link);
    AnswerReady();
    ASSERT_EQ(opening.get(), PO_OK) << GetLastPOError();
    link.reset();
    int ends = 0;
    uint16_t count = 0, size = 0;
    uint8_t block[LAN_MAX_DATAGRAM];
    while (m_serverEnd.GetInfo(&count, &size) && count > 0) {
        const size_t n = m_serverEnd.ReadBlock(block, sizeof block);
        if (n == BlockHeader::kSize + 4 && BlockHeader::Load(block).length != LAN_LEN_ACK &&
            LanDword(block + BlockHeader::kSize) == NETCMD_END)
            ++ends;
    }
    EXPECT_EQ(ends, 2);
}

// Texts that cannot go in one message are refused before anything is sent:
// no session is lost over them and no user is left selected.
TEST_F(LanPostOfficeTest, InputTheServerCannotTakeIsRefusedBeforeAnythingIsSent)
{
    ASSERT_EQ(OpenRemote(), PO_OK) << GetLastPOError();
    const std::string tooLong(LAN_MESSAGE_SIZE, 'x');
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_remote->OpenUser("bob", bob), PO_OK);
    for (PORESULT rc :
         {bob->AddAlias(tooLong.c_str()), bob->RemoveAlias(tooLong.c_str()), m_remote->SetAdminName(tooLong.c_str())}) {
        EXPECT_NE(rc, PO_OK);
        EXPECT_EQ(GetLastPOError().find("stopped answering"), std::string::npos) << GetLastPOError();
    }
    // What the server's store would refuse (ending the session, or saying
    // nothing) is refused here with the store's own reason.
    const std::string longDisplay(300, 'd'), longPassword(300, 'p');
    const std::pair<std::function<PORESULT()>, const char*> refused[] = {
        {[&] { return m_remote->CreateUser("eve", "3ve", longDisplay.c_str(), "", 0); }, "display text"},
        {[&] { return m_remote->CreateUser("eve", "3ve", "line\nfeed", "", 0); }, "control characters"},
        {[&] { return m_remote->CreateUser("eve", longPassword.c_str(), "", "", 0); }, "255"},
        {[&] { return m_remote->CreateUser("a-name-longer-than-31-characters", "pw", "", "", 0); }, "1 to 31"},
        {[&] { return bob->SetPassword(longPassword.c_str()); }, "255"},
        {[&] { return bob->ChangeName("bobby", longDisplay.c_str()); }, "display text"},
        {[&] { return bob->ChangeName("bob@home", "Bob"); }, "not allowed"},
    };
    for (const auto& [call, reason] : refused) {
        EXPECT_NE(call(), PO_OK) << reason;
        EXPECT_NE(GetLastPOError().find(reason), std::string::npos) << GetLastPOError();
    }
    bob->Release();
    CIMailBox* local = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", local), PO_OK);
    EXPECT_EQ(local->Activate(1), PO_OK);
    local->Activate(0);
    local->Release();
    EXPECT_EQ(m_remote->CreateUser("dave", "d4ve", "Dave", "", 0), PO_OK) << GetLastPOError();
}

} // namespace
