/*
 * Wraps a borrowed SQLite statement for one round of use: bind the parameters, step through the
 * rows, read the columns, then reset on destruction. Binds return the object so that they can be
 * chained before Step or Run. Column values belong to the current row, so they are read after a
 * Step that returned true. In SQLite, parameters count from 1 and columns from 0.
 */
#include "postoffice/Stmt.h"

#include "postoffice/StoreError.h"

#include <sqlite3.h>

namespace po {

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
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be bound.
    sqlite3_bind_text(m_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::BindBlob(int index, const void* data, size_t size)
{
    // A null pointer would bind SQL NULL, so empty data is given a non-null pointer and stays a
    // zero-length blob.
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
    // The text is fetched before its byte count, as fetching may convert the value. NULL comes
    // back as "", which IsNull can tell from empty text.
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

} // namespace po
