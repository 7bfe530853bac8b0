#pragma once
// CSocketFile: a CFile over a connected CSocket, so that an archive can be
// written to or read from the connection directly. A read takes what one
// receive gives (at most what was asked), so an archive's buffer holds only
// what had arrived. Reads can be bounded twice: by a deadline for all reads
// together (a peer that stops sending part-way cannot hold the reader past
// it) and by a byte limit (an archive reading through this file sees the
// data end there, so every length and count it reads is checked against
// the limit before memory is spent on it).
#include "platform/File.h"

#include <chrono>
#include <cstdint>

class CSocket;

class CSocketFile : public CFile {
public:
    // The socket stays the caller's.
    explicit CSocketFile(CSocket* socket);

    // Every later read ends ms program milliseconds from now at the latest
    // (scaled by the test time scale); then it fails with ETIMEDOUT.
    void SetReadDeadline(int64_t ms);
    // At most limit bytes are read through this file in all.
    void SetReadLimit(uint64_t limit);
    // The peer closed the connection during a read. An archive that found
    // its data ended early while the peer had not closed was stopped by the
    // limit.
    bool PeerClosed() const { return m_bPeerClosed; }

    // One receive: 0 when the peer closed or the limit is used up; a failed
    // receive or a passed deadline is a CFileException (cause generic,
    // errno in m_lOsError).
    size_t Read(void* buffer, size_t count) override;
    // All of it, or a CFileException.
    void Write(const void* buffer, size_t count) override;
    // Bytes read so far.
    uint64_t GetPosition() const override { return m_nRead; }
    // With a limit: the bytes read so far and what the limit leaves. Without
    // one the length cannot be known: CNotSupportedException.
    uint64_t GetLength() const override;
    uint64_t Seek(int64_t offset, int from) override;
    void SetLength(uint64_t length) override;
    void Flush() override {}
    void Close() override {}
    void Abort() override {}
    bool IsOpen() const override { return m_pSocket != nullptr; }

private:
    CSocket* m_pSocket;
    uint64_t m_nRead = 0;
    uint64_t m_nLimit = UINT64_MAX;
    bool m_bHasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_bPeerClosed = false;
};
