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

static thread_local std::string t_lastError;

void SetLastError(const std::string& why)
{
    t_lastError = why;
}

const std::string& LastError()
{
    return t_lastError;
}

namespace {
uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Kept free for what takes little room and must not fail for want of it:
// deleting mail, the rows that queue and deliver a message.
constexpr uint64_t kStoreMargin = 256u << 10;
// How long a connection waits for another process that holds the file.
constexpr int kBusyWaitMs = 15000;
} // namespace

// ---- Stmt ------------------------------------------------------------------

Stmt::~Stmt()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Stmt& Stmt::Bind(int index, int64_t value)
{
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

Stmt& Stmt::Bind(int index, const std::string& text)
{
    sqlite3_bind_text(m_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::BindBlob(int index, const void* data, size_t size)
{
    sqlite3_bind_blob64(m_stmt, index, size ? data : "", size, SQLITE_TRANSIENT);
    return *this;
}

bool Stmt::Step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3* db = sqlite3_db_handle(m_stmt);
    std::string why = std::string("post office database: ") + sqlite3_errmsg(db);
    throw StoreError(PO_E_FAILED, why);
}

int64_t Stmt::Int(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

std::string Stmt::Text(int column) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

std::string Stmt::Blob(int column) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

bool Stmt::IsNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

// ---- Connection ------------------------------------------------------------

Connection::~Connection()
{
    for (auto& [sql, stmt] : m_cache)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

void Connection::Fail(const char* what) const
{
    throw StoreError(PO_E_FAILED, std::string(what) + " (" + m_path + "): " + sqlite3_errmsg(m_db));
}

Stmt Connection::Prepare(const char* sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end())
        return Stmt(it->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        Fail("cannot prepare a statement");
    m_cache.emplace(sql, stmt);
    return Stmt(stmt);
}

void Connection::Exec(const char* sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string why = std::string("post office database (") + m_path + "): " + (msg ? msg : "error");
        sqlite3_free(msg);
        throw StoreError(PO_E_FAILED, why);
    }
}

int64_t Connection::LastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::Changes() const
{
    return sqlite3_changes(m_db);
}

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
    sqlite3_busy_timeout(db, kBusyWaitMs);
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
    if (!tw::GetFreeDiskSpace(path, disk) || disk < 2 * file + kStoreMargin)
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
    : m_path(std::move(path)), m_write(std::make_unique<Connection>(write, m_path)),
      m_checkpoint(std::make_unique<Connection>(checkpoint, m_path))
{
    m_readers.push_back(std::make_unique<Connection>(read, m_path));
    m_idleReaders.push_back(m_readers.back().get());
    // About one reader per core: more would only queue for the processors,
    // and each connection keeps its own page cache and file descriptors.
    m_readLimit = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);

    int rc = 0;
    const int64_t pageSize = PragmaInt(write, "PRAGMA page_size", &rc);
    if (rc == SQLITE_OK && pageSize > 0)
        m_pageSize = uint64_t(pageSize);
    const int64_t cache = PragmaInt(write, "PRAGMA cache_size", &rc);
    if (rc == SQLITE_OK && cache != 0)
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
    sqlite3_exec(write, pragmas.c_str(), nullptr, nullptr, nullptr);
    // The hook takes the place of SQLite's own checkpoint at commit, which
    // would copy the log on the committing thread while every other writer
    // waits for it.
    sqlite3_wal_hook(write, &Database::OnWalCommit, this);
    // A write that waits for another process says so (OnBusy). Without the
    // lock file (a folder this process cannot write) writes take turns as
    // SQLite alone lets them.
    m_turnFd = ::open((m_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    m_busyLimit = std::chrono::milliseconds(kBusyWaitMs);
    sqlite3_busy_handler(write, &Database::OnBusy, this);
    // The checkpointer never waits for a lock: what it cannot do now it does
    // on a later round.
    sqlite3_busy_timeout(checkpoint, 0);
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
}

Database::~Database()
{
    {
        std::lock_guard<std::mutex> lock(m_ckptMutex);
        m_ckptStop = true;
    }
    m_ckptWake.notify_all();
    if (m_checkpointer.joinable())
        m_checkpointer.join();
    if (m_walFd >= 0)
        ::close(m_walFd);
    if (m_turnFd >= 0)
        ::close(m_turnFd);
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
            const uint64_t texts = m_txnTexts;
            try {
                j->fn(*m_write);
                m_write->Prepare("RELEASE job").Run();
            } catch (...) {
                j->error = std::current_exception();
                m_txnTexts = texts;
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
    EndTurn();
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
    const uint64_t texts = m_txnTexts;
    try {
        fn(*m_write);
        m_write->Prepare("RELEASE batch_write").Run();
    } catch (...) {
        m_txnTexts = texts;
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
        EndTurn();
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
            db.EndTurn();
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
    AwaitOthersTurn();
    KeepDeletionRoom();
    m_txnTexts = 0;
}

// ---- turns with other processes ---------------------------------------------------
//
// SQLite lets a process that finds the file locked by another try again
// after a sleep, and a server's writes follow one another without a pause:
// such a process would only get in by chance. So it says that it waits, with
// a shared lock on a byte of the post office's .lock file (one that no other
// lock takes; the server's flock on the whole file is apart from it), and a
// process about to begin a write first lets any other that says so go.

namespace {
constexpr off_t kTurnByte = 0;
// How often a waiting writer tries again.
constexpr auto kTurnPoll = std::chrono::milliseconds(1);
// The longest a writer lets another process go first. One that says it waits
// for longer, though nothing of this process holds the file meanwhile, is
// stopped or stuck: no write waits for another's turn for a while after.
constexpr auto kTurnWait = std::chrono::seconds(2);
constexpr auto kTurnIgnored = std::chrono::seconds(30);

struct flock TurnRange(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kTurnByte;
    range.l_len = 1;
    return range;
}

bool TurnLock(int fd, short type)
{
    struct flock range = TurnRange(type);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}
} // namespace

int Database::OnBusy(void* self, int count)
{
    auto* db = static_cast<Database*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        db->m_busyDeadline = now + db->m_busyLimit;
        db->SayWaiting();
    }
    if (now >= db->m_busyDeadline)
        return 0;
    std::this_thread::sleep_for(kTurnPoll);
    return 1;
}

void Database::SayWaiting()
{
    if (m_turnFd >= 0 && !m_waitingTurn)
        m_waitingTurn = TurnLock(m_turnFd, F_RDLCK);
}

bool Database::AnotherWaits() const
{
    // Any lock of another open file that an exclusive one would meet.
    struct flock probe = TurnRange(F_WRLCK);
    return ::fcntl(m_turnFd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void Database::AwaitOthersTurn()
{
    if (m_turnFd < 0 || m_waitingTurn)
        return;
    const auto start = std::chrono::steady_clock::now();
    if (start < m_othersIgnoredUntil)
        return;
    // It takes the file as soon as this process's last write has ended.
    while (AnotherWaits()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= kTurnWait) {
            m_othersIgnoredUntil = now + kTurnIgnored;
            return;
        }
        std::this_thread::sleep_for(kTurnPoll);
    }
}

void Database::EndTurn()
{
    if (m_waitingTurn)
        TurnLock(m_turnFd, F_UNLCK);
    m_waitingTurn = false;
}

// ---- checkpoints and room -------------------------------------------------------

namespace {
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
constexpr int kRestartPages = 2 * Database::kCheckpointPages;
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
} // namespace

int Database::OnWalCommit(void* self, sqlite3*, const char*, int pages)
{
    auto* db = static_cast<Database*>(self);
    const uint64_t now = uint64_t(std::max(pages, 0));
    // Fewer pages than after the last commit: the log began again from its
    // start, and none of it is copied yet.
    if (db->m_walPages.exchange(now) > now)
        db->m_walCopied = 0;
    const uint64_t step = db->m_lowDisk.load(std::memory_order_relaxed) ? 1 : kCheckpointPages;
    if (now >= db->m_walCopied.load() + step && !db->m_ckptWanted.exchange(true)) {
        std::lock_guard<std::mutex> lock(db->m_ckptMutex);
        db->m_ckptWake.notify_one();
    }
    return SQLITE_OK;
}

bool Database::Checkpoint(bool truncate)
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
    std::lock_guard<std::mutex> gate(m_write->Mutex());
    sqlite3_busy_timeout(db, kReaderWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                             &logged, &copied);
    sqlite3_busy_timeout(db, 0);
    return rc == SQLITE_OK;
}

void Database::CheckpointLoop()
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

uint64_t Database::Owed(Connection& c)
{
    // The pages the log holds beyond the end of the file: a checkpoint has to
    // grow the file by that much before it can give the log back.
    const uint64_t pages = PragmaCount(c, "PRAGMA page_count");
    const uint64_t file = FileSize(m_path);
    return pages * m_pageSize > file ? pages * m_pageSize - file : 0;
}

uint64_t Database::FreePageBytes(Connection& c)
{
    // Pages that deleted mail left: new text takes them before the file grows.
    return PragmaCount(c, "PRAGMA freelist_count") * m_pageSize;
}

void Database::NoteDisk(uint64_t disk, uint64_t wal)
{
    m_lowDisk = disk < kLowDisk || disk < wal;
}

void Database::AskForRound()
{
    std::lock_guard<std::mutex> lock(m_ckptMutex);
    m_truncateAsked = true;
    m_ckptWake.notify_one();
}

uint64_t Database::DeletionRoom() const
{
    return kStoreMargin + FileSize(m_path) / kDeletionShare;
}

void Database::EnsureRoomFor(Connection& c, uint64_t length)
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

void Database::KeepDeletionRoom()
{
    if (!m_lowDisk)
        return;
    uint64_t disk = 0;
    if (FileSize(m_path + "-wal") == 0 || !tw::GetFreeDiskSpace(m_path, disk) || disk >= DeletionRoom())
        return;
    // The log holds only what is in the file's pages already or what the
    // texts' room checks left room for, so it can be copied; readers in it
    // are waited for a moment (they are in one statement).
    m_busyLimit = kDeletionLogWait;
    sqlite3_wal_checkpoint_v2(m_write->Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    m_busyLimit = std::chrono::milliseconds(kBusyWaitMs);
}

bool Database::GiveBackFreePages()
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
            std::lock_guard<std::mutex> gate(m_write->Mutex());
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

bool Database::Room(uint64_t& bytes, uint64_t wanted)
{
    uint64_t disk = 0;
    if (!tw::GetFreeDiskSpace(m_path, disk))
        return false;
    uint64_t wal = FileSize(m_path + "-wal");
    NoteDisk(disk, wal);
    uint64_t owed = 0, reused = 0, margin = DeletionRoom();
    auto read = [&] {
        try {
            Read([&](Connection& c) {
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

// ---- contents --------------------------------------------------------------

int64_t Database::InsertContent(Connection& c, StreamBuffer& data)
{
    EnsureRoomFor(c, data.Length());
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
