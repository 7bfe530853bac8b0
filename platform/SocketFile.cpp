/*
 * Presents a blocking socket as a file: Read and Write become Receive and Send, and a socket error
 * becomes a CFileException. Reads stop at a byte limit, which looks like the end of a file, and at
 * a deadline once one is set. Operations without meaning on a stream throw.
 */
#include "platform/SocketFile.h"

#include "platform/Exceptions.h"
#include "platform/Socket.h"
#include "platform/TimeScale.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>

CSocketFile::CSocketFile(CSocket* socket) : m_pSocket(socket) {}

void CSocketFile::SetReadDeadline(int64_t ms)
{
    m_bHasDeadline = true;
    // A fixed moment shared by all later reads, so a peer sending in small pieces cannot stretch
    // it.
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tw::ScaledMs(ms));
}

void CSocketFile::SetReadLimit(uint64_t limit)
{
    // Counted from the present position: after 100 bytes, a limit of 50 stops reading at 150.
    m_nLimit = m_nRead + limit;
}

size_t CSocketFile::Read(void* buffer, size_t count)
{
    if (m_nRead >= m_nLimit)
        return 0;
    uint64_t left = m_nLimit - m_nRead;
    int want = static_cast<int>(std::min<uint64_t>({count, left, INT_MAX}));
    if (want == 0)
        return 0;
    int64_t saved = m_pSocket->m_nReceiveTimeout;
    if (m_bHasDeadline) {
        auto real = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (real.count() <= 0)
            CFileException::Throw(CFileException::generic, ETIMEDOUT);
        // The socket scales its own wait again: give it program time.
        double program = std::ceil(static_cast<double>(real.count()) / tw::TimeScale());
        // Rounding up and the minimum of 1 keep a short rest from becoming a zero timeout.
        m_pSocket->m_nReceiveTimeout = std::max<int64_t>(1, static_cast<int64_t>(program));
    }
    int n = m_pSocket->Receive(buffer, want);
    // Restored before the throw below, so the socket keeps its own timeout after a failure too.
    m_pSocket->m_nReceiveTimeout = saved;
    if (n < 0)
        CFileException::Throw(CFileException::generic, CSocket::GetLastError());
    if (n == 0)
        m_bPeerClosed = true;
    m_nRead += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

void CSocketFile::Write(const void* buffer, size_t count)
{
    const char* data = static_cast<const char*>(buffer);
    while (count > 0) {
        int piece = static_cast<int>(std::min<size_t>(count, INT_MAX));
        int n = m_pSocket->Send(data, piece);
        // CSocket::Send takes the whole piece or fails, so a different count means an error.
        if (n != piece)
            CFileException::Throw(CFileException::generic, CSocket::GetLastError());
        data += piece;
        count -= static_cast<size_t>(piece);
    }
}

uint64_t CSocketFile::GetLength() const
{
    if (m_nLimit == UINT64_MAX)
        AfxThrowNotSupportedException();
    return m_nLimit;
}

uint64_t CSocketFile::Seek(int64_t, int)
{
    AfxThrowNotSupportedException();
}

void CSocketFile::SetLength(uint64_t)
{
    AfxThrowNotSupportedException();
}
