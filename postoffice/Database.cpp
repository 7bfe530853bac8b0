#include "postoffice/Database.h"

#include "platform/DiskSpace.h"
#include "postoffice/FaultInjection.h"
#include "postoffice/Records.h"
#include "postoffice/Settings.h"
#include "postoffice/StreamBuffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace po {

namespace {
uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}
} // namespace

// ---- opening and creating ----------------------------------------------------

static const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE users(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL UNIQUE COLLATE NOCASE, display TEXT NOT NULL DEFAULT '',"
    " dn TEXT NOT NULL DEFAULT '', pwhash TEXT NOT NULL);"
    "CREATE TABLE aliases(alias TEXT PRIMARY KEY COLLATE NOCASE,"
    " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE);"
    "CREATE INDEX aliases_user ON aliases(user_id);"
    "CREATE TABLE config(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE content(id INTEGER PRIMARY KEY AUTOINCREMENT, length INTEGER NOT NULL);"
    "CREATE TABLE chunk(content INTEGER NOT NULL, idx INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(content, idx));"
    "CREATE TABLE elements(seq INTEGER PRIMARY KEY AUTOINCREMENT, storage INTEGER NOT NULL,"
    " content INTEGER NOT NULL);"
    "CREATE INDEX elements_storage ON elements(storage, seq);"
    "CREATE TABLE bodies(name TEXT PRIMARY KEY, refs INTEGER NOT NULL, content INTEGER NOT NULL);";

static sqlite3* OpenHandle(const std::string& path, int flags)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = "cannot open '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw StoreError(PO_E_FAILED, why);
    }
    sqlite3_extended_result_codes(db, 1);
    // Another process (korvopo, the wizard) may hold the write lock briefly.
    sqlite3_busy_timeout(db, int(ProcessTurn::kFileWait.count()));
    return db;
}

static int64_t PragmaInt(sqlite3* db, const char* sql, int* rcOut)
{
    sqlite3_stmt* stmt = nullptr;
    int64_t value = 0;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    *rcOut = rc;
    return value;
}

static void Configure(sqlite3* db, const std::string& path)
{
    char* msg = nullptr;
    int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                          nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string why = "cannot use '" + path + "': " + (msg ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        throw StoreError(rc == SQLITE_READONLY ? PO_E_ACCESS : PO_E_FAILED, why);
    }
}

// Brings a file of an older format to this one, in one transaction (another
// process may be doing the same: the version is read again inside it).
// Format 1 kept the chunks of stored texts in a table without row ids, whose
// rows are the keys of its b-tree: every comparison on the way to a chunk read
// whole chunks from their overflow pages. Format 2 keys them by a small index.
static void Upgrade(sqlite3* db, const std::string& path)
{
    auto exec = [&](const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string why = "cannot bring '" + path + "' to the current format: " + (msg ? msg : "error");
            sqlite3_free(msg);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw StoreError(PO_E_FAILED, why);
        }
    };
    exec("BEGIN IMMEDIATE");
    int rc = 0;
    const int64_t version = PragmaInt(db, "PRAGMA user_version", &rc);
    if (rc == SQLITE_OK && version == 1)
        exec("CREATE TABLE chunk_v2(content INTEGER NOT NULL, idx INTEGER NOT NULL, data BLOB NOT NULL,"
             " PRIMARY KEY(content, idx));"
             "INSERT INTO chunk_v2(content, idx, data) SELECT content, idx, data FROM chunk ORDER BY content, idx;"
             "DROP TABLE chunk;"
             "ALTER TABLE chunk_v2 RENAME TO chunk;"
             "PRAGMA user_version=2;");
    exec("COMMIT");
}

// Files made before the store gave the pages of deleted mail back to the disk
// keep them for good (auto_vacuum NONE). Changing that rebuilds the file once
// (VACUUM), which needs room for another copy of it in its log (and one in
// the temporary folder): tried when the disk has that room, else left for a
// later open; the file works as it is meanwhile, and earlier builds read it
// either way. Not while a server works with the file: the rebuild holds it
// for as long as it takes, and the server's writes would wait for it.
static void LetFreePagesGo(sqlite3* db, const std::string& path)
{
    int rc = 0;
    if (PragmaInt(db, "PRAGMA auto_vacuum", &rc) != 0 || rc != SQLITE_OK || POFileInUse(path))
        return;
    uint64_t disk = 0;
    const uint64_t file = FileSize(path);
    if (!tw::GetFreeDiskSpace(path, disk) || disk < 2 * file + LogKeeper::kStoreMargin)
        return;
    sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;", nullptr, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Opens one connection to an existing post office, checking what the file is.
static sqlite3* OpenChecked(const std::string& path)
{
    sqlite3* db = OpenHandle(path, SQLITE_OPEN_READWRITE);
    try {
        int rc = 0;
        int64_t appId = PragmaInt(db, "PRAGMA application_id", &rc);
        if ((rc & 0xff) == SQLITE_NOTADB)
            throw StoreError(PO_E_FAILED, "'" + path + "' is not a post office (not a database file)");
        if (rc != SQLITE_OK)
            throw StoreError(PO_E_FAILED, "cannot read '" + path + "': " + sqlite3_errmsg(db));
        int64_t version = PragmaInt(db, "PRAGMA user_version", &rc);
        if (appId != PO_APPLICATION_ID || version < 1)
            throw StoreError(PO_E_FAILED, "'" + path + "' is not a post office");
        if (version > PO_SCHEMA_VERSION)
            throw StoreError(PO_E_VERSION, "'" + path + "' was made by a newer version (format " +
                                               std::to_string(version) + ", this one reads " +
                                               std::to_string(PO_SCHEMA_VERSION) + ")");
        if (sqlite3_db_readonly(db, "main") == 1)
            throw StoreError(PO_E_ACCESS, "'" + path + "' cannot be written (permissions)");
        Configure(db, path);
        if (version < PO_SCHEMA_VERSION)
            Upgrade(db, path);
        return db;
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
}

static std::mutex g_registryMutex;
static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Database>> g_registry;

Database::Database(std::string path, sqlite3* write, sqlite3* read, sqlite3* checkpoint)
    : m_path(std::move(path)), m_write(std::make_unique<Connection>(write, m_path)), m_turn(m_path, write),
      m_keeper(m_path, *m_write, std::make_unique<Connection>(checkpoint, m_path), m_turn,
               [this](const std::function<void(Connection&)>& fn) { Read(fn); })
{
    m_readers.push_back(std::make_unique<Connection>(read, m_path));
    m_idleReaders.push_back(m_readers.back().get());
    // About one reader per core: more would only queue for the processors,
    // and each connection keeps its own page cache and file descriptors.
    m_readLimit = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
}

Database::~Database()
{
    if (m_walFd >= 0)
        ::close(m_walFd);
}

std::shared_ptr<Database> Database::Open(const std::string& path)
{
    if (path.empty())
        throw StoreError(PO_E_FAILED, "no post office given");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        throw StoreError(err == EACCES ? PO_E_ACCESS : PO_E_FAILED,
                         "no post office at '" + path + "': " + strerror(err));
    }
    if (!S_ISREG(st.st_mode))
        throw StoreError(PO_E_FAILED, "'" + path + "' is not a post office (not a file)");

    // SQLite counts every allocation under one process-wide mutex unless told
    // not to, which makes readers on many threads queue for it. Only possible
    // before the library is first used; later it refuses and nothing changes.
    static std::once_flag s_configured;
    std::call_once(s_configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });

    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (auto it = g_registry.begin(); it != g_registry.end();)
        it = it->second.expired() ? g_registry.erase(it) : std::next(it);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (auto alive = g_registry[key].lock())
        return alive;
    sqlite3* write = OpenChecked(path);
    LetFreePagesGo(write, path);
    sqlite3* read = nullptr;
    sqlite3* checkpoint = nullptr;
    try {
        read = OpenChecked(path);
        checkpoint = OpenChecked(path);
    } catch (...) {
        sqlite3_close_v2(write);
        sqlite3_close_v2(read);
        throw;
    }
    std::shared_ptr<Database> db(new Database(path, write, read, checkpoint));
    g_registry[key] = db;
    return db;
}

std::shared_ptr<Database> Database::Find(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_registry.find(std::make_pair(st.st_dev, st.st_ino));
    return it == g_registry.end() ? nullptr : it->second.lock();
}

static void SyncDirectoryOf(const std::string& path)
{
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    if (dir.empty())
        dir = path.find('/') == 0 ? "/" : ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// True when the file begins as an SQLite database with this store's
// application id (the header's bytes 68-71, big-endian).
static bool IsPostOfficeFile(const std::string& path)
{
    unsigned char header[72];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool ok = ::read(fd, header, sizeof header) == ssize_t(sizeof header);
    ::close(fd);
    const uint32_t id = uint32_t(header[68]) << 24 | uint32_t(header[69]) << 16 | uint32_t(header[70]) << 8 | header[71];
    return ok && memcmp(header, "SQLite format 3", 16) == 0 && id == uint32_t(PO_APPLICATION_ID);
}

void Database::Create(const std::string& path, const std::string& name, const std::string& admin,
                      const std::string& adminHash, bool replace)
{
    struct stat st {};
    int lockFd = -1;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!replace)
            throw StoreError(PO_E_FAILED, "'" + path + "' already exists; a post office is never written over");
        if (!S_ISREG(st.st_mode) || !IsPostOfficeFile(path))
            throw StoreError(PO_E_FAILED, "'" + path + "' exists and is not a post office; it is not replaced");
        // The server's lock, held until the new file is in place: a server
        // that works with the old file keeps it, and none can start on it
        // half-way.
        lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = lockFd >= 0 && errno == EWOULDBLOCK;
            const std::string why = strerror(errno);
            if (lockFd >= 0)
                ::close(lockFd);
            throw StoreError(busy ? PO_E_ACCESS : PO_E_FAILED,
                             busy ? "a server works with '" + path + "'; it is not replaced"
                                  : "cannot lock '" + path + "': " + why);
        }
    }
    struct LockHolder {
        int fd;
        ~LockHolder()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } holder{lockFd};
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw StoreError(PO_E_FAILED, "the folder " + dir + " does not exist");
    // Built under a temporary name and linked into place, so that a crash or
    // a failure never leaves a half-made post office under the real name.
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    // It holds everyone's mail: its owner's alone. SQLite makes the log and
    // shared-memory files with the mode of the file they belong to.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        throw StoreError(err == EACCES ? PO_E_ACCESS : PO_E_FAILED, "cannot create '" + temp + "': " + strerror(err));
    }
    ::close(fd);
    sqlite3* handle = nullptr;
    try {
        handle = OpenHandle(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    try {
        Connection c(handle, temp);
        // Pages that deleted mail leaves can be given back to the disk
        // (GiveBackFreePages); this is settled before the first table.
        c.Exec("PRAGMA auto_vacuum=INCREMENTAL");
        Configure(handle, temp);
        c.Exec("BEGIN IMMEDIATE");
        c.Exec(kSchema);
        c.Prepare("INSERT INTO meta(key, value) VALUES('name', ?)").Bind(1, name).Run();
        c.Prepare("INSERT INTO meta(key, value) VALUES('admin', ?)").Bind(1, admin).Run();
        c.Prepare("INSERT INTO users(name, pwhash) VALUES(?, ?)").Bind(1, admin).Bind(2, adminHash).Run();
        // Mail for a name without a mailbox goes back to its sender until the
        // administrator chooses otherwise: a record of zeros would forward it
        // to a mailbox with no name.
        PO_NOMAILBOX_INFO nomailbox{};
        nomailbox.nMode = PO_NOMAILBOX_REPORT;
        c.Prepare("INSERT INTO config(id, data) VALUES(?, ?)")
            .Bind(1, int64_t(POPROP_NOMAILBOX))
            .BindBlob(2, &nomailbox, sizeof nomailbox)
            .Run();
        c.Exec(("PRAGMA application_id=" + std::to_string(PO_APPLICATION_ID)).c_str());
        c.Exec(("PRAGMA user_version=" + std::to_string(PO_SCHEMA_VERSION)).c_str());
        c.Exec("COMMIT");
    } catch (...) { // the Connection has closed the handle
        ::unlink(temp.c_str());
        ::unlink((temp + "-wal").c_str());
        ::unlink((temp + "-shm").c_str());
        throw;
    }
    if (lockFd >= 0) {
        // The old file's journal must not be applied to the new one.
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            throw StoreError(err == EACCES ? PO_E_ACCESS : PO_E_FAILED,
                             "cannot replace '" + path + "': " + strerror(err));
        }
        SyncDirectoryOf(path);
        return;
    }
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw StoreError(err == EACCES ? PO_E_ACCESS : PO_E_FAILED,
                         "cannot create '" + path + "': " + strerror(err));
    }
    ::unlink(temp.c_str());
    SyncDirectoryOf(path);
}

// ---- readers -------------------------------------------------------------------

namespace {
// The read connection this thread holds, so that a Read inside a Read takes
// no second one (with the pool exhausted it would wait for itself).
struct HeldReader {
    const Database* db = nullptr;
    Connection* connection = nullptr;
};
thread_local HeldReader t_heldReader;
} // namespace

Database::ReadLease::ReadLease(Database& db) : m_db(db)
{
    if (t_heldReader.db == &db) {
        m_connection = t_heldReader.connection;
        return;
    }
    m_connection = db.TakeReader();
    m_outer = true;
    t_heldReader = {&db, m_connection};
}

Database::ReadLease::~ReadLease()
{
    if (!m_outer)
        return;
    t_heldReader = {};
    m_db.GiveBackReader(m_connection);
}

Connection* Database::TakeReader()
{
    std::unique_lock<std::mutex> lock(m_readMutex);
    for (;;) {
        if (!m_idleReaders.empty()) {
            Connection* c = m_idleReaders.back();
            m_idleReaders.pop_back();
            return c;
        }
        if (m_readers.size() + m_readersOpening < m_readLimit)
            break;
        m_readFree.wait(lock);
    }
    // Opening takes a while (the file is checked again): not under the lock.
    m_readersOpening++;
    lock.unlock();
    std::unique_ptr<Connection> c;
    try {
        c = std::make_unique<Connection>(OpenChecked(m_path), m_path);
    } catch (...) {
        lock.lock();
        m_readersOpening--;
        m_readFree.notify_one();
        throw;
    }
    lock.lock();
    m_readersOpening--;
    m_readers.push_back(std::move(c));
    return m_readers.back().get();
}

void Database::GiveBackReader(Connection* c)
{
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_idleReaders.push_back(c);
    }
    m_readFree.notify_one();
}

size_t Database::ReadConnectionsOpen()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    return m_readers.size();
}

// ---- transactions ------------------------------------------------------------

namespace {
std::atomic<int64_t> g_failAt{0};
std::atomic<bool> g_failSticky{false};
std::atomic<int64_t> g_writes{0};

// Counts one write while tests make writes fail, and fails the chosen ones.
void CountWrite()
{
    const int64_t at = g_failAt.load(std::memory_order_relaxed);
    if (at <= 0)
        return;
    const int64_t n = ++g_writes;
    if (n == at || (n > at && g_failSticky.load()))
        throw StoreError(PO_E_FAILED, "post office database: disk I/O error (injected)");
}
} // namespace

} // namespace po

void FailStoreWritesForTests(int64_t nth, bool sticky)
{
    po::g_writes = 0;
    po::g_failSticky = sticky;
    po::g_failAt = nth;
}

int64_t StoreWritesForTests()
{
    return po::g_writes.load();
}

namespace po {

namespace {
// Per thread and post office: the last AtCommit commit (its number in
// m_unsynced's count) that carried a write of this thread. SyncNow has to
// make only that much durable for its caller.
thread_local std::map<const Database*, uint64_t> t_unsyncedWrite;
} // namespace

void Database::RunWrite(std::function<void(Connection&)> fn, Sync sync)
{
    CountWrite();
    if (m_batchOwner.load() == std::this_thread::get_id()) {
        RunInBatch(fn);
        return;
    }
    WriteJob job{std::move(fn), sync, nullptr, false};
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_queue.push_back(&job);
    while (!job.done) {
        if (m_committing) {
            m_queueDone.wait(lock);
            continue;
        }
        // No commit running: this thread commits everything queued so far,
        // its own write included.
        m_committing = true;
        std::vector<WriteJob*> batch;
        batch.swap(m_queue);
        lock.unlock();
        RunBatch(batch);
        lock.lock();
        for (WriteJob* j : batch)
            j->done = true;
        m_committing = false;
        m_queueDone.notify_all();
    }
    if (job.unsynced) {
        uint64_t& last = t_unsyncedWrite[this];
        last = std::max(last, job.unsynced);
    }
    if (job.error)
        std::rethrow_exception(job.error);
}

void Database::RunBatch(std::vector<WriteJob*>& batch)
{
    std::lock_guard<std::mutex> lock(m_write->Mutex());
    try {
        bool relaxed = true, atCommit = false;
        for (WriteJob* j : batch) {
            relaxed = relaxed && j->sync != Sync::Durable;
            atCommit = atCommit || j->sync == Sync::AtCommit;
        }
        if (relaxed != m_relaxed) {
            m_write->Prepare(relaxed ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL").Run();
            m_relaxed = relaxed;
        }
        const uint64_t covered = m_unsynced.load();
        BeforeBegin();
        m_write->Prepare("BEGIN IMMEDIATE").Run();
        for (WriteJob* j : batch) {
            m_write->Prepare("SAVEPOINT job").Run();
            const uint64_t texts = m_keeper.TextsMark();
            try {
                j->fn(*m_write);
                m_write->Prepare("RELEASE job").Run();
            } catch (...) {
                j->error = std::current_exception();
                m_keeper.RewindTexts(texts);
                m_write->Prepare("ROLLBACK TO job").Run();
                m_write->Prepare("RELEASE job").Run();
            }
        }
        m_write->Prepare("COMMIT").Run();
        if (relaxed && atCommit) {
            const uint64_t number = ++m_unsynced;
            for (WriteJob* j : batch)
                if (j->sync == Sync::AtCommit && !j->error)
                    j->unsynced = number;
        } else if (!relaxed) {
            // This commit's sync put every relaxed commit before it on disk.
            std::lock_guard<std::mutex> sync(m_syncMutex);
            if (m_synced < covered)
                m_synced = covered;
        }
    } catch (...) {
        // Begin or commit failed (busy, disk full): none of the batch is in.
        Rollback();
        std::exception_ptr error = std::current_exception();
        for (WriteJob* j : batch)
            if (!j->error)
                j->error = error;
    }
    m_turn.End();
}

void Database::SyncNow()
{
    // Inside a batch nothing is promised before its end, and its commit
    // syncs the log with everything written before it.
    if (m_batchOwner.load() == std::this_thread::get_id())
        return;
    // What this thread wrote is what its caller is about to promise on; the
    // sync of the WAL that covers it covers everything committed before too.
    // A thread that only gave things up (Lazy) or whose writes someone else
    // synced meanwhile finds nothing to do and does not queue behind a sync
    // running for others.
    auto mine = t_unsyncedWrite.find(this);
    if (mine == t_unsyncedWrite.end())
        return;
    const uint64_t wanted = mine->second;
    if (m_synced.load() >= wanted)
        return;
    std::lock_guard<std::mutex> lock(m_syncMutex);
    if (m_synced >= wanted)
        return; // someone synced it meanwhile
    CountWrite();
    // Everything committed up to here is in the WAL; syncing the WAL file is
    // what synchronous=FULL would have done at each of those commits.
    const uint64_t now = m_unsynced.load();
    if (m_walFd < 0)
        m_walFd = ::open((m_path + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    if (m_walFd < 0 || ::fdatasync(m_walFd) != 0)
        throw StoreError(PO_E_FAILED, "cannot sync " + m_path + "-wal: " + strerror(errno));
    m_synced = now;
}

void Database::Rollback()
{
    if (!sqlite3_get_autocommit(m_write->Handle()))
        sqlite3_exec(m_write->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::RunInBatch(const std::function<void(Connection&)>& fn)
{
    m_write->Prepare("SAVEPOINT batch_write").Run();
    const uint64_t texts = m_keeper.TextsMark();
    try {
        fn(*m_write);
        m_write->Prepare("RELEASE batch_write").Run();
    } catch (...) {
        m_keeper.RewindTexts(texts);
        sqlite3_exec(m_write->Handle(), "ROLLBACK TO batch_write", nullptr, nullptr, nullptr);
        sqlite3_exec(m_write->Handle(), "RELEASE batch_write", nullptr, nullptr, nullptr);
        throw;
    }
}

void Database::BeginBatch()
{
    if (m_batchOwner.load() == std::this_thread::get_id()) {
        ++m_batchDepth;
        return;
    }
    m_write->Mutex().lock();
    try {
        // A batch is what a caller promises on: it is on disk when it ends.
        if (m_relaxed) {
            m_write->Prepare("PRAGMA synchronous=FULL").Run();
            m_relaxed = false;
        }
        BeforeBegin();
        m_write->Prepare("BEGIN IMMEDIATE").Run();
    } catch (...) {
        m_turn.End();
        m_write->Mutex().unlock();
        throw;
    }
    m_batchDepth = 1;
    m_batchDropped = false;
    m_batchOwner = std::this_thread::get_id();
}

void Database::EndBatch(bool commit)
{
    if (m_batchOwner.load() != std::this_thread::get_id())
        throw StoreError(PO_E_FAILED, "no batch of this thread to end");
    if (!commit)
        m_batchDropped = true;
    if (--m_batchDepth > 0)
        return;
    m_batchOwner = std::thread::id();
    struct Unlock {
        Database& db;
        ~Unlock()
        {
            db.m_turn.End();
            db.m_write->Mutex().unlock();
        }
    } unlock{*this};
    if (m_batchDropped) {
        Rollback();
        return;
    }
    // Every relaxed commit made so far is in the log ahead of this one, so
    // this commit's sync (synchronous=FULL) puts them on disk too.
    const uint64_t covered = m_unsynced.load();
    try {
        CountWrite();
        m_write->Prepare("COMMIT").Run();
    } catch (...) {
        Rollback();
        throw;
    }
    std::lock_guard<std::mutex> lock(m_syncMutex);
    if (m_synced < covered)
        m_synced = covered;
}

void Database::BeforeBegin()
{
    m_turn.AwaitOthers();
    m_keeper.BeforeTransaction();
}

// ---- contents --------------------------------------------------------------

int64_t Database::InsertContent(Connection& c, StreamBuffer& data)
{
    m_keeper.EnsureRoomFor(c, data.Length());
    c.Prepare("INSERT INTO content(length) VALUES(?)").Bind(1, int64_t(data.Length())).Run();
    const int64_t id = c.LastInsertId();
    std::string chunk(PO_CHUNK_SIZE, '\0');
    for (uint64_t offset = 0, index = 0; offset < data.Length(); offset += PO_CHUNK_SIZE, index++) {
        size_t n = data.ReadAt(offset, chunk.data(), PO_CHUNK_SIZE);
        c.Prepare("INSERT INTO chunk(content, idx, data) VALUES(?, ?, ?)")
            .Bind(1, id)
            .Bind(2, int64_t(index))
            .BindBlob(3, chunk.data(), n)
            .Run();
    }
    return id;
}

void Database::DeleteContent(Connection& c, int64_t content)
{
    c.Prepare("DELETE FROM chunk WHERE content = ?").Bind(1, content).Run();
    c.Prepare("DELETE FROM content WHERE id = ?").Bind(1, content).Run();
}

std::string Database::ReadChunk(int64_t content, uint64_t index)
{
    return Read([&](Connection& c) {
        {
            Stmt s = c.Prepare("SELECT data FROM chunk WHERE content = ? AND idx = ?");
            s.Bind(1, content).Bind(2, int64_t(index));
            if (s.Step())
                return s.Blob(0);
        }
        Stmt s = c.Prepare("SELECT length FROM content WHERE id = ?");
        s.Bind(1, content);
        if (!s.Step())
            throw StoreError(PO_E_FAILED, "the stream was removed while it was read");
        return std::string();
    });
}

bool Database::StorageExists(Connection& c, int64_t storage)
{
    if (storage < 0)
        return storage >= SystemStorageKey(PO_SYSMAILBOX_SMTPOUT);
    Stmt s = c.Prepare("SELECT 1 FROM users WHERE id = ?");
    s.Bind(1, storage);
    return s.Step();
}

// ---- activation --------------------------------------------------------------

PORESULT Database::Activate(int64_t userId, const void* owner, bool take)
{
    std::lock_guard<std::mutex> lock(m_activeMutex);
    auto it = m_active.find(userId);
    if (take) {
        if (it != m_active.end())
            return PO_E_ACCESS;
        m_active.emplace(userId, owner);
        return PO_OK;
    }
    if (it == m_active.end() || it->second != owner)
        return PO_E_ACCESS;
    m_active.erase(it);
    return PO_OK;
}

void Database::DropActivations(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_activeMutex);
    for (auto it = m_active.begin(); it != m_active.end();)
        it = it->second == owner ? m_active.erase(it) : std::next(it);
}

// ---- element names -------------------------------------------------------------

std::string ElementName(int64_t seq)
{
    char buf[32];
    snprintf(buf, sizeof buf, "MAIL-%016" PRIX64, uint64_t(seq));
    return buf;
}

int64_t ParseElementName(const char* name)
{
    if (!name || strncmp(name, "MAIL-", 5) != 0 || strlen(name) != 21)
        return -1;
    int64_t seq = 0;
    for (const char* p = name + 5; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return -1;
        if (seq > (INT64_MAX >> 4))
            return -1;
        seq = seq * 16 + d;
    }
    return seq;
}

} // namespace po
