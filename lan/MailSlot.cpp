/*
 * Carries framed LAN blocks over mailslots, each object being either a read end or a write end.
 * Write cuts a message into numbered blocks, while acknowledgements and probes are bare headers;
 * all of them go out through WriteBlock, which retries. Incoming datagrams are handed over raw by
 * ReadBlock, leaving the caller to load the header and join the payloads. Failures of the platform
 * calls become CFileException carrying errno, except where a caller supplies its own error object
 * or uses Abort.
 */
#include "lan/MailSlot.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"

#include <cerrno>
#include <cstring>

void BlockHeader::Store(uint8_t* out) const
{
    // Field order and low byte first are the wire format Load expects: seq 0x1234 is stored as 34
    // 12.
    const uint16_t fields[4] = {seq, firstSeq, length, flag};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = static_cast<uint8_t>(fields[i]);
        out[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
    }
}

BlockHeader BlockHeader::Load(const uint8_t* in)
{
    auto word = [in](int i) { return static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)); };
    return BlockHeader {word(0), word(1), word(2), word(3)};
}

namespace {

CFileException OsFailure(int error, const char* what)
{
    return CFileException(CFileException::OsErrorToException(error), error, what);
}

} // namespace

// A timeout of 0 is replaced by 1000 rather than passed on.
CMailSlot::CMailSlot(uint32_t readTimeout)
    : m_nReadTimeout(readTimeout ? readTimeout : 1000), m_pBlock(new uint8_t[LAN_MAX_DATAGRAM]())
{
}

CMailSlot::~CMailSlot()
{
    Abort();
}

bool CMailSlot::Open(const std::string& name, unsigned mode, CFileException* pError)
{
    // Reopening drops the earlier handle first, so after a failed open the object is closed.
    Close();
    if (mode != modeReadEnd && mode != modeWriteEnd)
        AfxThrowNotSupportedException();
    HANDLE slot = mode == modeReadEnd ? tw::CreateMailslot(name, m_nMaxMessage, m_nReadTimeout)
                                      : tw::OpenMailslot(name);
    if (slot == INVALID_HANDLE_VALUE) {
        CFileException failure = OsFailure(errno, mode == modeReadEnd ? "CreateMailslot" : "CreateFile");
        if (!pError)
            throw failure;
        pError->m_cause = failure.m_cause;
        pError->m_lOsError = failure.m_lOsError;
        return false;
    }
    m_hSlot = slot;
    // The mode outlives Close; RequireWriteEnd tests it, not whether a handle is open.
    m_nMode = mode;
    m_strFileName = name;
    return true;
}

bool CMailSlot::GetInfo(uint16_t* pCount, uint16_t* pNextSize, CFileException* pError)
{
    uint32_t count = 0, size = 0;
    if (!tw::GetMailslotInfo(m_hSlot, &count, &size)) {
        CFileException failure = OsFailure(errno, "GetMailslotInfo");
        if (!pError)
            throw failure;
        pError->m_cause = failure.m_cause;
        pError->m_lOsError = failure.m_lOsError;
        return false;
    }
    if (pCount)
        *pCount = static_cast<uint16_t>(count);
    if (pNextSize)
        *pNextSize = static_cast<uint16_t>(size);
    return true;
}

size_t CMailSlot::ReadBlock(void* buffer, size_t n)
{
    uint32_t got = 0;
    // Also records the sender's address in m_from, which the next read overwrites.
    if (!tw::ReadMailslot(m_hSlot, buffer, static_cast<uint32_t>(n), &got, &m_from))
        throw OsFailure(errno, "Mailslot: ReadFile");
    return got;
}

void CMailSlot::Bind(const tw::MailslotPeer& peer)
{
    if (!tw::BindMailslot(m_hSlot, peer))
        throw OsFailure(errno, "Bind");
}

bool CMailSlot::WriteDatagram(const void* buffer, size_t n)
{
    return tw::WriteMailslot(m_hSlot, buffer, static_cast<uint32_t>(n));
}

void CMailSlot::WriteBlock(const void* buffer, size_t n)
{
    for (unsigned failures = 0;;) {
        if (WriteDatagram(buffer, n))
            return;
        // Saved at once, since later calls may change errno.
        int error = errno;
        // The first attempt is not a retry: with m_nWriteRetries at 2 there are three attempts and
        // two sleeps before the throw.
        if (++failures > m_nWriteRetries)
            throw OsFailure(error, "Mailslot: WriteFile");
        TwSleep(m_nRetryDelay);
    }
}

void CMailSlot::RequireWriteEnd() const
{
    if (m_nMode != modeWriteEnd)
        throw CFileException(CFileException::accessDenied, -1, m_strFileName);
}

void CMailSlot::Write(const void* buffer, size_t count)
{
    RequireWriteEnd();
    if (count == 0)
        return;
    const auto* in = static_cast<const uint8_t*>(buffer);
    // In a message of several blocks the first flag carries the total byte count, middle ones 0
    // and the final one LAN_FLAG_LAST. With a payload limit P, 2P + 10 bytes give the flags 2P +
    // 10, 0, LAN_FLAG_LAST; a message that fits one block has only LAN_FLAG_LAST.
    m_hdrOut.flag = static_cast<uint16_t>(count);
    while (count > 0) {
        size_t chunk = count < LAN_BLOCK_PAYLOAD ? count : LAN_BLOCK_PAYLOAD;
        if (chunk == count)
            m_hdrOut.flag = LAN_FLAG_LAST;
        m_hdrOut.length = static_cast<uint16_t>(chunk + BlockHeader::kSize);
        // Numbering runs on across messages and wraps after 0xFFFF; a block that fails to go out
        // has still used its number.
        ++m_hdrOut.seq;
        m_hdrOut.firstSeq = m_hdrOut.seq;
        m_hdrOut.Store(m_pBlock.get());
        std::memcpy(m_pBlock.get() + BlockHeader::kSize, in, chunk);
        WriteBlock(m_pBlock.get(), chunk + BlockHeader::kSize);
        m_hdrOut.flag = 0;
        in += chunk;
        count -= chunk;
    }
}

void CMailSlot::SendAck(uint16_t seq)
{
    RequireWriteEnd();
    uint8_t block[BlockHeader::kSize];
    // The acknowledged number travels in the flag field. Building the header on the stack leaves
    // m_hdrOut, and so the numbering of data blocks, untouched.
    BlockHeader {0xFFFF, 0xFFFF, LAN_LEN_ACK, seq}.Store(block);
    WriteBlock(block, sizeof block);
}

void CMailSlot::SendProbe(uint16_t id)
{
    RequireWriteEnd();
    uint8_t block[BlockHeader::kSize];
    BlockHeader {id, 0xFFFF, LAN_LEN_PROBE, 0xFFFF}.Store(block);
    WriteBlock(block, sizeof block);
}

bool CMailSlot::Wait(int64_t ms)
{
    // Any result other than 1 is reported as false, so false alone does not prove that the time
    // ran out.
    return tw::WaitMailslot(m_hSlot, ms) == 1;
}

void CMailSlot::Wake()
{
    tw::WakeMailslot(m_hSlot);
}

void CMailSlot::Close()
{
    if (m_hSlot == INVALID_HANDLE_VALUE)
        return;
    HANDLE slot = m_hSlot;
    // Cleared before closing, so that a throw below cannot lead to a second close of the same
    // handle.
    m_hSlot = INVALID_HANDLE_VALUE;
    if (!tw::CloseMailslot(slot))
        throw OsFailure(errno, "CloseHandle");
}

// For destructors and error paths, where a failing close must not throw.
void CMailSlot::Abort()
{
    try {
        Close();
    } catch (const CException&) {
    }
}

// Stream-style access is refused; incoming data is taken with ReadBlock.
size_t CMailSlot::Read(void*, size_t)
{
    AfxThrowNotSupportedException();
}

uint64_t CMailSlot::GetPosition() const
{
    AfxThrowNotSupportedException();
}

uint64_t CMailSlot::GetLength() const
{
    AfxThrowNotSupportedException();
}

void CMailSlot::SetLength(uint64_t)
{
    AfxThrowNotSupportedException();
}

uint64_t CMailSlot::Seek(int64_t, int)
{
    // Unlike its neighbours, this does nothing and reports 0 instead of throwing.
    return 0;
}

uint64_t CMailSlot::CopyTo(CFile*, uint64_t)
{
    AfxThrowNotSupportedException();
}
