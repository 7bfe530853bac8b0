/*
 * Builds a mutex and an existence marker, both shared between processes, from flock() on files in
 * a private directory of the user. A name becomes a plain file name, and the suffix keeps the
 * kinds of lock apart. CNamedMutex shuts out other processes through its .mutex file and other
 * threads through a std::mutex, while a shared lock on its .open file shows that it is open.
 * Closing a descriptor gives up its lock; the files themselves stay on disk.
 */
#include "platform/NamedLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

bool PrivateDirectory(const std::string& path)
{
    // An existing entry is no failure here, since another process may have made it first; the
    // checks below decide whether it can be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat: a symlink planted in /tmp by someone else must not be followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    // Access for group or others is removed rather than refused, which the owner check above makes
    // possible.
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

int OpenLockFile(const std::string& name, const char* suffix)
{
    std::string dir = LockDirectory();
    if (dir.empty())
        return -1;
    std::string path = dir + LockFileName(name) + suffix;
    int fd;
    do {
        // O_CLOEXEC matters for the locks: a program started by this process would otherwise
        // inherit the descriptor and keep the flock alive after it is closed here. O_NOFOLLOW
        // makes the open fail when the file itself is a symlink.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int Flock(int fd, int op)
{
    int rc;
    do {
        // A signal can interrupt a waiting flock, so the call is repeated; other errors, such as
        // EWOULDBLOCK under LOCK_NB, go back to the caller.
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

std::string LockDirectory()
{
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        base = std::string(runtime) + "/Quorvane";
    } else {
        base = "/tmp/Quorvane-" + std::to_string(::getuid());
    }
    if (!PrivateDirectory(base))
        return {};
    return base + "/";
}

std::string LockFileName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            // The name "a/b" becomes "a%2Fb". The percent sign is escaped too, as %25, so
            // different names do not meet in one file name.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.empty() || out[0] == '.')
        out = "%" + out; // never "", "." or ".."
    // File names stop at 255 bytes; the suffixes need a few.
    constexpr size_t kMax = 200;
    if (out.size() > kMax) {
        uint64_t h = 1469598103934665603ull; // FNV-1a over the name itself
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "#%016llx", static_cast<unsigned long long>(h));
        // Keeps 183 characters and adds '#' with 16 hex digits, 200 in all. A '#' in the name
        // itself is written as %23, so a shortened name cannot equal one that was left whole.
        out.resize(kMax - 17);
        out += tail;
    }
    return out;
}

} // namespace tw

CNamedMutex::~CNamedMutex()
{
    Close();
}

bool CNamedMutex::Create(const std::string& name, bool initiallyOwned, bool* pCreated)
{
    Close();
    if (pCreated)
        *pCreated = false;
    int fdLock = tw::OpenLockFile(name, ".mutex");
    if (fdLock < 0)
        return false;
    int fdPresence = tw::OpenLockFile(name, ".open");
    if (fdPresence < 0) {
        ::close(fdLock);
        return false;
    }
    // Same order as in Lock(): threads first, then the file. Both are held from here on, and with
    // initiallyOwned they stay held until the caller's Unlock().
    m_threads.lock();
    tw::Flock(fdLock, LOCK_EX);
    // Only a holder of the mutex tests for others, so the test and the shared
    // lock that follows cannot interleave with another process's test.
    bool created = tw::Flock(fdPresence, LOCK_EX | LOCK_NB) == 0;
    // Turns the exclusive lock into a shared one, or takes the shared one when other holders made
    // the exclusive attempt fail.
    tw::Flock(fdPresence, LOCK_SH);
    m_fdLock = fdLock;
    m_fdPresence = fdPresence;
    if (pCreated)
        *pCreated = created;
    if (!initiallyOwned)
        Unlock();
    return true;
}

void CNamedMutex::Lock()
{
    m_threads.lock();
    if (m_fdLock >= 0)
        tw::Flock(m_fdLock, LOCK_EX);
}

void CNamedMutex::Unlock()
{
    // The file lock goes first, while m_threads still keeps other threads away. In the other
    // order, this call could drop the lock that the next thread had just taken through the same
    // descriptor.
    if (m_fdLock >= 0)
        tw::Flock(m_fdLock, LOCK_UN);
    m_threads.unlock();
}

void CNamedMutex::Close()
{
    if (m_fdPresence >= 0)
        ::close(m_fdPresence);
    if (m_fdLock >= 0)
        ::close(m_fdLock);
    m_fdPresence = m_fdLock = -1;
}

CNamedEvent::~CNamedEvent()
{
    Close();
}

bool CNamedEvent::Create(const std::string& name, bool* pAlreadyExists)
{
    Close();
    if (pAlreadyExists)
        *pAlreadyExists = false;
    int fd = tw::OpenLockFile(name, ".event");
    if (fd < 0)
        return false;
    // The exclusive lock is kept until Close(). It belongs to the open file, not the process, so a
    // second object in this process is refused as well.
    if (tw::Flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may change errno.
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK)
            return false;
        if (pAlreadyExists)
            *pAlreadyExists = true;
        return true;
    }
    m_fd = fd;
    return true;
}

void CNamedEvent::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
