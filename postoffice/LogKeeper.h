#pragma once
// The store's write-ahead log and the room on its disk. Inside the library
// only.
//
// The log is copied into the file (checkpointed) by a thread of the keeper's
// own, not by the thread that commits, while writers go on; readers that
// still use the log only delay it. Writes wait only for the last pages of a
// long log to be copied, so that it can begin again from its start. A log
// longer than kWalKeep bytes (a large message), and any log while the disk
// runs low, is truncated once it is copied; otherwise it is cut back to
// kWalKeep bytes when it begins again. While the disk runs low the file also
// gives the pages of deleted mail back to the disk, but for a small reserve
// (see GiveBackFreePages), and a room is kept free for deleting mail, which
// no text may take.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace po {

class Connection;
class ProcessTurn;

// The keeper of one post office's log and room. Database makes one with its
// write connection and hands it the checkpointer's own connection; every
// call but Room is made by the thread that holds the write connection's
// mutex, inside a transaction or just before it begins.
class LogKeeper {
public:
    // Runs fn on a read connection of the post office (Database::Read).
    using ReadFn = std::function<void(const std::function<void(Connection&)>& fn)>;

    // Kept free for what takes little room and must not fail for want of it:
    // deleting mail, the rows that queue and deliver a message.
    static constexpr uint64_t kStoreMargin = 256u << 10;
    // Bytes the log may keep when it begins again; a longer one is truncated
    // once it is copied. Above what a log of kCheckpointPages pages reaches
    // between two checkpoints under load, which it had better keep: a log
    // that must grow again makes every commit's sync dearer.
    static constexpr uint64_t kWalKeep = 16u << 20;
    // A checkpoint is due once this many pages more are in the log.
    static constexpr int kCheckpointPages = 1000;

    // Takes the place of SQLite's own checkpoint at write's commits and
    // starts the checkpointer on checkpoint; turn is write's turn between
    // processes, read gives Room its reads.
    LogKeeper(const std::string& path, Connection& write, std::unique_ptr<Connection> checkpoint, ProcessTurn& turn,
              ReadFn read);
    LogKeeper(const LogKeeper&) = delete;
    // Stops the checkpointer.
    ~LogKeeper();

    // Before a transaction of the write connection begins: on a low disk
    // restores the room kept for deletions, and starts weighing the
    // transaction's texts afresh.
    void BeforeTransaction();
    // The texts weighed so far in the open transaction, and going back to
    // that mark when the part of it after the mark is rolled back.
    uint64_t TextsMark() const { return m_txnTexts; }
    void RewindTexts(uint64_t mark) { m_txnTexts = mark; }

    // Throws StoreError when the disk cannot take a text of length bytes
    // into the log and then into the file, after what the log owes it and
    // the texts of this transaction that are still on their way to the log,
    // and still keep the room for deletions; else counts the text into the
    // transaction's. c is the write connection, inside the transaction.
    void EnsureRoomFor(Connection& c, uint64_t length);

    // How much more text the store can take on its disk (false when the
    // disk cannot be asked): the free space of the file system and the log,
    // which a checkpoint gives back, less what the file must still grow by
    // to take in what the log holds and the room kept for deleting mail;
    // then a text needs room in the log and again in the file, where free
    // pages (of deleted mail) spare it the second. Storing a text checks the
    // same at its commit (EnsureRoomFor), without counting the log, so that
    // no commit leaves the log unable to be copied into the file. wanted is
    // what the caller needs: when only the log's room would give it, the log
    // is checkpointed and truncated first (waiting a moment for it). Any
    // thread.
    bool Room(uint64_t& bytes, uint64_t wanted);

private:
    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
    void CheckpointLoop();
    // One round: copies the log into the file and, when wanted, truncates
    // it. False when something was left to do (a reader, a full disk).
    bool Checkpoint(bool truncate);
    // Bytes the file must still grow by to take in what its log holds.
    uint64_t Owed(Connection& c);
    // The bytes in the file's free pages.
    uint64_t FreePageBytes(Connection& c);
    // Room kept free for deleting mail, which no text may take: what the
    // log of deleting everything at once needs.
    uint64_t DeletionRoom() const;
    // Deletions following one another grow the log faster than the
    // checkpointer gives it back: once their log has eaten into the room
    // kept for them, the writer gives it back itself before it writes.
    void KeepDeletionRoom();
    // Gives the file's free pages beyond a small reserve back to the disk,
    // in steps whose log the disk can take. False when some are left that
    // can go later (no room for a step yet, a reader, another process).
    bool GiveBackFreePages();
    // Notes whether the disk is low now.
    void NoteDisk(uint64_t disk, uint64_t wal);
    // Asks the checkpointer for a truncating round, without waiting.
    void AskForRound();

    std::string m_path;
    Connection& m_write;
    ProcessTurn& m_turn;
    ReadFn m_read;
    uint64_t m_pageSize = 4096;
    // The texts stored by the open transaction (what TextCost says of
    // them), and how much of that the write connection's page cache can hold
    // before it goes into the log.
    uint64_t m_txnTexts = 0;
    uint64_t m_cacheBytes = 2000u << 10;

    // The checkpointer: its own connection, used by its thread only.
    std::unique_ptr<Connection> m_checkpoint;
    std::mutex m_ckptMutex;
    std::condition_variable m_ckptWake;
    std::condition_variable m_ckptDone;
    bool m_ckptStop = false;
    bool m_truncateAsked = false;
    uint64_t m_roundsStarted = 0;
    uint64_t m_roundsDone = 0;
    std::atomic<bool> m_ckptWanted{false};
    // The disk was found low: every commit is checkpointed and the log given
    // back at once.
    std::atomic<bool> m_lowDisk{false};
    // Pages in the log after the last commit, and of those how many the last
    // round copied: a round is due once kCheckpointPages more came.
    std::atomic<uint64_t> m_walPages{0};
    std::atomic<uint64_t> m_walCopied{0};
    // Log bytes per page that a step of giving free pages back wrote last
    // (0: none yet); the checkpointer's own.
    uint64_t m_logPerPage = 0;
    std::thread m_checkpointer;
};

} // namespace po
