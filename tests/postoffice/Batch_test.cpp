/*
 * Checks that a batch of store changes is committed or dropped as a whole, covering queue
 * elements, message bodies and their reference counts. The fixture's post office holds the batch,
 * and changes made on the thread that began it wait for the outermost EndBatch, where 1 commits
 * and 0 drops. What remains is then read back from the queue.
 */
#include "tests/postoffice/StoreFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class BatchTest : public StoreTest {
protected:
    CStorage Queue()
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, mailbox), PO_OK);
        // Only the storage is handed on, so the mailbox reference is given back here.
        mailbox->Release();
        return storage;
    }
};

TEST_F(BatchTest, ABatchCommitsAllItsChangesOrNone)
{
    CStorage queue = Queue();
    std::string kept = MakeBody("kept");

    ASSERT_EQ(m_po->BeginBatch(), PO_OK);
    PutElement(queue, "one");
    std::string dropped = MakeBody("dropped");
    EXPECT_EQ(m_po->AddStreamRef(kept.c_str()), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(kept.c_str()), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(kept.c_str()), PO_OK); // would remove it
    ASSERT_EQ(m_po->EndBatch(0), PO_OK);
    EXPECT_TRUE(Names(queue).empty());
    EXPECT_FALSE(BodyExists(dropped));
    EXPECT_TRUE(BodyExists(kept));

    // Nested: the outermost end decides.
    ASSERT_EQ(m_po->BeginBatch(), PO_OK);
    PutElement(queue, "two");
    ASSERT_EQ(m_po->BeginBatch(), PO_OK);
    PutElement(queue, "three");
    ASSERT_EQ(m_po->EndBatch(1), PO_OK);
    EXPECT_TRUE(Names(queue).empty()); // reads see it once it is committed
    ASSERT_EQ(m_po->EndBatch(1), PO_OK);

    // Reopening the post office shows that the elements were really stored, in the order they were
    // put.
    m_po->Release();
    m_po = nullptr;
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK);
    CStorage again = Queue();
    auto names = Names(again);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadElement(again, names[0]), "two");
    EXPECT_EQ(ReadElement(again, names[1]), "three");
    EXPECT_EQ(m_po->EndBatch(1), PO_E_FAILED); // none open
}

// Another thread's writes wait for the batch and are not part of it.
TEST_F(BatchTest, OtherThreadsWriteAfterTheBatchNotInIt)
{
    CStorage queue = Queue();
    ASSERT_EQ(m_po->BeginBatch(), PO_OK);
    PutElement(queue, "batch");
    std::thread other([&] {
        CStorage mine = queue;
        PutElement(mine, "other");
        std::string body = MakeBody("other body");
        EXPECT_EQ(m_po->AddStreamRef(body.c_str()), PO_OK);
    });
    std::string body = MakeBody("batch body");
    EXPECT_EQ(m_po->AddStreamRef(body.c_str()), PO_OK);
    // The batch must end before the join: the other thread's writes may be waiting for it, and
    // joining first would then never return.
    ASSERT_EQ(m_po->EndBatch(0), PO_OK);
    other.join();
    auto names = Names(queue);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(ReadElement(queue, names[0]), "other");
    EXPECT_FALSE(BodyExists(body));
}

} // namespace
