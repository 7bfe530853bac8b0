/*
 * Implements reading, writing and seeking over one string and one position that all the calls
 * share. A Seek may leave the position past the end: reads then return 0 bytes, and the next
 * non-empty write fills the gap with zeros. Detach empties the string and rewinds, so the object
 * can be filled again.
 */
#include "platform/MemFile.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

bool CMemFile::Open(const std::string&, unsigned, CFileException* error)
{
    if (error)
        *error = CFileException(CFileException::generic, EINVAL);
    return false;
}

size_t CMemFile::Read(void* buffer, size_t count)
{
    // The comparison comes first because the subtraction is unsigned and would wrap with the
    // position past the end.
    size_t n = m_pos < m_data.size() ? std::min(count, m_data.size() - m_pos) : 0;
    if (n) {
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
    }
    return n;
}

void CMemFile::Write(const void* buffer, size_t count)
{
    if (count == 0)
        return;
    if (m_pos > m_data.size())
        m_data.resize(m_pos, '\0');
    // With 10 bytes held, position 8 and count 5, overlap is 2: two bytes are overwritten in
    // place, three are appended and the position becomes 13.
    size_t overlap = std::min(count, m_data.size() - m_pos);
    std::memcpy(m_data.data() + m_pos, buffer, overlap);
    m_data.append(static_cast<const char*>(buffer) + overlap, count - overlap);
    m_pos += count;
}

uint64_t CMemFile::Seek(int64_t offset, int from)
{
    int64_t base = from == begin ? 0 : from == current ? static_cast<int64_t>(m_pos)
                                                       : static_cast<int64_t>(m_data.size());
    int64_t target = base + offset;
    if (target < 0)
        CFileException::Throw(CFileException::badSeek, EINVAL);
    m_pos = static_cast<size_t>(target);
    return m_pos;
}

void CMemFile::SetLength(uint64_t length)
{
    m_data.resize(length, '\0');
    // Shrinking pulls the position back to the new end; growing leaves it alone.
    m_pos = std::min<size_t>(m_pos, m_data.size());
}

uint64_t CMemFile::CopyTo(CFile* target, uint64_t count)
{
    size_t n = m_pos < m_data.size() ? std::min<uint64_t>(count, m_data.size() - m_pos) : 0;
    if (n)
        target->Write(m_data.data() + m_pos, n);
    m_pos += n;
    return n;
}

std::string CMemFile::Detach()
{
    std::string out;
    out.swap(m_data);
    m_pos = 0;
    return out;
}
