/*
 * Carries one conversation over a channel: frames messages as a code and payload, moves files and
 * archives as raw messages, and runs the thread that reads them. StartSessionThread registers the
 * session and lets SessionProc loose, which passes the outcome of each ReadPacket to a virtual
 * handler until one returns non-zero or m_bStop is set. Teardown goes through DoneSession, where
 * m_bDone admits one caller alone. Messages and file transfers share the two buffers, so a
 * received payload is valid just until the next read.
 */
#include "lan/NetSession.h"

#include "lan/LanLog.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/WorkerThread.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The bytes are widened before shifting, so a high top byte cannot overflow a signed int. Bytes 03
// 00 00 00 give 3, NETCMD_END.
uint32_t LoadDword(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void StoreDword(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What a load archive reads an object from: channel messages, kept whole
// however the archive asks for them, so a message larger than the room left
// in the archive's buffer loses nothing. At most LAN_MAX_OBJECT_BYTES come
// in for one object.
class CChannelReadFile : public CFile {
public:
    explicit CChannelReadFile(CNetChannel& channel) : m_channel(channel) {}

    // Hands out the current message piecemeal and asks the channel again only when it is used up.
    // A 5000-byte message met by a request for 4096 gives 4096 now and the other 904 on the next
    // call, so a short count is normal.
    size_t Read(void* buffer, size_t count) override
    {
        // A request for nothing must not block on the channel.
        if (count == 0)
            return 0;
        if (m_nPos == m_pending.size()) {
            m_pending.resize(kMessageRoom);
            size_t n = m_channel.Read(m_pending.data(), m_pending.size());
            m_nTotal += n;
            // Checked before a byte of this message is passed on, so what crosses the cap never
            // reaches the object being loaded.
            if (m_nTotal > LAN_MAX_OBJECT_BYTES)
                CArchiveException::Throw(CArchiveException::generic, m_channel.GetFilePath());
            m_pending.resize(n);
            m_nPos = 0;
        }
        size_t take = std::min(count, m_pending.size() - m_nPos);
        std::memcpy(buffer, m_pending.data() + m_nPos, take);
        m_nPos += take;
        return take;
    }
    void Write(const void*, size_t) override { AfxThrowNotSupportedException(); }
    uint64_t GetLength() const override { AfxThrowNotSupportedException(); }
    uint64_t GetPosition() const override { AfxThrowNotSupportedException(); }
    uint64_t Seek(int64_t, int) override { return 0; }
    void Flush() override {}
    // Closing or aborting this source leaves the borrowed channel open for the session's next
    // messages.
    void Close() override {}
    void Abort() override {}
    bool IsOpen() const override { return true; }

private:
    // The writing side flushes 4096-byte messages; room for larger ones.
    static constexpr size_t kMessageRoom = 64 * 1024;
    CNetChannel& m_channel;
    std::vector<uint8_t> m_pending;
    size_t m_nPos = 0;
    // Counts over the life of this object, which LoadArchive creates afresh for each load.
    size_t m_nTotal = 0;
};

} // namespace

// The receive buffer has one byte more than the largest message, so even a full one is followed by
// a zero.
CNetSession::CNetSession(bool ackMode, uint32_t idleTimeout)
    : m_channel(this, ackMode, idleTimeout), m_pRecvBuf(new uint8_t[LAN_MESSAGE_SIZE + 1]()),
      m_pSendBuf(new uint8_t[LAN_MESSAGE_SIZE]())
{
}

CNetSession::~CNetSession()
{
    if (m_pThread) {
        // Already being destroyed: DoneSession must not delete the object a second time.
        m_bDeleteOnDone = false;
        try {
            // In a destructor virtual calls stop at this class, so a subclass's OnDone does not
            // run from here. A subclass that relies on it has to be ended through DoneSession
            // before it is destroyed.
            DoneSession(1);
        } catch (...) {
            LanLogCatch("CNetSession::~CNetSession");
        }
    }
    // The reader uses this session's flags, which go before the channel.
    m_channel.Abort();
}

std::string CNetSession::LogName() const
{
    return ShowControlChars(m_strPeer) + "\\" + ShowControlChars(m_strName);
}

// A non-zero result ends SessionProc's loop and becomes the thread's exit code; 0 goes on to the
// next read.
int CNetSession::OnPacket()
{
    return ReceivedCommand() == NETCMD_END ? 2 : 0;
}

int CNetSession::OnReadTimeout()
{
    return 0;
}

int CNetSession::OnStart()
{
    return 0;
}

// The 0 makes SessionProc clear m_bIdle and read on, so an idle peer is probed rather than
// dropped.
int CNetSession::OnChannelIdle()
{
    m_channel.Probe();
    return 0;
}

void CNetSession::OnDone() {}

uint32_t CNetSession::ReceivedCommand() const
{
    return LoadDword(m_pRecvBuf.get());
}

// The channel reports a wait that ended without a message as accessDenied, which becomes false
// here; other failures go on to the caller. A bare 4-byte command leaves a payload of zeros, so
// handlers never see an older message's bytes.
bool CNetSession::ReadPacket()
{
    size_t n;
    try {
        n = m_channel.Read(m_pRecvBuf.get(), m_nBufSize);
    } catch (const CFileException& e) {
        if (e.m_cause == CFileException::accessDenied)
            return false;
        throw;
    }
    // Only this message's bytes: what an earlier, longer message left behind
    // must never show behind a short one.
    std::memset(m_pRecvBuf.get() + n, 0, m_nBufSize + 1 - n);
    m_nRecvLength = static_cast<uint32_t>(n);
    return true;
}

void CNetSession::SendPacket(const void* payload, uint32_t len, uint32_t code)
{
    // The subtraction is on the buffer's side: len + 4 could wrap for a huge len and pass the
    // test.
    if (len > m_nBufSize - 4)
        throw CFileException(CFileException::generic, -1, m_strName);
    StoreDword(m_pSendBuf.get(), code);
    // An empty payload may come with a null pointer, which memcpy must not get.
    if (len)
        std::memcpy(m_pSendBuf.get() + 4, payload, len);
    m_channel.Write(m_pSendBuf.get(), len + 4);
}

// Uses its own four bytes instead of m_pSendBuf, because DoneSession calls it from other threads
// while the session's thread may be building a message there. The channel's message lock keeps the
// code from landing in the middle of another message.
void CNetSession::SafeWrite(uint32_t code)
{
    try {
        uint8_t message[4];
        StoreDword(message, code);
        CSectionLock lock(m_channel.m_csMessage);
        m_channel.m_writeSlot.Write(message, sizeof message);
    } catch (const CException&) {
        LanLogError("CNetSession::SafeWrite: NetCommand=%d, catch(CException*)", static_cast<int>(code));
    } catch (...) {
        LanLogError("CNetSession::SafeWrite: NetCommand=%d, catch(...)", static_cast<int>(code));
    }
}

void CNetSession::SendFile(CFile* file, uint32_t length)
{
    if (length == 0) {
        uint64_t size = file->GetLength();
        uint64_t position = file->GetPosition();
        // A position past the end counts as nothing left. With size 10000 and position 4000, 6000
        // bytes are announced.
        uint64_t rest = size > position ? size - position : 0;
        if (rest > UINT32_MAX)
            throw CFileException(CFileException::generic, -1, m_strName);
        length = static_cast<uint32_t>(rest);
    }
    // The length fills the first 4 of the 12 bytes and the rest stay zero. The blocks that follow
    // carry no code, so the receiver can find the end by this length alone.
    uint8_t header[12] = {};
    StoreDword(header, length);
    SendPacket(header, sizeof header, NETCMD_FILE);
    uint32_t remaining = length;
    while (remaining > 0) {
        uint32_t ask = std::min(m_nBufSize, remaining);
        size_t got = file->Read(m_pSendBuf.get(), ask);
        if (got < ask) {
            // The peer counts on the announced length: end the session
            // rather than let it wait for bytes that never come.
            LanLogError("CNetSession(%s)::SendFile: the file ended %u bytes before the announced %u",
                          LogName().c_str(), static_cast<unsigned>(remaining - got), static_cast<unsigned>(length));
            throw CFileException(CFileException::endOfFile, -1, m_strName);
        }
        m_channel.Write(m_pSendBuf.get(), got);
        remaining -= ask;
    }
}

// The blocks are read straight from the channel, not through ReadPacket, so a wait that times out
// throws here and ends the transfer. What was written to the file before a failure stays in it,
// and the caller has to discard it.
void CNetSession::ReceiveFile(CFile* file)
{
    if (!ReadPacket() || ReceivedCommand() != NETCMD_FILE)
        throw CFileException(CFileException::generic, -1, m_strName);
    uint32_t length = LoadDword(ReceivedPayload());
    if (length > m_nMaxFileLength) {
        LanLogError("CNetSession(%s)::ReceiveFile: announced length %u is above %u", LogName().c_str(),
                      static_cast<unsigned>(length), static_cast<unsigned>(m_nMaxFileLength));
        throw CFileException(CFileException::generic, -1, m_strName);
    }
    while (length > 0) {
        size_t n = m_channel.Read(m_pRecvBuf.get(), m_nBufSize);
        // Keeps the unsigned length from wrapping below zero. With 100 bytes due and 150 received,
        // 50 are logged as excess and none of that block is written.
        if (n > length) {
            LanLogError("CNetSession(%s)::ReceiveFile: %u bytes more than announced", LogName().c_str(),
                          static_cast<unsigned>(n - length));
            throw CFileException(CFileException::generic, -1, m_strName);
        }
        file->Write(m_pRecvBuf.get(), n);
        length -= static_cast<uint32_t>(n);
    }
}

// The receiver looks at the code alone; the single zero byte is filler. Close sends what is still
// in the archive's buffer as the last message.
void CNetSession::SendObject(CObject* object)
{
    const uint8_t nul = 0;
    SendPacket(&nul, 1, NETCMD_OBJECT);
    CArchive ar(&m_channel, CArchive::store, 4096);
    ar.WriteObject(object);
    ar.Close();
}

// Asking for the root class accepts any class the archive can create.
CObject* CNetSession::ReceiveObject()
{
    CObject* object = nullptr;
    ReceiveObjectWith([&](CArchive& ar) { object = ar.ReadObject(&CObject::classCObject); });
    return object;
}

void CNetSession::ReceiveObjectWith(const std::function<void(CArchive&)>& load)
{
    if (!ReadPacket() || ReceivedCommand() != NETCMD_OBJECT)
        throw CFileException(CFileException::generic, -1, m_strName);
    LoadArchive(load);
}

void CNetSession::StoreArchive(const std::function<void(CArchive&)>& store)
{
    CArchive ar(&m_channel, CArchive::store, 4096);
    store(ar);
    ar.Close();
}

void CNetSession::LoadArchive(const std::function<void(CArchive&)>& load)
{
    // Declared before the archive, so it outlives the archive that reads from it.
    CChannelReadFile source(m_channel);
    CArchive ar(&source, CArchive::load, 4096);
    try {
        load(ar);
    } catch (const CArchiveException&) {
        LanLogError("CNetSession(%s)::ReceiveObject: serialize failed", LogName().c_str());
        // The load broke off midway, so the archive is dropped without the normal close.
        ar.Abort();
        throw;
    }
    ar.Close();
}

// DoneSession may delete the session, so the results are kept in locals and nothing of the session
// is touched after it. When another thread is ending the session, DoneSession(0) returns at once
// and that thread finishes the work.
uint32_t CNetSession::SessionProc(void* param)
{
    auto* session = static_cast<CNetSession*>(param);
    try {
        int rc = session->OnStart();
        if (rc != 0) {
            session->DoneSession(0);
            return static_cast<uint32_t>(rc);
        }
        while (!session->m_bStop) {
            if (session->ReadPacket()) {
                session->m_bIdle = false;
                // A message has just proved the peer alive, so the idle mark was cleared before
                // the handler ran.
                rc = session->OnPacket();
            } else if (session->m_bIdle) {
                rc = session->OnChannelIdle();
                if (rc == 0)
                    session->m_bIdle = false;
            } else {
                rc = session->OnReadTimeout();
            }
            if (rc != 0) {
                session->DoneSession(0);
                return static_cast<uint32_t>(rc);
            }
        }
        session->DoneSession(0);
        return 1;
    } catch (...) {
        // A session being ended from outside has its wait for the peer cut
        // short: no fault, and whoever ends it tells the peer.
        bool stopped = session->m_bStop;
        // m_bStop alone is not enough: only with m_bDone set as well is another thread inside
        // DoneSession and sending END itself. Otherwise this is a real failure, logged and
        // reported to the peer below.
        if (stopped) {
            CSectionLock lock(session->m_csSession);
            stopped = session->m_bDone;
        }
        if (!stopped)
            LanLogCatch("CNetSession::SessionProc");
        try {
            if (!stopped && session->m_channel.m_writeSlot.IsOpen() && !session->m_channel.PeerSilent())
                session->SafeWrite(NETCMD_END);
            session->DoneSession(0);
        } catch (const CException&) {
            LanLogError("CNetSession::SessionProc: DoneSession() failed, catch(CException*)");
        } catch (...) {
            LanLogError("CNetSession::SessionProc: DoneSession() failed, catch(...)");
        }
        return SESSION_EXIT_EXCEPTION;
    }
}

bool CNetSession::StartSessionThread(const std::string& key)
{
    // Suspended, so the session cannot run and end itself before m_strKey and m_pThread are set.
    CWinThread* thread = AfxBeginThread(&CNetSession::SessionProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (!thread)
        return false;
    // The session owns the thread object and joins it, so it must not delete itself on exit.
    thread->m_bAutoDelete = false;
    if (!AddSession(key.c_str(), this)) {
        thread->AbandonSuspended();
        thread->WaitForThread(INFINITE_WAIT);
        delete thread;
        return false;
    }
    m_strKey = key;
    m_pThread.reset(thread);
    // From here the session may end and delete itself at any moment; no member may be used after
    // this call.
    thread->ResumeThread();
    return true;
}

void CNetSession::DoneSession(int wait)
{
    {
        // The lock covers the flag alone. Held any longer, it would deadlock the join below with
        // SessionProc, whose catch block takes the same lock.
        CSectionLock lock(m_csSession);
        if (m_bDone)
            return;
        m_bDone = true;
    }
    OnDone();
    // A session that was not started through StartSessionThread has no key and is removed by its
    // name.
    RemoveSession(m_strKey.empty() ? m_strName.c_str() : m_strKey.c_str(), this);
    // A thread that waited for itself would never return.
    bool ownThread = m_pThread && m_pThread->IsCurrentThread();
    if (wait == 1 && !ownThread) {
        // Stopped first: a message of the session's thread that waits for a
        // silent peer holds the channel, and the END below waits for it.
        m_bStop = true;
        // Cuts short a read the session's thread may be blocked in, so that it sees m_bStop.
        m_channel.WakeReaders();
        if (m_channel.m_writeSlot.IsOpen() && !m_channel.PeerSilent())
            SafeWrite(NETCMD_END);
        if (m_pThread) {
            // A thread still suspended would never finish, and the join would hang.
            m_pThread->ResumeThread();
            m_pThread->WaitForThread(INFINITE_WAIT);
        }
    }
    if (ownThread) {
        // The thread object goes with its thread, which is still running
        // this code.
        m_pThread->m_bAutoDelete = true;
        m_pThread.release();
    } else {
        m_pThread.reset();
    }
    try {
        // Comes after the join, so the session's thread no longer reads from the channel being
        // closed. A failure is logged and does not stop the deletion.
        m_channel.Close();
    } catch (const CException&) {
        LanLogCatch("CNetSession::DoneSession");
    }
    // Has to stay last, since no member exists after it.
    if (m_bDeleteOnDone)
        delete this;
}
