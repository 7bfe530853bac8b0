// The store's write-ahead log does not keep the room a large message took.
#include "StoreFixture.h"

#include "postoffice/Database.h"

#include <sqlite3.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Waits (functionally, not for speed) until done() holds.
template <class F>
bool Eventually(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class WriteAheadLogTest : public StoreTest {};

// A reader that still uses the log only delays giving it back.
TEST_F(WriteAheadLogTest, TheLogOfALargeMessageIsGivenBackOnceNoReaderUsesIt)
{
    const std::string wal = m_path + "-wal";
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM users;", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::string text(3 * po::Database::kWalKeep / 2, 'x');
    const std::string body = MakeBody(text);
    EXPECT_GT(FileSize(wal), text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(FileSize(wal), text.size()) << "given back under the reader";

    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    EXPECT_TRUE(Eventually([&] { return FileSize(wal) <= po::Database::kWalKeep; })) << FileSize(wal);
    EXPECT_GE(FileSize(m_path), text.size()); // it is in the file itself now

    // The body reads back whole from the file.
    COleStream s;
    ASSERT_EQ(m_po->OpenStream(s, body.c_str(), 0), PO_OK);
    EXPECT_TRUE(ReadAll(s) == text);
}

} // namespace
