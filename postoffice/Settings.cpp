// The store's own settings: which post office is the active one, and the
// lock that says a server works with it.
#include "postoffice/Settings.h"

#include "platform/ReplaceFile.h"
#include "postoffice/StoreError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace po {

static std::string HomeDir()
{
    // An empty HOME counts as unset; otherwise the fallback folders would be built straight under
    // the root directory.
    const char* home = getenv("HOME");
    return home && *home ? home : "/root";
}

static std::string XdgDir(const char* variable, const char* fallback)
{
    const char* value = getenv(variable);
    // Only an absolute value is taken, since a relative one would make the path depend on the
    // working directory. With XDG_CONFIG_HOME=conf the result is the home directory plus
    // "/.config".
    if (value && value[0] == '/')
        return value;
    return HomeDir() + fallback;
}

std::string SettingsFilePath()
{
    return XdgDir("XDG_CONFIG_HOME", "/.config") + "/Quorvane/KORVOPOSTOFFICE.ini";
}

std::string DefaultPOPath()
{
    return XdgDir("XDG_DATA_HOME", "/.local/share") + "/Tarnwick/Postoffice.tpo";
}

bool MakeDirectories(const std::string& dir)
{
    // "/a//b" starts from "" and makes "/a", then "/a/b", the empty part being skipped; "x/y"
    // starts from "." and makes "./x", then "./x/y".
    std::string partial = !dir.empty() && dir[0] == '/' ? "" : ".";
    std::stringstream parts(dir);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        // A name that already exists is no failure. SetActivePOPath puts errno into its message,
        // so keep other calls out of the way between a failed mkdir and the return.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    // "a.tpo" gives ".", "/a.tpo" gives "/", and "/x/a.tpo" gives "/x".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    // When the working directory cannot be read, the caller gets the relative path back unchanged.
    // Parts such as ".." are not resolved either way.
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

static const char kKey[] = "ActivePostOffice=";

std::string ActivePOPath()
{
    // A settings file that cannot be opened yields no lines, so it reads the same as one without
    // the key: an empty path.
    std::ifstream in(SettingsFilePath());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // sizeof counts the closing zero, so the key is 18 - 1 = 17 characters. A shorter line
        // simply compares unequal, section headers are not looked at, and the first match wins.
        if (line.compare(0, sizeof kKey - 1, kKey) == 0)
            return line.substr(sizeof kKey - 1);
    }
    return {};
}

void SetActivePOPath(const std::string& path)
{
    // The value is read back as one line, so a line break in it would cut the path short and leave
    // the rest as a line of its own.
    if (path.find_first_of("\r\n") != std::string::npos)
        throw StoreError(PO_E_FAILED, "a post office path cannot hold a line break");
    const std::string file = SettingsFilePath();
    if (!MakeDirectories(DirectoryOf(file)))
        throw StoreError(PO_E_FAILED, "cannot make the folder of " + file + ": " + strerror(errno));
    // Written beside and renamed over, so a crash leaves the old or the new
    // setting, never half of one.
    const std::string text = std::string("[Settings]\n") + kKey + path + "\n";
    std::string why;
    if (!tw::ReplaceFile(file, text, 0600, false, why))
        throw StoreError(PO_E_FAILED, why);
}

// ---- the "a server works with it" lock ------------------------------------------

static std::mutex g_worksMutex;
// The open descriptor is the lock: -1 means this process holds none, and closing it gives the lock
// up. Read and changed under g_worksMutex.
static int g_worksFd = -1;

static std::string LockPath(const std::string& po)
{
    return po + ".lock";
}

bool ActivePOWorks()
{
    const std::string po = ActivePOPath();
    return !po.empty() && POFileInUse(po);
}

bool POFileInUse(const std::string& po)
{
    // The mutex is not recursive; ActivePOPath can be called under it because it takes no lock.
    std::lock_guard<std::mutex> lock(g_worksMutex);
    if (g_worksFd >= 0 && po == ActivePOPath())
        return true; // this process is the server
    // Opened without O_CREAT, so that merely asking leaves no lock file behind.
    int fd = ::open(LockPath(po).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // never locked: no server has run with it
    bool works = false;
    // A shared request lets several askers pass at once, yet is refused while a server holds the
    // exclusive lock. LOCK_NB makes the refusal immediate.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        works = errno == EWOULDBLOCK;
    ::close(fd); // drops the shared lock again
    return works;
}

PORESULT SetActivePOWorksImpl(bool works)
{
    std::lock_guard<std::mutex> lock(g_worksMutex);
    if (!works) {
        if (g_worksFd >= 0)
            ::close(g_worksFd);
        g_worksFd = -1;
        return PO_OK;
    }
    // Asking again while the lock is held changes nothing, so repeated calls need just one
    // release.
    if (g_worksFd >= 0)
        return PO_OK;
    const std::string po = ActivePOPath();
    if (po.empty()) {
        SetLastError("there is no active post office");
        return PO_E_FAILED;
    }
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // keep the lock alive after the server let go.
    int fd = ::open(LockPath(po).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError("cannot open " + LockPath(po) + ": " + strerror(errno));
        return PO_E_FAILED;
    }
    // Someone asking IsActivePOWorks holds a shared lock for an instant; only
    // a lock that stays means another server.
    for (int attempt = 0; attempt < 40; attempt++) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_worksFd = fd;
            return PO_OK;
        }
        if (errno != EWOULDBLOCK)
            break;
        // 40 tries with 25 ms between them give passing askers about one second to go away. The
        // mutex stays held for that time, so POFileInUse in this process waits too.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::close(fd);
    SetLastError("another server works with " + po);
    return PO_E_ACCESS;
}

} // namespace po
