#pragma once
// One SQLite connection to the store's file. Inside the library only.
#include "postoffice/Stmt.h"

#include <map>
#include <mutex>
#include <string>

struct sqlite3;

namespace po {

// A connection with its statements kept prepared. A connection is used by one
// thread at a time: whoever uses it holds its mutex, or owns it alone (a read
// connection lent for one call, the checkpointer's). Closed with the object.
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

} // namespace po
