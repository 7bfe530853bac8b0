// A stand-in for the post office's stream class while the store itself is
// not part of the build: the stream reads and writes a string in memory.
#include "platform/Exceptions.h"
#include "postoffice/PostOffice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace po {
// State behind one open stream: the bytes, shared with whoever handed them over, and a position of
// its own. pos may lie past the end of data after a Seek or a shrinking SetLength.
class StreamImpl {
public:
    std::shared_ptr<std::string> data;
    size_t pos = 0;
};
} // namespace po

void FakeAttachStream(COleStream& stream, std::shared_ptr<std::string> data)
{
    auto impl = std::make_shared<po::StreamImpl>();
    impl->data = std::move(data);
    stream.Attach(impl);
}

namespace {
// Calls that need the bytes go through here, so a stream used before Attach or after Close throws
// a CFileException with EBADF instead of following a null pointer.
po::StreamImpl& Need(po::StreamImpl* impl)
{
    if (!impl)
        CFileException::Throw(CFileException::generic, EBADF);
    return *impl;
}
} // namespace

COleStream::COleStream() = default;
COleStream::~COleStream() = default;

// Opening by path fails whatever the name; a stream gets its bytes through Attach.
bool COleStream::Open(const std::string&, unsigned, CFileException* error)
{
    if (error)
        *error = CFileException(CFileException::generic, EINVAL);
    return false;
}

size_t COleStream::Read(void* buffer, size_t count)
{
    po::StreamImpl& s = Need(m_impl.get());
    // The position is compared first because the unsigned subtraction would wrap past the end.
    // With 10 bytes and pos 7, a request for 8 gives 3.
    size_t n = s.pos < s.data->size() ? std::min(count, s.data->size() - s.pos) : 0;
    std::memcpy(buffer, s.data->data() + s.pos, n);
    s.pos += n;
    return n;
}

void COleStream::Write(const void* buffer, size_t count)
{
    po::StreamImpl& s = Need(m_impl.get());
    // Writing inside the data overwrites it and keeps the length. After a Seek past the end the
    // gap is filled with zero bytes: 3 bytes, pos 5 and a write of 2 make 7.
    if (s.data->size() < s.pos + count)
        s.data->resize(s.pos + count);
    std::memcpy(s.data->data() + s.pos, buffer, count);
    s.pos += count;
}

uint64_t COleStream::Seek(int64_t offset, int from)
{
    po::StreamImpl& s = Need(m_impl.get());
    // A value of from other than begin or current counts from the end, so -2 on 10 bytes gives 8.
    int64_t base = from == begin ? 0 : from == current ? static_cast<int64_t>(s.pos)
                                                       : static_cast<int64_t>(s.data->size());
    if (base + offset < 0)
        CFileException::Throw(CFileException::badSeek, EINVAL);
    s.pos = static_cast<size_t>(base + offset);
    return s.pos;
}

uint64_t COleStream::GetPosition() const { return Need(m_impl.get()).pos; }
uint64_t COleStream::GetLength() const { return Need(m_impl.get()).data->size(); }
void COleStream::SetLength(uint64_t length) { Need(m_impl.get()).data->resize(length); }
void COleStream::Flush() {}
void COleStream::Close() { m_impl.reset(); }
void COleStream::Abort() { m_impl.reset(); }
bool COleStream::IsOpen() const { return m_impl != nullptr; }

uint64_t COleStream::CopyTo(CFile* target, uint64_t count)
{
    po::StreamImpl& s = Need(m_impl.get());
    size_t n = s.pos < s.data->size() ? std::min<uint64_t>(count, s.data->size() - s.pos) : 0;
    target->Write(s.data->data() + s.pos, n);
    s.pos += n;
    return n;
}

char* COleStream::ReadString(char* buffer, unsigned nMax)
{
    std::string line;
    if (!ReadString(line, nMax ? nMax - 1 : 0))
        return nullptr;
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return buffer;
}

bool COleStream::ReadString(std::string& line, size_t maxChars)
{
    po::StreamImpl& s = Need(m_impl.get());
    line.clear();
    if (s.pos >= s.data->size())
        return false;
    // A line cut at maxChars leaves its tail for the next call. A last line without a newline
    // still returns true; the call after it returns false.
    while (s.pos < s.data->size() && line.size() < maxChars) {
        char c = (*s.data)[s.pos++];
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    return true;
}

void COleStream::Attach(std::shared_ptr<po::StreamImpl> impl)
{
    m_impl = std::move(impl);
}
