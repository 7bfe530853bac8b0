#pragma once
// The SQLite file of one post office. Inside the library only.
//
// Writes go through one connection (BEGIN IMMEDIATE .. COMMIT, so a commit is
// on disk when it returns: WAL with synchronous=FULL), under its mutex; every
// write is one transaction made by Write(), the single door where concurrent
// commits are grouped. Reads go through a small pool of other connections, one
// per reader for the length of its call: WAL lets readers run side by side and
// never wait behind a writer's fsync, so sessions on many threads do not queue
// behind one another.
//
// One Database object per file and process: every CIPostOffice opened on the
// same file shares it, and with it the activation locks and the bodies still
// being written.
//
// The write-ahead log is copied into the file (checkpointed) by a thread of
// the object's own, not by the thread that commits, while writers go on;
// readers that still use the log only delay it. Writes wait only for the
// last pages of a long log to be copied, so that it can begin again from
// its start. A log longer than kWalKeep bytes (a large message), and any
// log while the disk runs low, is truncated once it is copied; otherwise it
// is cut back to kWalKeep bytes when it begins again. While the disk runs
// low the file also gives the pages of deleted mail back to the disk, but
// for a small reserve (see GiveBackFreePages).
//
// Other processes (korvopo, the wizard) write to the same file: a writer
// that finds the file locked by another process says so while it waits
// (a lock on a byte of the post office's .lock file), and a writer that
// sees another process waiting lets it go first, so that writes of a busy
// server, which follow one another without a pause, never shut it out.
#include "postoffice/PostOffice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace po {

// A failure inside the store; the interface turns it into a PORESULT and
// keeps the text for GetLastPOError.
class StoreError : public std::runtime_error {
public:
    StoreError(PORESULT code, const std::string& why) : std::runtime_error(why), m_code(code) {}
    PORESULT Code() const { return m_code; }

private:
    PORESULT m_code;
};

void SetLastError(const std::string& why);
const std::string& LastError();

// A prepared statement, reset (and its bindings cleared) when the holder goes.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* stmt) : m_stmt(stmt) {}
    Stmt(const Stmt&) = delete;
    ~Stmt();
    Stmt& Bind(int index, int64_t value);
    Stmt& Bind(int index, const std::string& text);
    Stmt& BindBlob(int index, const void* data, size_t size);
    // true while a row is there
    bool Step();
    void Run() { while (Step()) {} }
    int64_t Int(int column) const;
    std::string Text(int column) const;
    std::string Blob(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3_stmt* m_stmt;
};

class Connection {
public:
    Connection(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    ~Connection();
    std::mutex& Mutex() { return m_mutex; }
    // The statement for sql (kept prepared); call with the mutex held.
    Stmt Prepare(const char* sql);
    void Exec(const char* sql);
    int64_t LastInsertId() const;
    int Changes() const;
    sqlite3* Handle() const { return m_db; }
    [[noreturn]] void Fail(const char* what) const;

private:
    sqlite3* m_db;
    std::string m_path;
    std::mutex m_mutex;
    std::map<const char*, sqlite3_stmt*> m_cache;
};

constexpr int64_t PO_SCHEMA_VERSION = 2;
constexpr int32_t PO_APPLICATION_ID = 0x54575046; // "TWPF"
constexpr size_t PO_CHUNK_SIZE = 64 * 1024;

// Storage keys: a user's mailbox is its user id (ids are never reused), the
// system mailboxes are negative.
inline int64_t SystemStorageKey(int kind) { return -1 - kind; }

class Database {
public:
    ~Database();

    // The shared object of the file at path; throws StoreError with the reason
    // (PO_E_FAILED: missing, not a post office; PO_E_VERSION; PO_E_ACCESS).
    static std::shared_ptr<Database> Open(const std::string& path);
    // The object of the file at path when this process has it open, else null.
    static std::shared_ptr<Database> Find(const std::string& path);
    // Makes a new post-office file. An existing file is replaced only when
    // replace is set, it is a post office, and no server works with it (its
    // lock is held while the new file takes its place); otherwise refused.
    static void Create(const std::string& path, const std::string& name, const std::string& admin,
                       const std::string& adminHash, bool replace = false);

    const std::string& Path() const { return m_path; }

    // How sure a write must be once Write returns.
    // Durable: on disk (the WAL is synced before Write returns).
    // AtCommit: in the WAL but not synced yet; the next SyncNow (which the
    //   interface's Commit and Save call) puts it on disk. It survives the
    //   process being killed at once; only an operating-system crash before
    //   that sync can undo it, and then together with everything after it
    //   (the WAL keeps order). Callers commit before they promise anything
    //   (the SMTP server's reply comes after the queue folder's Commit), so
    //   one sync serves a whole message.
    // Lazy: like AtCommit, but never needs a sync of its own: for giving
    //   things up (a removed element, a released body), where losing the
    //   step repeats a delivery or keeps a body longer, never loses mail.
    enum class Sync { Durable, AtCommit, Lazy };

    // Makes every write of the calling thread made so far durable (and with
    // it everything committed before it); cheap when nothing waits.
    void SyncNow();

    // Runs fn(connection) as one write, all or nothing: fn's changes are
    // rolled back when it throws, and the exception comes out of Write.
    // Writes that arrive while one is being committed are gathered and
    // committed together (group commit), each in its own savepoint, so one
    // sync carries many of them.
    template <class F>
    auto Write(F&& fn, Sync sync = Sync::Durable)
    {
        using R = decltype(fn(*m_write));
        if constexpr (std::is_void_v<R>) {
            RunWrite([&](Connection& c) { fn(c); }, sync);
        } else {
            std::optional<R> result;
            RunWrite([&](Connection& c) { result.emplace(fn(c)); }, sync);
            return std::move(*result);
        }
    }
    // A batch: every Write of the calling thread until the matching EndBatch
    // belongs to one transaction, committed durably (or dropped) by the
    // outermost EndBatch; each Write is a savepoint in it. Other threads'
    // writes wait for its end. Reads (the read connection) do not see what the
    // batch wrote until it is committed.
    void BeginBatch();
    void EndBatch(bool commit);

    // Runs fn(connection) on a read connection that is this caller's alone
    // for the call (one statement at a time sees the last commit). A Read
    // inside a Read of the same thread gets the outer call's connection.
    template <class F>
    auto Read(F&& fn)
    {
        ReadLease lease(*this);
        return fn(lease.Get());
    }
    // How many read connections may be open at once; at least 1.
    size_t ReadConnectionLimit() const { return m_readLimit; }
    size_t ReadConnectionsOpen();

    // Stream contents, cut into chunks so that neither a write nor a read
    // needs a whole message in memory. Call inside Write().
    int64_t InsertContent(Connection& c, class StreamBuffer& data);
    void DeleteContent(Connection& c, int64_t content);
    // One chunk of a content ("" past its end); throws when it is gone.
    std::string ReadChunk(int64_t content, uint64_t index);

    // Bodies whose stream is still being written: their holders are counted
    // here until the first commit.
    std::mutex& PendingMutex() { return m_pendingMutex; }
    std::map<std::string, int64_t>& PendingBodies() { return m_pending; }

    // Per-user activation: owner is the CIMailBox object holding the user.
    PORESULT Activate(int64_t userId, const void* owner, bool take);
    void DropActivations(const void* owner);

    // Whether a user (storage > 0) or system storage exists.
    bool StorageExists(Connection& c, int64_t storage);

    // How much more text the store can take on its disk (false when the
    // disk cannot be asked): the free space of the file system and the log,
    // which a checkpoint gives back, less what the file must still grow by
    // to take in what the log holds and the room kept for deleting mail;
    // then a text needs room in the log and again in the file, where free
    // pages (of deleted mail) spare it the second. Storing a text checks the
    // same at its commit (InsertContent), without counting the log, so that
    // no commit leaves the log unable to be copied into the file. wanted is
    // what the caller needs: when only the log's room would give it, the log
    // is checkpointed and truncated first (waiting a moment for it).
    bool Room(uint64_t& bytes, uint64_t wanted = UINT64_MAX);

    // Bytes the log may keep when it begins again; a longer one is truncated
    // once it is copied. Above what a log of kCheckpointPages pages reaches
    // between two checkpoints under load, which it had better keep: a log
    // that must grow again makes every commit's sync dearer.
    static constexpr uint64_t kWalKeep = 16u << 20;
    // A checkpoint is due once this many pages more are in the log.
    static constexpr int kCheckpointPages = 1000;

private:
    // One read connection taken from the pool for the length of a Read.
    class ReadLease {
    public:
        explicit ReadLease(Database& db);
        ReadLease(const ReadLease&) = delete;
        ~ReadLease();
        Connection& Get() { return *m_connection; }

    private:
        Database& m_db;
        Connection* m_connection = nullptr;
        bool m_outer = false; // this lease took it from the pool
    };

    Database(std::string path, sqlite3* write, sqlite3* read, sqlite3* checkpoint);
    Connection* TakeReader();
    void GiveBackReader(Connection* c);
    struct WriteJob {
        std::function<void(Connection&)> fn;
        Sync sync;
        std::exception_ptr error;
        bool done = false;
        uint64_t unsynced = 0; // the AtCommit commit that carried it, if any
    };
    void RunWrite(std::function<void(Connection&)> fn, Sync sync);
    void RunInBatch(const std::function<void(Connection&)>& fn);
    void RunBatch(std::vector<WriteJob*>& batch);
    void Rollback();
    // Before a transaction of the write connection begins, with its mutex
    // held: lets another process that waits for the file go first, and on
    // a low disk restores the room kept for deletions.
    void BeforeBegin();

    // Taking turns with other processes (the write connection's mutex held).
    static int OnBusy(void* self, int count);
    void SayWaiting();
    bool AnotherWaits() const;
    void AwaitOthersTurn();
    void EndTurn();

    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
    void CheckpointLoop();
    // One round: copies the log into the file and, when wanted, truncates
    // it. False when something was left to do (a reader, a full disk).
    bool Checkpoint(bool truncate);
    // Bytes the file must still grow by to take in what its log holds.
    uint64_t Owed(Connection& c);
    // The bytes in the file's free pages.
    uint64_t FreePageBytes(Connection& c);
    // Throws StoreError when the disk cannot take a text of length bytes
    // into the log and then into the file, after what the log owes it and
    // the texts of this transaction that are still on their way to the log,
    // and still keep the room for deletions.
    void EnsureRoomFor(Connection& c, uint64_t length);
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
    std::unique_ptr<Connection> m_write;
    std::mutex m_readMutex;
    std::condition_variable m_readFree;
    std::vector<std::unique_ptr<Connection>> m_readers; // every one open
    std::vector<Connection*> m_idleReaders;
    size_t m_readersOpening = 0;
    size_t m_readLimit = 1;
    std::mutex m_queueMutex;
    std::condition_variable m_queueDone;
    std::vector<WriteJob*> m_queue;
    bool m_committing = false;
    bool m_relaxed = false; // the write connection's synchronous setting
    std::atomic<uint64_t> m_unsynced{0}; // AtCommit batches committed so far
    std::mutex m_syncMutex;
    std::atomic<uint64_t> m_synced{0}; // of those, how many are known to be on disk
    int m_walFd = -1;
    // The texts stored by the open transaction (what TextCost says of
    // them), and how much of that the write connection's page cache can hold
    // before it goes into the log.
    uint64_t m_txnTexts = 0;
    uint64_t m_cacheBytes = 2000u << 10;
    // Turns with other processes: the .lock file, whether this process says
    // it waits, the end of the wait for the file, and until when waiting for
    // another process's turn is left off after such a wait outlasted its limit.
    int m_turnFd = -1;
    bool m_waitingTurn = false;
    std::chrono::steady_clock::time_point m_busyDeadline{};
    std::chrono::milliseconds m_busyLimit{};
    std::chrono::steady_clock::time_point m_othersIgnoredUntil{};
    std::atomic<std::thread::id> m_batchOwner{};
    int m_batchDepth = 0;
    bool m_batchDropped = false;
    std::mutex m_pendingMutex;
    std::map<std::string, int64_t> m_pending;
    std::mutex m_activeMutex;
    std::map<int64_t, const void*> m_active;

    // The checkpointer: its own connection, used by its thread only.
    std::unique_ptr<Connection> m_checkpoint;
    uint64_t m_pageSize = 4096;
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

// Element names are "MAIL-" and the sequence number in 16 hex digits; the
// sequence orders the elements by creation and is never reused.
std::string ElementName(int64_t seq);
int64_t ParseElementName(const char* name); // -1 when not an element name

} // namespace po
