#include "postoffice/LogKeeper.h"

#include "platform/DiskSpace.h"
#include "postoffice/Connection.h"
#include "postoffice/ProcessTurn.h"
#include "postoffice/StoreError.h"

#include <sqlite3.h>

#include <algorithm>
#include <sys/stat.h>

namespace po {

namespace {
uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Below this much free disk the log is given back as soon as it can be, and
// checkpointed after every commit rather than every kCheckpointPages.
constexpr uint64_t kLowDisk = 64u << 20;
// How long a check of the room waits, at most, for the log to be given back.
constexpr auto kLowRoundWait = std::chrono::seconds(1);
// A round that left work behind (a reader on the log, a full disk) is tried
// again after a pause that doubles up to the longest; while writes go on,
// their own rounds come meanwhile.
constexpr auto kRetryFirst = std::chrono::milliseconds(250);
constexpr auto kRetryLongest = std::chrono::seconds(2);
// A log this long is made to begin again from its start.
constexpr int kRestartPages = 2 * LogKeeper::kCheckpointPages;
// How long the writes wait, at most, for readers to leave the log.
constexpr int kReaderWaitMs = 8;
// How long a writer that gives the log back for deletions waits, at most,
// for readers to leave it.
constexpr auto kDeletionLogWait = std::chrono::milliseconds(500);
// Free pages a low disk leaves in the file, for small texts to take without
// the file growing.
constexpr uint64_t kFreeKeep = 1u << 20;
// The most pages one step of giving them back moves: the writes wait for it.
constexpr uint64_t kGiveBackStepPages = 4096;
// The room kept for deletions grows with the file: deleting a text writes
// about a hundredth of its size into the log (the rows of its chunks, the
// free-page lists and the page maps; deleting all of a file of 1 MB texts at
// once, a seventieth of it), so a sixty-fourth of the file lets any one text
// go, or many one after another (KeepDeletionRoom).
constexpr uint64_t kDeletionShare = 64;

// A count the store keeps (pages, free pages); never below 0.
uint64_t PragmaCount(Connection& c, const char* sql)
{
    Stmt s = c.Prepare(sql);
    return s.Step() ? uint64_t(std::max<int64_t>(s.Int(0), 0)) : 0;
}

// The room a text of n bytes takes in the log and in the file: its chunks'
// pages with their headers, the tables' own pages, rounded up.
uint64_t TextCost(uint64_t n)
{
    return n + n / 8 + 4096;
}

// A pragma's value, or fallback when the store cannot say.
int64_t PragmaOr(Connection& c, const char* sql, int64_t fallback)
{
    try {
        Stmt s = c.Prepare(sql);
        return s.Step() ? s.Int(0) : fallback;
    } catch (const StoreError&) {
        return fallback;
    }
}
} // namespace

LogKeeper::LogKeeper(const std::string& path, Connection& write, std::unique_ptr<Connection> checkpoint,
                     ProcessTurn& turn, ReadFn read)
    : m_path(path), m_write(write), m_turn(turn), m_read(std::move(read)), m_checkpoint(std::move(checkpoint))
{
    const int64_t pageSize = PragmaOr(write, "PRAGMA page_size", 0);
    if (pageSize > 0)
        m_pageSize = uint64_t(pageSize);
    const int64_t cache = PragmaOr(write, "PRAGMA cache_size", 0);
    if (cache != 0)
        m_cacheBytes = cache < 0 ? uint64_t(-cache) * 1024 : uint64_t(cache) * m_pageSize;
    // A log that began again from its start is cut back to this on the next
    // commit, so a large message does not leave a large log behind for good.
    // Deleted mail is not overwritten with zeros in the pages it leaves free
    // (only in pages that are written anyway), as a deleted file's blocks
    // are not: zeroing them put a copy of every deleted message's size
    // through the log, so that deleting mail on a full disk needed the room
    // it was to free.
    const std::string pragmas =
        "PRAGMA journal_size_limit=" + std::to_string(kWalKeep) + "; PRAGMA secure_delete=FAST;";
    sqlite3_exec(write.Handle(), pragmas.c_str(), nullptr, nullptr, nullptr);
    // The hook takes the place of SQLite's own checkpoint at commit, which
    // would copy the log on the committing thread while every other writer
    // waits for it.
    sqlite3_wal_hook(write.Handle(), &LogKeeper::OnWalCommit, this);
    // The checkpointer never waits for a lock: what it cannot do now it does
    // on a later round.
    sqlite3_busy_timeout(m_checkpoint->Handle(), 0);
    // Whether the disk is low is known from the start: a post office opened
    // on a full disk (after a crash, with its last writes' log still to be
    // copied) keeps the room for deletions from its first write, not from
    // the first round that finds the disk low.
    uint64_t disk = 0;
    if (tw::GetFreeDiskSpace(m_path, disk))
        NoteDisk(disk, FileSize(m_path + "-wal"));
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
}

LogKeeper::~LogKeeper()
{
    {
        std::lock_guard<std::mutex> lock(m_ckptMutex);
        m_ckptStop = true;
    }
    m_ckptWake.notify_all();
    if (m_checkpointer.joinable())
        m_checkpointer.join();
}

void LogKeeper::BeforeTransaction()
{
    KeepDeletionRoom();
    m_txnTexts = 0;
}

int LogKeeper::OnWalCommit(void* self, sqlite3*, const char*, int pages)
{
    auto* keeper = static_cast<LogKeeper*>(self);
    const uint64_t now = uint64_t(std::max(pages, 0));
    // Fewer pages than after the last commit: the log began again from its
    // start, and none of it is copied yet.
    if (keeper->m_walPages.exchange(now) > now)
        keeper->m_walCopied = 0;
    const uint64_t step = keeper->m_lowDisk.load(std::memory_order_relaxed) ? 1 : kCheckpointPages;
    if (now >= keeper->m_walCopied.load() + step && !keeper->m_ckptWanted.exchange(true)) {
        std::lock_guard<std::mutex> lock(keeper->m_ckptMutex);
        keeper->m_ckptWake.notify_one();
    }
    return SQLITE_OK;
}

bool LogKeeper::Checkpoint(bool truncate)
{
    sqlite3* db = m_checkpoint->Handle();
    int logged = 0, copied = 0;
    // First without holding anyone up: a passive checkpoint copies what no
    // reader still needs while the writers go on.
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) != SQLITE_OK)
        return false;
    m_walCopied = uint64_t(std::max(copied, 0));
    const uint64_t walSize = FileSize(m_path + "-wal");
    truncate = (truncate || walSize > kWalKeep) && walSize > 0;
    if (!truncate && logged < kRestartPages)
        return logged == copied;
    // A reader still on an old part of the log: the writes are not held up
    // for it, the next round tries again.
    if (logged - copied > kCheckpointPages / 4)
        return false;
    // The log begins again from its start only at a write that finds all of
    // it copied and no reader in it, a moment that writes coming one after
    // another may never leave. So once the log is long (or is to be given
    // back) this process's writes wait, on the commit lock they queue on
    // anyway, while the tail is copied (little: the pass above did the bulk)
    // and the readers in the log finish the statement they are in.
    std::lock_guard<std::mutex> gate(m_write.Mutex());
    sqlite3_busy_timeout(db, kReaderWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                             &logged, &copied);
    sqlite3_busy_timeout(db, 0);
    return rc == SQLITE_OK;
}

void LogKeeper::CheckpointLoop()
{
    std::unique_lock<std::mutex> lock(m_ckptMutex);
    auto retry = kRetryFirst;
    bool behind = false, truncatePending = false;
    for (;;) {
        auto asked = [&] { return m_ckptStop || m_ckptWanted || m_truncateAsked; };
        if (behind)
            m_ckptWake.wait_for(lock, retry, asked);
        else
            m_ckptWake.wait(lock, asked);
        if (m_ckptStop)
            break;
        truncatePending = truncatePending || m_truncateAsked;
        m_truncateAsked = false;
        m_ckptWanted = false;
        // What is logged now is this round's: commits meanwhile ask for the
        // next one only once kCheckpointPages more came.
        m_walCopied = m_walPages.load();
        m_roundsStarted++;
        lock.unlock();
        uint64_t disk = 0;
        if (tw::GetFreeDiskSpace(m_path, disk))
            NoteDisk(disk, FileSize(m_path + "-wal"));
        truncatePending = truncatePending || m_lowDisk;
        const bool done = Checkpoint(truncatePending) && (!m_lowDisk || GiveBackFreePages());
        lock.lock();
        m_roundsDone++;
        m_ckptDone.notify_all();
        if (done) {
            behind = truncatePending = false;
            retry = kRetryFirst;
        } else {
            retry = behind ? std::min<std::chrono::milliseconds>(retry * 2, kRetryLongest) : kRetryFirst;
            behind = true;
        }
    }
}

uint64_t LogKeeper::Owed(Connection& c)
{
    // The pages the log holds beyond the end of the file: a checkpoint has to
    // grow the file by that much before it can give the log back.
    const uint64_t pages = PragmaCount(c, "PRAGMA page_count");
    const uint64_t file = FileSize(m_path);
    return pages * m_pageSize > file ? pages * m_pageSize - file : 0;
}

uint64_t LogKeeper::FreePageBytes(Connection& c)
{
    // Pages that deleted mail left: new text takes them before the file grows.
    return PragmaCount(c, "PRAGMA freelist_count") * m_pageSize;
}

void LogKeeper::NoteDisk(uint64_t disk, uint64_t wal)
{
    m_lowDisk = disk < kLowDisk || disk < wal;
}

void LogKeeper::AskForRound()
{
    std::lock_guard<std::mutex> lock(m_ckptMutex);
    m_truncateAsked = true;
    m_ckptWake.notify_one();
}

uint64_t LogKeeper::DeletionRoom() const
{
    return kStoreMargin + FileSize(m_path) / kDeletionShare;
}

void LogKeeper::EnsureRoomFor(Connection& c, uint64_t length)
{
    uint64_t disk = 0;
    if (!tw::GetFreeDiskSpace(m_path, disk))
        return;
    const uint64_t cost = TextCost(length);
    const uint64_t reused = FreePageBytes(c);
    // The texts stored before in this transaction are not all in the log
    // yet: what the page cache holds of them goes there at the commit, and
    // the disk does not show it. (Their growth of the file is in Owed, which
    // counts the pages of the transaction, and the free pages they took are
    // gone from reused.)
    const uint64_t waiting = std::min(m_txnTexts, m_cacheBytes);
    // The text goes into the log, then into free pages of the file or onto
    // its end; what the log already owes the file comes first. A commit that
    // left the file unable to take what its log holds would leave the log
    // stuck, and every later write (deleting mail too) with it.
    const uint64_t need = cost + waiting + (cost > reused ? cost - reused : 0) + Owed(c) + DeletionRoom();
    if (need > disk) {
        m_lowDisk = true;
        AskForRound(); // free pages go back to the disk meanwhile
        throw StoreError(PO_E_FAILED, "not enough room on the disk of " + m_path + " for a text of " +
                                          std::to_string(length) + " bytes");
    }
    m_txnTexts += cost;
}

void LogKeeper::KeepDeletionRoom()
{
    if (!m_lowDisk)
        return;
    uint64_t disk = 0;
    if (FileSize(m_path + "-wal") == 0 || !tw::GetFreeDiskSpace(m_path, disk) || disk >= DeletionRoom())
        return;
    // The log holds only what is in the file's pages already or what the
    // texts' room checks left room for, so it can be copied; readers in it
    // are waited for a moment (they are in one statement).
    ProcessTurn::ShortWait wait(m_turn, kDeletionLogWait);
    sqlite3_wal_checkpoint_v2(m_write.Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

bool LogKeeper::GiveBackFreePages()
{
    Connection& c = *m_checkpoint;
    sqlite3* db = c.Handle();
    // A file of an earlier build that has not been made able to yet.
    if (PragmaCount(c, "PRAGMA auto_vacuum") != 2)
        return true;
    // Log bytes per page given back: at worst each page moved from the end
    // writes itself, the page that points to it and a share of the free-page
    // lists and page maps; mostly the pages at the end are free ones and cost
    // nearly nothing. Each step goes by what the last one took, doubled.
    const uint64_t frame = m_pageSize + 24, worst = 3 * frame;
    bool failedOnce = false;
    for (;;) {
        const uint64_t free = PragmaCount(c, "PRAGMA freelist_count");
        const uint64_t keep = kFreeKeep / m_pageSize;
        if (free <= keep)
            return true;
        uint64_t disk = 0;
        if (!tw::GetFreeDiskSpace(m_path, disk))
            return true;
        // The step's log may take what the disk has beyond half the room
        // kept for deletions (the log is given back right after it).
        const uint64_t spare = disk > DeletionRoom() / 2 ? disk - DeletionRoom() / 2 : 0;
        const uint64_t perPage = m_logPerPage ? m_logPerPage : worst;
        const uint64_t pages = std::min({free - keep, spare / perPage, kGiveBackStepPages});
        if (pages == 0)
            return false;
        bool moved = false;
        {
            std::lock_guard<std::mutex> gate(m_write.Mutex());
            sqlite3_busy_timeout(db, kReaderWaitMs);
            const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
            moved = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            const uint64_t logged = FileSize(m_path + "-wal");
            // Given back only once the log is in the file; a full disk
            // left the failed step's pages in the log, which this gives back.
            const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(db, 0);
            if (rc != SQLITE_OK)
                return false;
            if (moved)
                m_logPerPage = std::max(frame, 2 * logged / pages);
        }
        if (!moved) {
            // The disk could not take the step's log: once more with the
            // worst case, then leave it for a later round.
            if (failedOnce || perPage == worst)
                return false;
            failedOnce = true;
            m_logPerPage = worst;
            continue;
        }
        if (PragmaCount(c, "PRAGMA freelist_count") >= free)
            return true; // nothing more goes
    }
}

bool LogKeeper::Room(uint64_t& bytes, uint64_t wanted)
{
    uint64_t disk = 0;
    if (!tw::GetFreeDiskSpace(m_path, disk))
        return false;
    uint64_t wal = FileSize(m_path + "-wal");
    NoteDisk(disk, wal);
    uint64_t owed = 0, reused = 0, margin = DeletionRoom();
    auto read = [&] {
        try {
            m_read([&](Connection& c) {
                owed = Owed(c);
                reused = FreePageBytes(c);
            });
        } catch (const StoreError&) {
            return false;
        }
        return true;
    };
    // Once the log is in the file, the log is given back; a text then goes
    // into the log and from there into free pages or onto the file's end, so
    // with few free pages it needs its room twice over for a while.
    auto roomOf = [&](uint64_t gained) {
        const uint64_t spent = owed + margin;
        const uint64_t real = gained > spent ? gained - spent : 0;
        const uint64_t room = real <= reused ? real : (real + reused) / 2;
        // In text: TextCost's share of the pages.
        return room - room / 9;
    };
    if (!read())
        return false;
    if (m_lowDisk && wal > 0 && roomOf(disk) < wanted) {
        // Only the log's room would do: give the log back now rather than
        // when it is next checkpointed, and wait a moment for it, so that
        // the text finds at its commit the room counted here (the commit
        // does not count the log, which the text being weighed is not in).
        std::unique_lock<std::mutex> lock(m_ckptMutex);
        m_truncateAsked = true;
        const uint64_t round = m_roundsStarted + 1;
        m_ckptWake.notify_one();
        m_ckptDone.wait_for(lock, kLowRoundWait, [&] { return m_roundsDone >= round || m_ckptStop; });
        lock.unlock();
        if (!tw::GetFreeDiskSpace(m_path, disk) || !read())
            return false;
        wal = FileSize(m_path + "-wal");
        margin = DeletionRoom();
    }
    bytes = roomOf(disk + wal);
    return true;
}

} // namespace po
