/*
 * Puts new content in place through a sibling file whose name carries the process id. ReplaceFile
 * picks the mode, then writes, sets the mode and syncs through one descriptor, and renames only
 * when all three succeeded. A failure in these steps or in the rename removes the temporary file.
 */
#include "platform/ReplaceFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    // write may take just a part of the text, so the loop goes on from done.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, bool keepMode, std::string& why)
{
    struct stat st {};
    if (keepMode && ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    // Open to the owner alone until fchmod, whose mode, unlike the one given here, is not narrowed
    // by the umask.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot write " + temp + ": " + strerror(errno);
        return false;
    }
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Saved now, since close and unlink may change errno.
    int err = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        why = "cannot write " + path + ": " + strerror(err);
        return false;
    }
    int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace tw
