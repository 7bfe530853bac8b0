// Reads on many threads at once, while another thread writes.
#include "tests/postoffice/StoreFixture.h"

#include "postoffice/Database.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class ReadersTest : public StoreTest {
protected:
    CStorage Queue()
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, mailbox), PO_OK);
        mailbox->Release();
        return storage;
    }
    // Element n: its number, then filler up to a length that differs from
    // element to element (some of them span several stored chunks).
    static std::string Text(int n)
    {
        std::string text = std::to_string(n) + ":";
        text.resize(1000 + size_t(n % 7) * 40000, char('a' + n % 26));
        return text;
    }
};

// Every element a reader meets is whole: what one write stored, never part of
// it, however many readers run beside the writer.
TEST_F(ReadersTest, ReadersOnManyThreadsSeeWholeElementsWhileAWriterCommits)
{
    constexpr int kElements = 60;
    constexpr int kReaders = 12;
    std::atomic<bool> writing{true};
    std::atomic<int> seen{0};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        CStorage queue = Queue();
        for (int n = 0; n < kElements; n++)
            PutElement(queue, Text(n));
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&] {
            CStorage queue = Queue();
            bool last = false;
            while (!last) {
                last = !writing;
                for (const std::string& name : Names(queue)) {
                    const std::string text = ReadElement(queue, name);
                    const int n = std::atoi(text.c_str());
                    if (text != Text(n))
                        bad++;
                    seen++;
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(seen.load(), kElements * kReaders); // the last pass of each saw them all
    CStorage queue = Queue();
    EXPECT_EQ(Names(queue).size(), size_t(kElements));
}

// Threads come and go (a session each); the connections they read through
// stay within the pool's bound and are used again.
TEST_F(ReadersTest, ReadConnectionsStayBoundedAsThreadsComeAndGo)
{
    CStorage queue = Queue();
    const std::string name = PutElement(queue, "kept");
    auto db = po::Database::Open(m_path);
    for (int round = 0; round < 5; round++) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 40; t++)
            threads.emplace_back([&] {
                CStorage mine = queue;
                EXPECT_EQ(ReadElement(mine, name), "kept");
            });
        for (auto& t : threads)
            t.join();
        EXPECT_LE(db->ReadConnectionsOpen(), db->ReadConnectionLimit());
        EXPECT_GE(db->ReadConnectionsOpen(), 1u);
    }
}

// A read inside a batch sees what was committed, not the batch's own writes;
// a write inside the batch sees them (it runs on the batch's connection).
TEST_F(ReadersTest, InsideABatchReadsSeeTheLastCommitAndWritesSeeTheBatch)
{
    CStorage queue = Queue();
    const std::string body = MakeBody("text");
    ASSERT_EQ(m_po->BeginBatch(), PO_OK);
    const std::string element = PutElement(queue, "in the batch");
    EXPECT_TRUE(Names(queue).empty());
    EXPECT_EQ(ReadElement(queue, element), "<missing>");
    // The removal finds the element the batch wrote.
    EXPECT_EQ(queue.DestroyElement(element.c_str()), PO_OK);
    // The body's last holder lets go inside the batch: gone for the batch's
    // writes (a second release finds nothing), still there for reads.
    EXPECT_EQ(m_po->ReleaseStreamRef(body.c_str()), PO_OK);
    EXPECT_NE(m_po->ReleaseStreamRef(body.c_str()), PO_OK);
    EXPECT_TRUE(BodyExists(body));
    ASSERT_EQ(m_po->EndBatch(1), PO_OK);
    EXPECT_TRUE(Names(queue).empty());
    EXPECT_FALSE(BodyExists(body));
}

// A post office of the earlier format, whose chunks sat in a table without
// row ids, is brought to the current one when opened, its texts unchanged.
TEST_F(ReadersTest, AFileOfTheEarlierFormatIsUpgradedWithItsTextsKept)
{
    CStorage queue = Queue();
    const std::string big(150000, 'x'); // three chunks
    const std::string element = PutElement(queue, big + "end");
    const std::string body = MakeBody("Subject: old\r\n\r\nbody\r\n");
    queue = CStorage();
    m_po->Release();
    m_po = nullptr;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;"
                           "CREATE TABLE chunk_v1(content INTEGER NOT NULL, idx INTEGER NOT NULL,"
                           " data BLOB NOT NULL, PRIMARY KEY(content, idx)) WITHOUT ROWID;"
                           "INSERT INTO chunk_v1 SELECT content, idx, data FROM chunk;"
                           "DROP TABLE chunk; ALTER TABLE chunk_v1 RENAME TO chunk;"
                           "PRAGMA user_version=1; COMMIT;"
                           // Files of earlier builds keep the pages of deleted mail for good.
                           "PRAGMA auto_vacuum=NONE; VACUUM;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CStorage again = Queue();
    EXPECT_EQ(ReadElement(again, element), big + "end");
    COleStream s;
    ASSERT_EQ(m_po->OpenStream(s, body.c_str(), 0), PO_OK);
    EXPECT_EQ(ReadAll(s), "Subject: old\r\n\r\nbody\r\n");
    s.Close();

    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT sql FROM sqlite_master WHERE name = 'chunk'),"
                                 " (SELECT user_version FROM pragma_user_version),"
                                 " (SELECT auto_vacuum FROM pragma_auto_vacuum)",
                                 -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    EXPECT_EQ(sql.find("WITHOUT ROWID"), std::string::npos) << sql;
    EXPECT_EQ(sqlite3_column_int(q, 1), po::PO_SCHEMA_VERSION);
    EXPECT_EQ(sqlite3_column_int(q, 2), 2) << "the file can give the pages of deleted mail back to the disk";
    sqlite3_finalize(q);
    sqlite3_close(db);
}

} // namespace
