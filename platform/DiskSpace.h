#pragma once
// Free space of the file system that holds a path.
#include <cstdint>
#include <string>

namespace tw {

// The bytes an unprivileged writer may still use on the file system of path
// (the path itself, or its folder when it does not exist yet); false when
// that cannot be asked.
bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes);

} // namespace tw
