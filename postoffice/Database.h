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
// The write-ahead log and the room on the disk are the LogKeeper's; taking
// turns with other processes that write to the same file (korvopo, the
// wizard) is the ProcessTurn's.
#include "postoffice/Connection.h"
#include "postoffice/LogKeeper.h"
#include "postoffice/PostOffice.h"
#include "postoffice/ProcessTurn.h"
#include "postoffice/Stmt.h"
#include "postoffice/StoreError.h"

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

namespace po {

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
    // disk cannot be asked); see LogKeeper::Room.
    bool Room(uint64_t& bytes, uint64_t wanted = UINT64_MAX) { return m_keeper.Room(bytes, wanted); }

    static constexpr uint64_t kWalKeep = LogKeeper::kWalKeep;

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
    std::atomic<std::thread::id> m_batchOwner{};
    int m_batchDepth = 0;
    bool m_batchDropped = false;
    std::mutex m_pendingMutex;
    std::map<std::string, int64_t> m_pending;
    std::mutex m_activeMutex;
    std::map<int64_t, const void*> m_active;

    // After the connections, which they use until they go.
    ProcessTurn m_turn;
    LogKeeper m_keeper;
};

// Element names are "MAIL-" and the sequence number in 16 hex digits; the
// sequence orders the elements by creation and is never reused.
std::string ElementName(int64_t seq);
int64_t ParseElementName(const char* name); // -1 when not an element name

} // namespace po
