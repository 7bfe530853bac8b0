/*
 * Gives one interface for reading, writing and committing to elements, bodies and strings in
 * memory, with m_target saying which. Small reads go through Chunk, which caches one chunk taken
 * from the string, the private buffer or the database. Changing a stored stream first copies it
 * into a StreamBuffer through MakeWritable; Commit then stores that buffer as new content and
 * points the row at it. Whatever changes the bytes must also reset m_cacheIndex, or reads would
 * return the old chunk. A stream destroyed without Commit discards its buffer.
 */
#include "postoffice/StreamImpl.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace po {

static std::string DirectoryOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

StreamImpl::~StreamImpl()
{
    if (!m_done)
        Discard();
}

// The reason goes to the thread's last error before the throw, so a caller that catches
// CFileException can return a plain code and the text is still there.
void StreamImpl::Fail(const std::string& why, int cause) const
{
    SetLastError(why);
    throw CFileException(cause, -1, m_name);
}

std::shared_ptr<StreamImpl> StreamImpl::CreateElement(std::shared_ptr<Database> db, int64_t storage, bool durable)
{
    std::shared_ptr<StreamImpl> s(new StreamImpl(std::move(db), Target::NewElement));
    s->m_storage = storage;
    s->m_durable = durable;
    s->m_writable = true;
    // Gives the stream its buffer at once, because Commit uses it without a check; an element to
    // which nothing was written is thus stored empty.
    s->MakeWritable();
    return s;
}

std::shared_ptr<StreamImpl> StreamImpl::OpenElement(std::shared_ptr<Database> db, int64_t storage,
                                                    int64_t seq, bool writable)
{
    std::shared_ptr<StreamImpl> s(new StreamImpl(std::move(db), Target::Element));
    s->m_storage = storage;
    s->m_seq = seq;
    s->m_name = ElementName(seq);
    s->m_writable = writable;
    // The first chunk comes with the lookup, in one statement: most elements
    // fit in it, and taking it now makes the open a snapshot.
    std::string first;
    bool found = s->m_db->Read([&](Connection& c) {
        // The LEFT JOIN keeps the row when there is no chunk 0, so an empty element is still
        // found. Asking for the storage too keeps an element of another mailbox from being opened.
        Stmt q = c.Prepare("SELECT e.content, c.length, k.data FROM elements e JOIN content c ON c.id = e.content"
                           " LEFT JOIN chunk k ON k.content = e.content AND k.idx = 0"
                           " WHERE e.seq = ? AND e.storage = ?");
        q.Bind(1, seq).Bind(2, storage);
        if (!q.Step())
            return false;
        s->m_content = q.Int(0);
        s->m_baseLength = uint64_t(q.Int(1));
        first = q.Blob(2);
        return true;
    });
    // Null means no such element; damage and database failures are thrown instead.
    if (!found)
        return nullptr;
    s->TakeFirstChunk(std::move(first));
    return s;
}

std::shared_ptr<StreamImpl> StreamImpl::CreateBody(std::shared_ptr<Database> db, const std::string& name)
{
    std::shared_ptr<StreamImpl> s(new StreamImpl(std::move(db), Target::NewBody));
    s->m_name = name;
    s->m_writable = true;
    s->MakeWritable();
    std::lock_guard<std::mutex> lock(s->m_db->PendingMutex());
    // The creator counts as the first holder. Until the body is stored, its holders are counted
    // here under its name; CommitBody moves the count into the row, and Discard drops it.
    s->m_db->PendingBodies()[name] = 1;
    return s;
}

std::shared_ptr<StreamImpl> StreamImpl::OpenBody(std::shared_ptr<Database> db, const std::string& name)
{
    std::shared_ptr<StreamImpl> s(new StreamImpl(std::move(db), Target::Body));
    s->m_name = name;
    s->m_writable = true;
    std::string first;
    bool found = s->m_db->Read([&](Connection& c) {
        Stmt q = c.Prepare("SELECT b.content, c.length, k.data FROM bodies b JOIN content c ON c.id = b.content"
                           " LEFT JOIN chunk k ON k.content = b.content AND k.idx = 0 WHERE b.name = ?");
        q.Bind(1, name);
        if (!q.Step())
            return false;
        s->m_content = q.Int(0);
        s->m_baseLength = uint64_t(q.Int(1));
        first = q.Blob(2);
        return true;
    });
    // Only bodies with a row are found, so one still being written gives null.
    if (!found)
        return nullptr;
    s->TakeFirstChunk(std::move(first));
    return s;
}

std::shared_ptr<StreamImpl> StreamImpl::OverMemory(std::shared_ptr<std::string> text)
{
    std::shared_ptr<StreamImpl> s(new StreamImpl(nullptr, Target::Memory));
    // The string is shared with the caller, and writes change it directly, before any Commit.
    s->m_memory = std::move(text);
    s->m_writable = true;
    return s;
}

uint64_t StreamImpl::Length() const
{
    if (m_memory)
        return m_memory->size();
    // The buffer, once there, is the truth; the stored length counts only until the first change.
    return m_buffer ? m_buffer->Length() : m_baseLength;
}

void StreamImpl::TakeFirstChunk(std::string data)
{
    if (m_baseLength == 0)
        return;
    // The same check as a chunk read on its own gets.
    if (data.size() != std::min<uint64_t>(PO_CHUNK_SIZE, m_baseLength))
        Fail("stream '" + m_name + "' is damaged", CFileException::endOfFile);
    // Put in the cache as chunk 0, so the first read needs no second query.
    m_cache = std::move(data);
    m_cacheIndex = 0;
}

const std::string& StreamImpl::Chunk(uint64_t index)
{
    // The returned reference is to the one cache, so the next call for another chunk overwrites
    // what it refers to.
    if (m_cacheIndex == index)
        return m_cache;
    if (m_memory) {
        m_cache = index * PO_CHUNK_SIZE < m_memory->size() ? m_memory->substr(index * PO_CHUNK_SIZE, PO_CHUNK_SIZE) : "";
    } else if (m_buffer) {
        m_cache.resize(PO_CHUNK_SIZE);
        // The second resize cuts the cache to what was read, so the last chunk has its true size
        // and one past the end is empty.
        m_cache.resize(m_buffer->ReadAt(index * PO_CHUNK_SIZE, m_cache.data(), PO_CHUNK_SIZE));
    } else {
        try {
            m_cache = m_db->ReadChunk(m_content, index);
        } catch (const StoreError& e) {
            Fail(e.what(), CFileException::endOfFile);
        }
        // A chunk shorter than the stored length says means damage: stop
        // there rather than make up bytes.
        const uint64_t expect = std::min<uint64_t>(PO_CHUNK_SIZE, m_baseLength - std::min(m_baseLength, index * PO_CHUNK_SIZE));
        if (m_cache.size() != expect)
            Fail("stream '" + m_name + "' is damaged", CFileException::endOfFile);
    }
    m_cacheIndex = index;
    return m_cache;
}

int StreamImpl::ByteAt(uint64_t pos)
{
    if (pos >= Length())
        return -1;
    const std::string& chunk = Chunk(pos / PO_CHUNK_SIZE);
    // Through unsigned char, so a byte of 0xFF comes back as 255 and not as the -1 that marks the
    // end.
    return static_cast<unsigned char>(chunk[pos % PO_CHUNK_SIZE]);
}

size_t StreamImpl::Read(void* buffer, size_t count)
{
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    const uint64_t length = Length();
    while (done < count && m_pos < length) {
        if (m_buffer && count - done >= PO_CHUNK_SIZE) { // large reads skip the cache
            size_t n = m_buffer->ReadAt(m_pos, out + done, count - done);
            done += n;
            m_pos += n;
            break;
        }
        const std::string& chunk = Chunk(m_pos / PO_CHUNK_SIZE);
        const size_t at = size_t(m_pos % PO_CHUNK_SIZE);
        // Takes the smaller of what is still wanted and what this chunk has left; a read across a
        // boundary goes round again with the next chunk.
        const size_t n = std::min(count - done, chunk.size() - at);
        memcpy(out + done, chunk.data() + at, n);
        done += n;
        m_pos += n;
    }
    return done;
}

void StreamImpl::MakeWritable()
{
    if (m_buffer)
        return;
    // Filled as a local: Chunk reads the stored content only while m_buffer is null, and a copy
    // that fails part way leaves the stream without a half-filled buffer. For a new stream the
    // base length is 0 and nothing is copied.
    auto buffer = std::make_unique<StreamBuffer>();
    buffer->SetSpillDirectory(DirectoryOf(m_db->Path()));
    // A stored stream that is changed is copied first; the copy replaces it
    // at Commit, so readers of the old content are never disturbed.
    for (uint64_t index = 0; index * PO_CHUNK_SIZE < m_baseLength; index++) {
        const std::string& chunk = Chunk(index);
        buffer->WriteAt(index * PO_CHUNK_SIZE, chunk.data(), chunk.size());
    }
    m_buffer = std::move(buffer);
    m_cacheIndex = UINT64_MAX;
}

void StreamImpl::Write(const void* buffer, size_t count)
{
    if (!m_writable || m_done)
        Fail("stream '" + m_name + "' is open for reading only", CFileException::accessDenied);
    if (m_memory) {
        // A position past the end fills the gap with zeros: 4 bytes held, position 6 and 2 bytes
        // to write give 8 bytes, with numbers 4 and 5 zero.
        if (m_memory->size() < m_pos + count)
            m_memory->resize(m_pos + count, '\0');
        memcpy(m_memory->data() + m_pos, buffer, count);
        m_pos += count;
        m_cacheIndex = UINT64_MAX;
        return;
    }
    MakeWritable();
    m_buffer->WriteAt(m_pos, buffer, count);
    m_pos += count;
    m_cacheIndex = UINT64_MAX;
}

// The position is left alone. After a cut below it, reads return nothing, and the next write fills
// the gap with zeros.
void StreamImpl::SetLength(uint64_t length)
{
    if (!m_writable || m_done)
        Fail("stream '" + m_name + "' is open for reading only", CFileException::accessDenied);
    if (m_memory)
        m_memory->resize(length, '\0');
    else {
        MakeWritable();
        m_buffer->Truncate(length);
    }
    m_cacheIndex = UINT64_MAX;
}

bool StreamImpl::ReadLine(std::string& line, size_t maxChars)
{
    line.clear();
    if (m_pos >= Length())
        return false;
    for (;;) {
        int ch = ByteAt(m_pos);
        if (ch < 0)
            return true; // a last line without its end
        if (ch == '\n') {
            m_pos++;
            return true;
        }
        // Looking one byte ahead may load the next chunk, which is fine as ch is already a copy. A
        // '\r' without '\n' after it is kept as part of the line.
        if (ch == '\r' && ByteAt(m_pos + 1) == '\n') {
            m_pos += 2;
            return true;
        }
        // A full buffer stops before the next character, so a line that fits
        // exactly still has its end taken here and no empty line follows.
        if (line.size() >= maxChars)
            return true;
        // With maxChars 3, "abc\n" gives "abc" with its end consumed, while "abcd\n" gives "abc"
        // and then "d" on the next call.
        line.push_back(char(ch));
        m_pos++;
    }
}

void StreamImpl::Commit()
{
    if (m_done)
        return;
    // Set before the work, so a second Commit does nothing, later writes are refused and the
    // destructor does not discard again.
    m_done = true;
    if (m_target == Target::Memory)
        return;
    try {
        switch (m_target) {
        case Target::NewElement: {
            StreamBuffer& data = *m_buffer;
            // The mailbox is checked within the same write as the insert, so it cannot vanish
            // between the two. The new row's id becomes the element's number, from which its name
            // is made.
            m_seq = m_db->Write([&](Connection& c) {
                if (!m_db->StorageExists(c, m_storage))
                    throw StoreError(PO_E_USER_NOT_FOUND, "the mailbox no longer exists");
                int64_t content = m_db->InsertContent(c, data);
                c.Prepare("INSERT INTO elements(storage, content) VALUES(?, ?)").Bind(1, m_storage).Bind(2, content).Run();
                return c.LastInsertId();
            }, m_durable ? Database::Sync::Durable : Database::Sync::AtCommit);
            m_name = ElementName(m_seq);
            break;
        }
        case Target::Element:
            // No buffer means nothing was changed, so the stored content stays as it is.
            if (!m_buffer)
                break;
            m_db->Write([&](Connection& c) {
                Stmt q = c.Prepare("SELECT content FROM elements WHERE seq = ? AND storage = ?");
                q.Bind(1, m_seq).Bind(2, m_storage);
                if (!q.Step())
                    throw StoreError(PO_E_FAILED, "element '" + m_name + "' was removed while it was written");
                const int64_t old = q.Int(0);
                const int64_t content = m_db->InsertContent(c, *m_buffer);
                // The row is pointed at the new content before the old is deleted, and the element
                // keeps its number and name.
                c.Prepare("UPDATE elements SET content = ? WHERE seq = ?").Bind(1, content).Bind(2, m_seq).Run();
                m_db->DeleteContent(c, old);
            }, Database::Sync::AtCommit);
            break;
        case Target::NewBody:
        case Target::Body:
            CommitBody();
            break;
        case Target::Memory:
            break;
        }
    } catch (const StoreError& e) {
        // The write has unwound by now, so the pending mutex is free again for Discard, which
        // takes it for a new body.
        Discard();
        Fail(e.what());
    } catch (...) {
        Discard();
        throw;
    }
    m_buffer.reset();
    m_cacheIndex = UINT64_MAX;
}

void StreamImpl::CommitBody()
{
    if (m_target == Target::NewBody) {
        // The pending count is held across the commit so that a holder added
        // or released meanwhile is neither lost nor applied twice. It is taken
        // inside the write, as every other user of both locks takes them in
        // that order (a batch holds the write lock while it counts holders).
        m_db->Write([&](Connection& c) {
            std::lock_guard<std::mutex> lock(m_db->PendingMutex());
            auto& pending = m_db->PendingBodies();
            auto it = pending.find(m_name);
            const int64_t refs = it == pending.end() ? 0 : it->second;
            // Removed here because the row's refs column takes over the count; a body missing from
            // the map is treated as having no holders.
            if (it != pending.end())
                pending.erase(it);
            if (refs <= 0)
                return; // every holder let go before it was ever stored
            const int64_t content = m_db->InsertContent(c, *m_buffer);
            c.Prepare("INSERT INTO bodies(name, refs, content) VALUES(?, ?, ?)")
                .Bind(1, m_name)
                .Bind(2, refs)
                .Bind(3, content)
                .Run();
        }, Database::Sync::AtCommit);
        return;
    }
    // A stored body that was opened and not changed needs no write.
    if (!m_buffer)
        return;
    m_db->Write([&](Connection& c) {
        Stmt q = c.Prepare("SELECT content FROM bodies WHERE name = ?");
        q.Bind(1, m_name);
        if (!q.Step())
            throw StoreError(PO_E_FAILED, "body '" + m_name + "' was removed while it was written");
        const int64_t old = q.Int(0);
        const int64_t content = m_db->InsertContent(c, *m_buffer);
        // Only the content is replaced; the refs column is untouched, so the holders keep the body
        // under the same name.
        c.Prepare("UPDATE bodies SET content = ? WHERE name = ?").Bind(1, content).Bind(2, m_name).Run();
        m_db->DeleteContent(c, old);
    }, Database::Sync::AtCommit);
}

void StreamImpl::Discard()
{
    m_done = true;
    m_buffer.reset();
    // A new body that was not stored must not leave its count behind under its name. The other
    // targets have no entry there.
    if (m_target == Target::NewBody) {
        std::lock_guard<std::mutex> lock(m_db->PendingMutex());
        m_db->PendingBodies().erase(m_name);
    }
}

} // namespace po
