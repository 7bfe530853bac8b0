// COleStream: the file face of a post-office stream.
#include "platform/Exceptions.h"
#include "postoffice/PostOffice.h"
#include "postoffice/StreamImpl.h"

#include <cstring>

using po::StreamImpl;

COleStream::COleStream() = default;

COleStream::~COleStream()
{
    // A stream dropped without Close is thrown away: a half-written element
    // must never appear in a queue.
    COleStream::Abort();
}

// Gives the methods that need an open stream one common failure, a CFileException, in place of a
// null pointer access. The reference is valid only while the caller's m_impl is held.
static StreamImpl& Need(const std::shared_ptr<StreamImpl>& impl)
{
    if (!impl)
        throw CFileException(CFileException::generic, -1, "post-office stream (not open)");
    return *impl;
}

void COleStream::Attach(std::shared_ptr<StreamImpl> impl)
{
    // Whatever an earlier stream had not yet committed is dropped here, not stored. Attaching a
    // null pointer simply leaves the stream closed, with an empty name.
    Abort();
    m_impl = std::move(impl);
    m_strFileName = m_impl ? m_impl->Name() : std::string();
}

bool COleStream::Open(const std::string& path, unsigned, CFileException* error)
{
    // Post-office streams are opened through CStorage and CIPostOffice only.
    if (error)
        *error = CFileException(CFileException::generic, -1, path);
    return false;
}

size_t COleStream::Read(void* buffer, size_t count)
{
    return Need(m_impl).Read(buffer, count);
}

void COleStream::Write(const void* buffer, size_t count)
{
    Need(m_impl).Write(buffer, count);
}

uint64_t COleStream::Seek(int64_t offset, int from)
{
    // Works out an absolute position from one of three bases. In a stream of 100 bytes, offset -30
    // from end gives 70, and -101 gives -1, which is refused.
    StreamImpl& s = Need(m_impl);
    int64_t base = 0;
    if (from == current)
        base = int64_t(s.Position());
    else if (from == end)
        base = int64_t(s.Length());
    else if (from != begin)
        throw CFileException(CFileException::badSeek, -1, m_strFileName);
    // Tested before adding, because signed overflow is undefined in C++. A negative offset needs
    // no such test, as a base of zero or more plus a negative number cannot overflow.
    if (offset > 0 && base > INT64_MAX - offset)
        throw CFileException(CFileException::badSeek, -1, m_strFileName);
    const int64_t target = base + offset;
    if (target < 0)
        throw CFileException(CFileException::badSeek, -1, m_strFileName);
    s.SetPosition(uint64_t(target));
    return uint64_t(target);
}

uint64_t COleStream::GetPosition() const
{
    return Need(m_impl).Position();
}

uint64_t COleStream::GetLength() const
{
    return Need(m_impl).Length();
}

void COleStream::SetLength(uint64_t length)
{
    Need(m_impl).SetLength(length);
}

void COleStream::Flush()
{
    // What is written becomes durable at Close, in one piece; there is no
    // partial state worth forcing out before that.
    Need(m_impl);
}

void COleStream::Close()
{
    if (!m_impl)
        return;
    // The member is emptied before Commit, so the stream counts as closed even when Commit throws,
    // and a second Close does nothing.
    std::shared_ptr<StreamImpl> impl = std::move(m_impl);
    impl->Commit();
    // The name is taken again after the commit, and stays readable although the stream is now
    // closed.
    m_strFileName = impl->Name();
}

void COleStream::Abort()
{
    m_impl.reset();
}

bool COleStream::IsOpen() const
{
    return m_impl != nullptr;
}

uint64_t COleStream::CopyTo(CFile* target, uint64_t count)
{
    StreamImpl& s = Need(m_impl);
    std::string buffer(64 * 1024, '\0');
    uint64_t done = 0;
    while (done < count) {
        // Copies in pieces of at most 64 KB: a count of 150000 asks for 65536, 65536 and 18928
        // bytes. If the stream ends sooner the loop stops, and the result is smaller than count.
        size_t want = size_t(std::min<uint64_t>(buffer.size(), count - done));
        size_t n = s.Read(buffer.data(), want);
        if (n == 0)
            break;
        target->Write(buffer.data(), n);
        done += n;
    }
    return done;
}

char* COleStream::ReadString(char* buffer, unsigned nMax)
{
    if (nMax == 0)
        return nullptr;
    std::string line;
    // One character of the buffer is kept back for the terminating zero, so with nMax 80 a call
    // yields at most 79 characters and the zero lands at index 79 at the latest.
    if (!Need(m_impl).ReadLine(line, nMax - 1))
        return nullptr;
    memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    return buffer;
}

bool COleStream::ReadString(std::string& line, size_t maxChars)
{
    return Need(m_impl).ReadLine(line, maxChars);
}
