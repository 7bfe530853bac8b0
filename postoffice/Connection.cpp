/*
 * Wraps one SQLite handle, turns its failures into StoreError and keeps prepared statements until
 * the destructor finalizes them.
 */
#include "postoffice/Connection.h"

#include "postoffice/StoreError.h"

#include <sqlite3.h>

namespace po {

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
    // The key is the pointer, not the text: pass string literals, since a reused buffer holding
    // other SQL would get the old statement back.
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
    // Read this before the next insert: InsertContent takes the content id first, as its chunk
    // inserts change the value.
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::Changes() const
{
    return sqlite3_changes(m_db);
}

} // namespace po
