/*
 * Finds and edits MAPISVC.INF through a profile held in memory, whose changes reach the disk at
 * Save. Open has to succeed first, because the side file's name is built from the loaded profile's
 * path. An entry taken out stays in that side file until restoring has saved it back, so a run
 * that dies midway leaves the value on disk.
 */
#include "install/Mapisvc.h"

#include "platform/ReplaceFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twinstall {

namespace {

const char kServices[] = "Services";
const char kPersonalAddressBook[] = "MSPST AB";

} // namespace

std::string MapisvcPath()
{
    const char* named = std::getenv("TW_MAPISVC_INF");
    if (named && *named)
        return named;
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative value such as "conf" is passed over and HOME is tried, so neither variable ties
    // the path to the working directory.
    if (config && config[0] == '/')
        base = config;
    else if (home && home[0] == '/')
        base = std::string(home) + "/.config";
    else
        return {};
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/Quorvane").c_str(), 0700);
    return base + "/Quorvane/MAPISVC.INF";
}

bool CMapisvcFile::Open(std::string& why)
{
    const std::string path = MapisvcPath();
    if (path.empty()) {
        why = "no folder for MAPISVC.INF (set TW_MAPISVC_INF or HOME)";
        return false;
    }
    return m_profile.Load(path, why);
}

bool CMapisvcFile::TakeOutPersonalAddressBook(bool& removed, std::string& why)
{
    removed = false;
    auto value = m_profile.Get(kServices, kPersonalAddressBook);
    if (!value || value->empty())
        return true;
    // Written before the entry is removed: a failure here leaves MAPISVC.INF as it was.
    if (!tw::ReplaceFile(SideFilePath(), *value, 0600, false, why))
        return false;
    m_profile.Write(kServices, kPersonalAddressBook, std::nullopt);
    if (!m_profile.Save(why)) {
        ::unlink(SideFilePath().c_str());
        // Without this, a later Save through the same object would drop the entry.
        m_profile.Write(kServices, kPersonalAddressBook, *value);
        return false;
    }
    removed = true;
    return true;
}

bool CMapisvcFile::RestorePersonalAddressBook(std::string& why)
{
    const std::string side = SideFilePath();
    int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No side file means nothing is waiting to be restored, which counts as success.
        if (errno == ENOENT)
            return true;
        why = "cannot read " + side + ": " + strerror(errno);
        return false;
    }
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
        why = "cannot read " + side + ": " + strerror(errno);
        return false;
    }
    std::string value(buffer, size_t(n));
    if (!value.empty() && !m_profile.Write(kServices, kPersonalAddressBook, value)) {
        why = side + " does not hold a usable entry; it was left in place";
        return false;
    }
    // The side file goes only after this save; dying in between merely writes the same value again
    // next time.
    if (!value.empty() && !m_profile.Save(why))
        return false;
    ::unlink(side.c_str());
    return true;
}

} // namespace twinstall
