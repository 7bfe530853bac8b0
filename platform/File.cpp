/*
 * Wraps the POSIX calls on one descriptor and turns their failures into CFileException with errno
 * and the file name. m_fd is -1 while nothing is open, and m_bOwns decides whether closing reaches
 * the system. Open sets both, Read and Write move the kernel's file position, and Close reports an
 * error that Abort drops. CopyTo is built on the virtual Read and Write, so overrides in derived
 * classes take part.
 */
#include "platform/File.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CFile::CFile() = default;

CFile::CFile(int fd, bool owns) : m_fd(fd), m_bOwns(owns) {}

CFile::CFile(const std::string& path, unsigned flags)
{
    CFileException error;
    // During construction this runs CFile's own Open, even when a derived class overrides it.
    if (!Open(path, flags, &error))
        throw error;
}

CFile::~CFile()
{
    Abort();
}

bool CFile::Open(const std::string& path, unsigned flags, CFileException* error)
{
    // A file still open is let go first, so a failed Open leaves the object closed.
    Abort();
    int oflags = O_CLOEXEC;
    // The low two bits hold the access mode; the unlisted value 3 falls to read-only.
    switch (flags & 0x3) {
    case modeWrite: oflags |= O_WRONLY; break;
    case modeReadWrite: oflags |= O_RDWR; break;
    default: oflags |= O_RDONLY; break;
    }
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        if (!(flags & modeNoTruncate))
            oflags |= O_TRUNC;
    }
    int fd = ::open(path.c_str(), oflags, 0600);
    if (fd < 0) {
        if (error)
            *error = CFileException(CFileException::OsErrorToException(errno), errno, path);
        return false;
    }
    m_fd = fd;
    m_bOwns = true;
    m_strFileName = path;
    return true;
}

size_t CFile::Read(void* buffer, size_t count)
{
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    // One read may bring less than asked, as from a pipe, so the loop goes on until count or the
    // end of the file.
    while (done < count) {
        ssize_t n = ::read(m_fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CFileException::ThrowOsError(errno, m_strFileName);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void CFile::Write(const void* buffer, size_t count)
{
    const auto* in = static_cast<const char*>(buffer);
    while (count > 0) {
        ssize_t n = ::write(m_fd, in, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CFileException::ThrowOsError(errno, m_strFileName);
        }
        in += n;
        count -= static_cast<size_t>(n);
    }
}

uint64_t CFile::Seek(int64_t offset, int from)
{
    int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
    off_t pos = ::lseek(m_fd, offset, whence);
    if (pos < 0)
        CFileException::ThrowOsError(errno, m_strFileName);
    return static_cast<uint64_t>(pos);
}

uint64_t CFile::GetPosition() const
{
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0)
        CFileException::ThrowOsError(errno, m_strFileName);
    return static_cast<uint64_t>(pos);
}

uint64_t CFile::GetLength() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) < 0)
        CFileException::ThrowOsError(errno, m_strFileName);
    return static_cast<uint64_t>(st.st_size);
}

void CFile::SetLength(uint64_t length)
{
    if (::ftruncate(m_fd, static_cast<off_t>(length)) < 0)
        CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::Flush()
{
    // EINVAL means the descriptor cannot be synced, such as a pipe, and is passed over.
    if (m_fd >= 0 && ::fdatasync(m_fd) < 0 && errno != EINVAL)
        CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::Close()
{
    if (m_fd >= 0 && m_bOwns) {
        int rc = ::close(m_fd);
        // Cleared before the throw, so that the destructor cannot close a number the system may
        // already have given to another file.
        m_fd = -1;
        if (rc < 0 && errno != EINTR)
            CFileException::ThrowOsError(errno, m_strFileName);
    }
    m_fd = -1;
}

void CFile::Abort()
{
    if (m_fd >= 0 && m_bOwns)
        ::close(m_fd);
    m_fd = -1;
}

bool CFile::IsOpen() const
{
    return m_fd >= 0;
}

uint64_t CFile::CopyTo(CFile* target, uint64_t count)
{
    std::vector<char> buffer(64 * 1024);
    uint64_t copied = 0;
    while (copied < count) {
        // For a count of 100000 the pieces are at most 65536 and then 34464 bytes.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), count - copied));
        size_t got = Read(buffer.data(), want);
        if (got == 0)
            break;
        target->Write(buffer.data(), got);
        copied += got;
    }
    return copied;
}
