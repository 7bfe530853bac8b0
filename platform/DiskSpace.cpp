/*
 * Measures free space by climbing from the path to the nearest ancestor that the system can answer
 * for.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

namespace tw {

bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes)
{
    struct statvfs st {};
    std::string probe = path.empty() ? "." : path;
    while (::statvfs(probe.c_str(), &st) != 0) {
        // Each failure drops the last part: "a/b" leads to "a", then "."; "/a" leads to "/", where
        // the climb ends.
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos)
            probe = ".";
        else if (slash == 0)
            probe = "/";
        else
            probe.erase(slash);
        if (::statvfs(probe.c_str(), &st) == 0)
            break;
        if (probe == "." || probe == "/")
            return false;
    }
    bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

} // namespace tw
