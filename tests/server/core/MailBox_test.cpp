#include "server/core/MailBox.h"

#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "server/core/Message.h"
#include "tests/postoffice/StoreFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class MailBoxTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
    }
    void TearDown() override
    {
        m_folder.Reset();
        SetMessagePostOffice(nullptr);
        StoreTest::TearDown();
    }

    // The server's incoming queue, as the server opens it.
    CMailBox* OpenQueue()
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, mailbox), PO_OK);
        auto* folder = new CMailBox(storage, mailbox, "MailBox: SmtpIn");
        mailbox->Release();
        return folder;
    }

    // Stores a message with its own body into the folder; returns the body.
    std::string Put(CMailBox* folder, const std::string& id, const std::string& text = "Subject: t\r\n\r\nhi\r\n")
    {
        CMessage m;
        m.CreateStream(true);
        m.Write(text);
        m.EndWrite();
        m.m_strMessageId = id;
        m.m_sender = CRcpt("from@example.org");
        m.m_rcpts.Add(new CRcpt(id + "@example.net"));
        folder->PutMessage(&m);
        return m.GetBodyName();
    }

    // The Message-Ids of one pass from the start.
    static std::vector<std::string> Walk(CMailBox* folder)
    {
        std::vector<std::string> ids;
        folder->Rewind();
        while (CMessage* m = folder->GetNextMessage()) {
            ids.push_back(m->GetMessageId());
            delete m;
        }
        return ids;
    }

    void Restart()
    {
        m_folder.Reset();
        SetMessagePostOffice(nullptr);
        m_po->Release();
        m_po = nullptr;
        ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK);
        SetMessagePostOffice(m_po);
        m_folder.Reset(OpenQueue());
    }

    CMailBoxPtr m_folder;
};

TEST_F(MailBoxTest, PutWalkRemoveAndCountSurviveARestart)
{
    m_folder.Reset(OpenQueue());
    std::string b1 = Put(m_folder.Get(), "one", "Subject: one\r\n\r\nfirst\r\n");
    std::string b2 = Put(m_folder.Get(), "two");
    std::string b3 = Put(m_folder.Get(), "three");
    EXPECT_EQ(m_folder->GetMessageCount(), 3);

    Restart();
    EXPECT_EQ(m_folder->GetMessageCount(), 3);
    EXPECT_EQ(Walk(m_folder.Get()), (std::vector<std::string>{"one", "two", "three"}));

    m_folder->Rewind();
    CMessagePtr first(m_folder->GetNextMessage());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->m_strElementName, m_folder->GetCurrentElement());
    EXPECT_EQ(m_folder->GetCurrentBody(), b1);
    ASSERT_EQ(first->m_rcpts.GetSize(), 1);
    EXPECT_EQ(first->m_rcpts[0]->m_strAddress, "one@example.net");
    EXPECT_EQ(first->m_sender.m_strAddress, "from@example.org");
    m_folder->RemoveCurrentMessage();
    EXPECT_TRUE(m_folder->GetCurrentElement().empty());
    // The loaded object still holds the text until it goes.
    CMemFile text;
    EXPECT_EQ(first->CopyBodyTo(&text, 0xFFFFFFFFu), 23u);
    EXPECT_EQ(text.Data(), "Subject: one\r\n\r\nfirst\r\n");
    first.Reset();
    EXPECT_FALSE(BodyExists(b1));
    EXPECT_TRUE(BodyExists(b2));

    Restart();
    EXPECT_EQ(m_folder->GetMessageCount(), 2);
    EXPECT_EQ(Walk(m_folder.Get()), (std::vector<std::string>{"two", "three"}));
    m_folder->DeleteAllMessages();
    EXPECT_EQ(m_folder->GetMessageCount(), 0);
    EXPECT_FALSE(BodyExists(b2));
    EXPECT_FALSE(BodyExists(b3));
}

TEST_F(MailBoxTest, CountLeavesTheWalkAtTheEndUntilRewind)
{
    m_folder.Reset(OpenQueue());
    Put(m_folder.Get(), "a");
    EXPECT_EQ(m_folder->GetMessageCount(), 1);
    EXPECT_EQ(m_folder->GetNextMessage(), nullptr);
    m_folder->Rewind();
    CMessagePtr m(m_folder->GetNextMessage());
    EXPECT_TRUE(m);
}

TEST_F(MailBoxTest, MessagePutDuringAWalkIsMetAfterRewind)
{
    m_folder.Reset(OpenQueue());
    Put(m_folder.Get(), "a");
    CMessagePtr a(m_folder->GetNextMessage());
    ASSERT_TRUE(a);
    CMailBoxPtr other(OpenQueue());
    Put(other.Get(), "b");
    delete m_folder->GetNextMessage(); // may or may not meet it
    EXPECT_EQ(Walk(m_folder.Get()), (std::vector<std::string>{"a", "b"}));
}

// Elements that do not load are passed over in the same pass: a damaged
// archive and one whose message text is gone are removed, the good message
// behind them comes first.
TEST_F(MailBoxTest, UnreadableElementsDoNotStallTheWalk)
{
    m_folder.Reset(OpenQueue());
    std::string damaged = PutElement(m_folder->GetStorage(), std::string("\xFF\xFF\x13\x01\x08\x00Garbage!", 14));
    std::string truncated;
    {
        // A message archive cut short.
        CMessage m;
        m.m_strMessageId = "cut";
        CMemFile bytes;
        CArchive ar(&bytes, CArchive::store);
        m.Store(ar);
        ar.Close();
        truncated = PutElement(m_folder->GetStorage(), bytes.Data().substr(0, bytes.Data().size() / 2));
    }
    std::string lost = Put(m_folder.Get(), "lost");
    // The text is dropped behind the folder's back.
    EXPECT_EQ(m_po->ReleaseStreamRef(lost.c_str()), PO_OK);
    EXPECT_FALSE(BodyExists(lost));
    Put(m_folder.Get(), "good");

    m_folder->Rewind();
    CMessagePtr m(m_folder->GetNextMessage());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetMessageId(), "good");
    EXPECT_EQ(m_folder->GetNextMessage(), nullptr);
    EXPECT_EQ(m_folder->GetMessageCount(), 1);
    EXPECT_EQ(Names(m_folder->GetStorage()), (std::vector<std::string>{m->m_strElementName}));
}

// A worker and a user removing the same element give its hold on the body
// back once: the other element that shares the body keeps it.
TEST_F(MailBoxTest, TwoRemoversOfOneElementReleaseItsBodyOnce)
{
    m_folder.Reset(OpenQueue());
    std::string body;
    {
        CMessage m;
        m.CreateStream(true);
        m.Write("shared\r\n");
        m.EndWrite();
        m.m_strMessageId = "x";
        m_folder->PutMessage(&m);
        m_folder->PutMessage(&m);
        body = m.GetBodyName();
    }
    m_folder->Rewind();
    CMessagePtr first(m_folder->GetNextMessage());
    ASSERT_TRUE(first);
    std::string element = m_folder->GetCurrentElement();

    CMailBoxPtr user(OpenQueue());
    user->RemoveMessage(element.c_str(), body.c_str());
    m_folder->RemoveCurrentMessage();
    user->RemoveMessage(element.c_str(), body.c_str());
    first.Reset();
    EXPECT_TRUE(BodyExists(body));
    EXPECT_EQ(m_folder->GetMessageCount(), 1);

    m_folder->DeleteAllMessages();
    EXPECT_FALSE(BodyExists(body));
}

// An element that takes over the message's hold counts the text once: the
// text stays after the message is gone and goes with the element. When the
// element cannot be stored, the message keeps its hold and gives it back.
TEST_F(MailBoxTest, AnElementTakingTheMessagesHoldCountsTheTextOnce)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "Alice", "", 0), PO_OK);
    CMailBoxPtr alice(CMailBox::Open("alice"));
    ASSERT_TRUE(alice);
    auto newMessage = [] {
        auto m = std::make_unique<CMessage>();
        m->CreateStream(true);
        m->Write("Subject: t\r\n\r\nhi\r\n");
        m->EndWrite();
        m->m_strMessageId = "x";
        return m;
    };
    auto kept = newMessage();
    const std::string body = kept->GetBodyName();
    alice->PutMessageTakingHold(kept.get());
    EXPECT_FALSE(kept->HoldsBody());
    kept.reset();
    EXPECT_TRUE(BodyExists(body));
    EXPECT_EQ(alice->GetMessageCount(), 1);
    alice->DeleteAllMessages();
    EXPECT_FALSE(BodyExists(body));

    auto refused = newMessage();
    const std::string other = refused->GetBodyName();
    ASSERT_EQ(m_po->RemoveUser("alice"), PO_OK);
    EXPECT_ANY_THROW(alice->PutMessageTakingHold(refused.get()));
    EXPECT_TRUE(refused->HoldsBody());
    refused.reset();
    EXPECT_FALSE(BodyExists(other));
}

TEST_F(MailBoxTest, OpenFindsUsersAndAliasesOnly)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "Alice", "", 0), PO_OK);
    CIMailBox* alice = nullptr;
    ASSERT_EQ(m_po->OpenMailBox("alice", alice), PO_OK);
    ASSERT_EQ(alice->AddAlias("al"), PO_OK);
    alice->Release();

    CMailBoxPtr byName(CMailBox::Open("alice"));
    ASSERT_TRUE(byName);
    Put(byName.Get(), "m1");
    CMailBoxPtr byAlias(CMailBox::Open("al"));
    ASSERT_TRUE(byAlias);
    EXPECT_EQ(byAlias->GetMessageCount(), 1);
    EXPECT_FALSE(CMailBoxPtr(CMailBox::Open("nobody")));
}

} // namespace
