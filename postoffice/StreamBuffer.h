#pragma once
// The bytes of a stream being written, before they are committed: in memory
// while small, in an unlinked temporary file past a few MiB, so that a large
// message never sits whole in memory. Random access like a file.
#include <cstddef>
#include <cstdint>
#include <string>

namespace po {

class StreamBuffer {
public:
    static constexpr uint64_t kSpillAt = 4u << 20;

    StreamBuffer() = default;
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    ~StreamBuffer();

    // Where the temporary file goes when the buffer spills.
    void SetSpillDirectory(std::string dir) { m_dir = std::move(dir); }

    uint64_t Length() const { return m_length; }
    // Writes at offset (the gap, if any, reads as zeros); throws CFileException.
    void WriteAt(uint64_t offset, const void* data, size_t size);
    // Reads up to size bytes at offset; returns how many.
    size_t ReadAt(uint64_t offset, void* data, size_t size) const;
    void Truncate(uint64_t length);

private:
    void Spill();

    std::string m_dir;
    std::string m_memory;
    int m_fd = -1;
    uint64_t m_length = 0;
};

} // namespace po
