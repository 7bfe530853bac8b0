#pragma once
// What a COleStream is attached to: a queue element or a message body, new or
// already stored. Reads come from the stored chunks; the first write takes a
// private copy (StreamBuffer), and Commit makes that copy the stored content
// in one transaction. Until then nobody else sees any of it.
#include "postoffice/Database.h"
#include "postoffice/StreamBuffer.h"

#include <memory>
#include <string>

namespace po {

class StreamImpl {
public:
    enum class Target { NewElement, Element, NewBody, Body, Memory };

    ~StreamImpl();

    // durable: Commit returns, and readers see the element, only once it is
    // on disk.
    static std::shared_ptr<StreamImpl> CreateElement(std::shared_ptr<Database> db, int64_t storage,
                                                     bool durable = false);
    // nullptr when there is no such element in that storage.
    static std::shared_ptr<StreamImpl> OpenElement(std::shared_ptr<Database> db, int64_t storage,
                                                   int64_t seq, bool writable);
    // A new body: its holder count starts at 1 (the creator) and is kept in
    // memory until the first commit.
    static std::shared_ptr<StreamImpl> CreateBody(std::shared_ptr<Database> db, const std::string& name);
    // nullptr when the body does not exist (or is still being written).
    static std::shared_ptr<StreamImpl> OpenBody(std::shared_ptr<Database> db, const std::string& name);

    // A stream over a string in memory, written through at once: for tests
    // of the code above the store, which bring their own bodies.
    static std::shared_ptr<StreamImpl> OverMemory(std::shared_ptr<std::string> text);

    const std::string& Name() const { return m_name; }
    uint64_t Length() const;
    uint64_t Position() const { return m_pos; }
    void SetPosition(uint64_t pos) { m_pos = pos; }

    size_t Read(void* buffer, size_t count);
    void Write(const void* buffer, size_t count);
    void SetLength(uint64_t length);
    // One line without its end into line, at most maxChars characters; false
    // only at the end of the stream.
    bool ReadLine(std::string& line, size_t maxChars);

    // Stores what was written (a new element gets its name here). Throws
    // CFileException when it cannot; the stream is then closed all the same.
    void Commit();

private:
    StreamImpl(std::shared_ptr<Database> db, Target target) : m_db(std::move(db)), m_target(target) {}
    const std::string& Chunk(uint64_t index);
    void TakeFirstChunk(std::string data);
    int ByteAt(uint64_t pos);
    void MakeWritable();
    void CommitBody();
    void Discard();
    [[noreturn]] void Fail(const std::string& why, int cause = 1) const;

    bool m_durable = false;
    std::shared_ptr<Database> m_db;
    Target m_target;
    bool m_writable = false;
    bool m_done = false;
    int64_t m_storage = 0;
    int64_t m_seq = -1;
    std::string m_name;
    int64_t m_content = -1;   // what is stored, -1 for a new stream
    uint64_t m_baseLength = 0;
    std::unique_ptr<StreamBuffer> m_buffer; // set once written
    uint64_t m_pos = 0;
    std::shared_ptr<std::string> m_memory; // Target::Memory only
    std::string m_cache;      // one chunk, for reads and the line reader
    uint64_t m_cacheIndex = UINT64_MAX;
};

} // namespace po
