// The queue folder and the message's body holds over a store whose writes
// fail (a full disk, a failing device): whatever write fails, a message is
// afterwards still queued or not queued at all, and a body lives exactly as
// long as something names it.
#include "postoffice/FaultInjection.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "tests/postoffice/StoreFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StoreFaultsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        CIMailBox* mailbox = nullptr;
        ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, m_storage, mailbox), PO_OK);
        m_folder.Reset(new CMailBox(m_storage, mailbox, "MailBox: SmtpIn"));
        mailbox->Release();
    }
    void TearDown() override
    {
        FailStoreWritesForTests(0, false);
        m_folder.Reset();
        SetMessagePostOffice(nullptr);
        StoreTest::TearDown();
    }

    // A message with a stored text of its own.
    static void Fill(CMessage& m, const std::string& id)
    {
        m.CreateStream(true);
        m.Write("Subject: t\r\n\r\nhi\r\n");
        m.EndWrite();
        m.m_strMessageId = id;
        m.m_sender = CRcpt("from@example.org");
        m.m_rcpts.Add(new CRcpt("to@example.net"));
    }

    // How many holders a body has, found by giving them back one by one
    // until it is gone (the body is gone afterwards).
    int HoldersOf(const std::string& body)
    {
        int holders = 0;
        while (BodyExists(body) && holders < 100) {
            m_po->ReleaseStreamRef(body.c_str());
            ++holders;
        }
        return holders;
    }

    CStorage m_storage;
    CMailBoxPtr m_folder;
};

} // namespace

TEST_F(StoreFaultsTest, APutThatFailsAtAnyWriteLeavesTheElementAndItsHoldTogetherOrNeither)
{
    for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("failing write " + std::to_string(nth));
        std::string body;
        {
            CMessage m;
            Fill(m, "<put@x>");
            body = m.GetBodyName();
            FailStoreWritesForTests(nth, false);
            bool stored = true;
            try {
                m_folder->PutMessage(&m);
            } catch (const CFileException&) {
                stored = false;
            }
            FailStoreWritesForTests(0, false);
            EXPECT_EQ(Names(m_storage).size(), stored ? 1u : 0u);
        }
        // The message object let go of its own hold: what is left is the
        // element's, if the element is there.
        const size_t elements = Names(m_storage).size();
        EXPECT_EQ(HoldersOf(body), int(elements));
        for (const std::string& name : Names(m_storage))
            m_storage.DestroyElement(name.c_str());
    }
}

TEST_F(StoreFaultsTest, AHoldTheStoreDidNotCountIsNeverGivenBack)
{
    std::string body;
    {
        CMessage m;
        Fill(m, "<load@x>");
        body = m.GetBodyName();
        m_folder->PutMessage(&m);
    }
    // Loading: the object's own hold fails to be counted. The walker hears
    // of it, the element stays, and dropping the object releases nothing.
    m_folder->Rewind();
    FailStoreWritesForTests(1, false);
    EXPECT_THROW(CMessagePtr(m_folder->GetNextMessage()), CFileException);
    FailStoreWritesForTests(0, false);
    EXPECT_EQ(Names(m_storage).size(), 1u);
    EXPECT_TRUE(m_folder->GetCurrentElement().empty());

    // Attaching: the copy says it holds nothing and gives nothing back.
    {
        CMessage copy;
        FailStoreWritesForTests(1, true);
        EXPECT_THROW(copy.AttachBody(body), CFileException);
        FailStoreWritesForTests(0, false);
        EXPECT_FALSE(copy.HoldsBody());
    }
    // The element's hold is the only one: the body is still there, and it
    // goes with the last holder.
    m_folder->Rewind();
    CMessagePtr loaded(m_folder->GetNextMessage());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->IsBodyReadable());
    m_folder->RemoveCurrentMessage();
    EXPECT_TRUE(BodyExists(body));
    loaded.Reset();
    EXPECT_FALSE(BodyExists(body));
}
