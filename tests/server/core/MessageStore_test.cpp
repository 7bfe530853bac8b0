// The message object over the real post-office store: a text written into a
// body stream, the message kept in a queue element, loaded again, copied and
// released, with the body gone exactly when its last holder lets go.
#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "server/core/Message.h"
#include "tests/postoffice/StoreFixture.h"

#include <gtest/gtest.h>

namespace {

class MessageStoreTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        SetMessagePostOffice(m_po);
        CIMailBox* mailbox = nullptr;
        ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, m_queue, mailbox), PO_OK);
        mailbox->Release();
    }
    void TearDown() override
    {
        SetMessagePostOffice(nullptr);
        StoreTest::TearDown();
    }

    // What the queue folder does: one element with the message, one more
    // holder of its body.
    std::string Queue(const CMessage& m)
    {
        COleStream s;
        EXPECT_EQ(m_queue.CreateStream(s, nullptr, STGM_WRITE_EXCLUSIVE, nullptr), PO_OK);
        {
            CArchive ar(&s, CArchive::store);
            m.Store(ar);
            ar.Close();
        }
        s.Close();
        m_po->AddStreamRef(m.GetBodyName().c_str());
        return s.GetFilePath();
    }
    CMessage* Unqueue(const std::string& element)
    {
        COleStream s;
        EXPECT_EQ(m_queue.OpenStream(s, element.c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_OK);
        CArchive ar(&s, CArchive::load);
        CMessage* m = CMessage::Load(ar);
        m_po->AddStreamRef(m->GetBodyName().c_str());
        return m;
    }

    CStorage m_queue;
};

} // namespace

TEST_F(MessageStoreTest, ABodyLivesWhileItsHoldersDo)
{
    std::string body, element;
    {
        CMessage m;
        m.Write("Subject: hello\r\nMessage-Id: <a@b>\r\n\r\nText\r\n");
        m.EndWrite();
        body = m.GetBodyName();
        element = Queue(m);
    }
    ASSERT_TRUE(BodyExists(body));
    {
        CMessagePtr loaded(Unqueue(element));
        EXPECT_TRUE(loaded->IsBodyReadable());
        loaded->ParseHeader();
        EXPECT_EQ(loaded->GetMessageId(), "<a@b>");
        EXPECT_EQ(loaded->m_nBodyStart, 37u);
        CMessage copy;
        copy.CopyFrom(*loaded);
        loaded.Reset();
        // The element goes, as the folder removes it.
        EXPECT_EQ(m_queue.DestroyElement(element.c_str()), PO_OK);
        m_po->ReleaseStreamRef(body.c_str());
        EXPECT_TRUE(BodyExists(body));
        CMemFile out;
        EXPECT_EQ(copy.CopyBodyTo(&out, 1000), copy.m_nEnd);
    }
    EXPECT_FALSE(BodyExists(body));
}

TEST_F(MessageStoreTest, EmptyTextIsReadableAndAMissingBodyIsNot)
{
    CMessage empty;
    empty.CreateStream(true);
    empty.EndWrite();
    EXPECT_TRUE(empty.IsBodyReadable());

    CMessage gone;
    gone.m_strBodyName = "NO-SUCH-BODY";
    EXPECT_FALSE(gone.IsBodyReadable());
    gone.PrepareSubmitted(false); // a name that was never ours is not released
}
