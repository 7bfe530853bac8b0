/*
 * Holds a byte range that can be written, read and cut at any offset, first in a string and later
 * in a nameless temporary file. WriteAt and Truncate call Spill before they would pass kSpillAt,
 * and from then on m_fd decides which branch each method takes. The move is one way: cutting the
 * buffer short does not bring it back to memory. m_length is the logical length in both states,
 * and failures of the file surface as CFileException.
 */
#include "postoffice/StreamBuffer.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace po {

StreamBuffer::~StreamBuffer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

static int OpenTemp(const std::string& dir)
{
    // O_TMPFILE leaves no name behind even if we crash; fall back to a named
    // file unlinked at once where the file system does not support it.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string pattern = dir + "/twpo-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // The open descriptor keeps the file usable after its name is gone, and the space is freed
    // once it is closed.
    if (fd >= 0)
        ::unlink(pattern.c_str());
    return fd;
}

void StreamBuffer::Spill()
{
    int fd = -1;
    if (!m_dir.empty())
        fd = OpenTemp(m_dir);
    // A spill folder that is unset or cannot take the file is not fatal; TMPDIR and then /tmp are
    // tried next.
    if (fd < 0) {
        const char* tmp = getenv("TMPDIR");
        fd = OpenTemp(tmp && *tmp ? tmp : "/tmp");
    }
    if (fd < 0)
        CFileException::ThrowOsError(errno, "stream buffer");
    size_t done = 0;
    while (done < m_memory.size()) {
        ssize_t n = ::pwrite(fd, m_memory.data() + done, m_memory.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            CFileException::ThrowOsError(err, "stream buffer");
        }
        done += size_t(n);
    }
    // Set only once all bytes are copied, so a failed spill leaves the buffer in memory as it was.
    // The swap then really frees the string's storage, which clear() need not do.
    m_fd = fd;
    std::string().swap(m_memory);
}

void StreamBuffer::WriteAt(uint64_t offset, const void* data, size_t size)
{
    if (size == 0)
        return;
    // The sum wraps for an offset near the top of the range; an end below the offset shows it, and
    // nothing is written.
    const uint64_t end = offset + size;
    if (end < offset)
        CFileException::Throw(CFileException::badSeek, -1, "stream buffer");
    // The limit itself still fits in memory: 4 bytes at 4194300 end at 4194304 and stay, a fifth
    // byte spills.
    if (m_fd < 0 && end > kSpillAt)
        Spill();
    if (m_fd < 0) {
        if (end > m_memory.size())
            m_memory.resize(size_t(end), '\0');
        memcpy(m_memory.data() + offset, data, size);
    } else {
        const char* in = static_cast<const char*>(data);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(m_fd, in + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                CFileException::ThrowOsError(n < 0 ? errno : ENOSPC, "stream buffer");
            done += size_t(n);
        }
    }
    if (end > m_length)
        m_length = end;
}

size_t StreamBuffer::ReadAt(uint64_t offset, void* data, size_t size) const
{
    if (offset >= m_length)
        return 0;
    // Compared by subtraction so that offset + size cannot overflow. With length 10, offset 8 and
    // size 5, two bytes are read.
    if (size > m_length - offset)
        size = size_t(m_length - offset);
    if (m_fd < 0) {
        memcpy(data, m_memory.data() + offset, size);
        return size;
    }
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(m_fd, out + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            CFileException::ThrowOsError(errno, "stream buffer");
        if (n == 0) { // a file extended by a later write reads as zeros up to its length
            memset(out + done, 0, size - done);
            break;
        }
        done += size_t(n);
    }
    return size;
}

void StreamBuffer::Truncate(uint64_t length)
{
    if (m_fd < 0 && length > kSpillAt)
        Spill();
    if (m_fd < 0) {
        m_memory.resize(size_t(length), '\0');
    } else if (::ftruncate(m_fd, off_t(length)) != 0) {
        CFileException::ThrowOsError(errno, "stream buffer");
    }
    m_length = length;
}

} // namespace po
