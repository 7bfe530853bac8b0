// The store on a disk of its own that fills up: it refuses texts before the
// disk is full, keeps the room that deleting mail needs, and once mail is
// deleted gives the room back, without being opened again.
#include "StoreFixture.h"

#include "postoffice/Database.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kDiskMiB = 24;

class SmallDiskTest : public StoreTest {
protected:
    // A tmpfs of kDiskMiB over the test's folder, in a mount namespace of
    // this process's own, so that nothing of it is seen outside.
    void PrepareFolder() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a disk of its own needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        const std::string options = "size=" + std::to_string(kDiskMiB) + "m,mode=0700";
        ASSERT_EQ(::mount("tw-small-disk", m_dir.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
        m_mounted = true;
    }
    void TearDown() override
    {
        if (m_po)
            m_po->Release();
        m_po = nullptr;
        if (m_manager)
            m_manager->Release();
        m_manager = nullptr;
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
        StoreTest::TearDown();
    }
    CStorage Mailbox()
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, mailbox), PO_OK);
        if (mailbox)
            mailbox->Release();
        return storage;
    }
    // Stores a text of n bytes as a body (odd) or an element of the queue
    // (even); false when the store refused it.
    bool Store(size_t n, bool asBody, std::string& name)
    {
        const std::string text(n, char('a' + n % 26));
        COleStream s;
        if (asBody) {
            char buffer[260];
            if (m_po->CreateStream(s, buffer, sizeof buffer) != PO_OK)
                return false;
            s.Write(text.data(), text.size());
            if (m_po->CloseStream(s) != PO_OK)
                return false;
            name = buffer;
            return true;
        }
        CStorage queue = Mailbox();
        if (queue.CreateStream(s, nullptr, STGM_WRITE_EXCLUSIVE, nullptr) != PO_OK)
            return false;
        s.Write(text.data(), text.size());
        try {
            s.Close();
        } catch (...) {
            return false;
        }
        name = s.GetFilePath();
        return true;
    }

    bool m_mounted = false;
};

struct Stored {
    std::string name;
    size_t size;
    bool body;
};

TEST_F(SmallDiskTest, EightWritersFillTheDiskThenEveryDeletionIsKeptAndTheRoomComesBack)
{
    // Eight writers at once, so that the store puts several of them into
    // one commit, each until the store refuses one of its texts.
    std::mutex mutex;
    std::vector<Stored> stored;
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; w++) {
        writers.emplace_back([&, w] {
            std::mt19937 random(1234 + w);
            std::uniform_real_distribution<double> log2Size(12, 21); // 4 KiB - 2 MiB
            for (int i = 0;; i++) {
                const size_t n = size_t(std::exp2(log2Size(random)));
                std::string name;
                if (!Store(n, (i + w) % 2 == 1, name))
                    return;
                std::lock_guard<std::mutex> lock(mutex);
                stored.push_back({name, n, (i + w) % 2 == 1});
            }
        });
    }
    for (std::thread& t : writers)
        t.join();
    // What the larger texts left, small ones take, until none fits either.
    for (std::string name; Store(8192, true, name);)
        stored.push_back({name, 8192, true});
    ASSERT_GT(stored.size(), 8u);
    size_t largest = 0, total = 0;
    for (const Stored& s : stored) {
        largest = std::max(largest, s.size);
        total += s.size;
    }
    EXPECT_GT(total, size_t(kDiskMiB / 3) << 20) << "the disk was not filled";

    // Every deletion is kept, one after another without a pause.
    CStorage queue = Mailbox();
    int failed = 0;
    for (const Stored& s : stored) {
        const PORESULT rc = s.body ? m_po->ReleaseStreamRef(s.name.c_str()) : queue.DestroyElement(s.name.c_str());
        if (rc != PO_OK) {
            failed++;
            ADD_FAILURE() << "deleting " << s.name << " (" << s.size << " bytes) failed: " << GetLastPOError();
        }
        if (failed > 3)
            break;
    }
    ASSERT_EQ(failed, 0);
    EXPECT_TRUE(Names(queue).empty());

    // The room comes back: a text as large as the largest deleted is taken
    // again within a minute, by the same post office.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string name;
    bool again = false;
    while (!(again = Store(largest, true, name)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(again) << "a text of " << largest << " bytes is still refused: " << GetLastPOError();
    // And the disk goes on taking such texts, one after another.
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(Store(largest, i % 2 == 0, name)) << i << ": " << GetLastPOError();
}

// The disk as a crash can leave it: the last writes' log not yet copied into
// the file, and less free than the room kept for deletions (here another
// program's file took the rest). The log holds that room: deleting mail
// gives it back from the first write after the post office is opened again,
// not only once a round of the checkpointer has found the disk low.
TEST_F(SmallDiskTest, OpenedAgainOnAFullDiskTheFirstDeletionsFindTheRoomTheLogHolds)
{
    std::vector<std::string> names;
    for (int i = 0; i < 16; i++) {
        std::string name;
        ASSERT_TRUE(Store(512u << 10, false, name)) << i << ": " << GetLastPOError();
        names.push_back(name);
    }
    // In the file, and the log begun again.
    m_po->Release();
    m_po = nullptr;
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();

    // A reader keeps the checkpointer from copying the deletions' log.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM elements;", nullptr, nullptr, nullptr), SQLITE_OK);
    CStorage queue = Mailbox();
    for (size_t i = 0; i < names.size() / 2; i++)
        ASSERT_EQ(queue.DestroyElement(names[i].c_str()), PO_OK) << GetLastPOError();
    names.erase(names.begin(), names.begin() + names.size() / 2);
    // What a SIGKILL leaves on the disk: the file and its log as they are.
    char pattern[] = "/tmp/twpo-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string image = pattern;
    namespace fs = std::filesystem;
    fs::copy_file(m_path, image + "/po.tpo");
    fs::copy_file(m_path + "-wal", image + "/po.tpo-wal");
    ASSERT_GT(fs::file_size(image + "/po.tpo-wal"), 0u);
    queue = CStorage();
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    m_po->Release();
    m_po = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(m_path + suffix);
    fs::copy_file(image + "/po.tpo", m_path);
    fs::copy_file(image + "/po.tpo-wal", m_path + "-wal");
    fs::remove_all(image);

    // Another program fills the disk, but for a little, which the opening
    // needs (the log's index).
    const std::string filler = m_dir + "/filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64u << 10, 'f');
        off_t written = 0;
        for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
            written += n;
        ASSERT_EQ(::ftruncate(fd, written > (96 << 10) ? written - (96 << 10) : 0), 0);
        ::close(fd);
    }

    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    queue = Mailbox();
    for (const std::string& name : names)
        EXPECT_EQ(queue.DestroyElement(name.c_str()), PO_OK) << name << ": " << GetLastPOError();
    EXPECT_TRUE(Names(queue).empty());
}

} // namespace
