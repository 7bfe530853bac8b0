#pragma once
// A prepared statement of the store's SQLite file. Inside the library only.
#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3_stmt;

namespace po {

// A prepared statement held for one use: reset (and its bindings cleared)
// when the holder goes, so the connection can hand it out again. A step that
// fails throws StoreError with SQLite's reason.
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

} // namespace po
