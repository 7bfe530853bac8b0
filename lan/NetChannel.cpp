#include "lan/NetChannel.h"

#include "lan/NetSession.h"
#include "lan/LanLog.h"

#include "platform/Exceptions.h"
#include "platform/TimeScale.h"
#include "platform/WorkerThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace {

using Clock = std::chrono::steady_clock;

// The reader looks at its stop flag at least this often even when nobody
// wakes it (milliseconds as the program means them).
constexpr int64_t kReaderWaitCap = 5000;

Clock::duration ScaledDuration(uint32_t ms)
{
    return std::chrono::milliseconds(tw::ScaledMs(ms));
}

} // namespace

std::string SplitChannelName(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + name.size() / 8);
    for (size_t i = 0; i < name.size(); ++i) {
        if (i > 0 && i % 8 == 0)
            out += '\\';
        out += name[i];
    }
    return out;
}

CNetChannel::CNetChannel(CNetSession* owner, bool ackMode, uint32_t idleTimeout)
    : m_readSlot(0), m_writeSlot(0), m_pSendBlock(new uint8_t[LAN_BLOCK_SIZE]()), m_ackEvent(false, false),
      m_nIdleTimeout(idleTimeout ? idleTimeout : 100000), m_bAckMode(ackMode), m_pOwner(owner)
{
}

CNetChannel::~CNetChannel()
{
    Abort();
}

std::atomic<bool>& CNetChannel::OwnerStop()
{
    return m_pOwner ? m_pOwner->m_bStop : m_bOwnStop;
}

std::atomic<bool>& CNetChannel::OwnerIdle()
{
    return m_pOwner ? m_pOwner->m_bIdle : m_bOwnIdle;
}

void CNetChannel::SetOwnerIdle(bool idle)
{
    if (OwnerIdle().exchange(idle) != idle && idle)
        WakeReaders();
}

void CNetChannel::WakeReaders()
{
    // Taking the lock orders this wake after a reader's test of the flags.
    { std::lock_guard<CCriticalSection> lock(m_csQueue); }
    m_queueChanged.notify_all();
    // A writer waiting for an acknowledgement gives up too once the owner
    // stops (WaitAck looks at the flag after this wakes it).
    if (OwnerStop())
        m_ackEvent.SetEvent();
}

void CNetChannel::ThrowGeneric() const
{
    throw CFileException(CFileException::generic, -1, m_strFileName);
}

bool CNetChannel::OpenChannel(const char* remote, const char* channel, const char* localDir, const char* remoteDir,
                              CFileException* pError, const tw::MailslotPeer* peer)
{
    std::string name = channel ? channel : "";
    m_strFileName = std::string(remote ? remote : "") + "\\" + name;
    m_nLastHeard = Clock::now().time_since_epoch().count();
    if (remote) {
        std::string split = SplitChannelName(name);
        std::string readName = "\\\\.\\mailslot\\&tw\\" + std::string(localDir ? localDir : "") + "\\" + split;
        std::string writeName = "\\\\" + std::string(remote) + "\\mailslot\\&tw\\" +
                                std::string(remoteDir ? remoteDir : "") + "\\" + split;
        if (!m_readSlot.Open(readName, CMailSlot::modeReadEnd, pError))
            return false;
        // Bound before the reader starts, and a datagram that came before
        // is judged as it is read: nobody else is heard at any time.
        std::string host, path;
        const bool here = tw::SplitMailslotName(writeName, host, path) &&
                          (host == "." || host == tw::MailslotComputerName());
        tw::MailslotPeer bound;
        if (peer)
            bound = *peer;
        else if (!here && !tw::MailslotComputerPeer(remote, bound))
            bound = tw::MailslotPeer::At(0, 0); // no address sends from there
        m_readSlot.Bind(bound);
        if (!m_writeSlot.Open(writeName, CMailSlot::modeWriteEnd, pError))
            return false;
        if (!bound.local)
            m_writeSlot.Bind(bound);
    } else if (!m_readSlot.Open("\\\\.\\mailslot\\&tw&dsp", CMailSlot::modeReadEnd, pError)) {
        return false;
    }
    return StartReader();
}

bool CNetChannel::StartReader()
{
    if (m_pReadThread)
        return false;
    CWinThread* thread = AfxBeginThread(&CNetChannel::ReadThreadProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (!thread)
        return false;
    thread->m_bAutoDelete = false;
    m_pReadThread.reset(thread);
    thread->ResumeThread();
    return true;
}

void CNetChannel::BindPeer(const tw::MailslotPeer& peer)
{
    m_readSlot.Bind(peer);
    if (m_writeSlot.IsOpen())
        m_writeSlot.Bind(peer);
}

uint32_t CNetChannel::ReadThreadProc(void* channel)
{
    return static_cast<CNetChannel*>(channel)->ReadLoop();
}

uint32_t CNetChannel::ReadLoop()
{
    std::unique_ptr<CMemBlock> block;
    Clock::time_point lastArrival = Clock::now();
    try {
        for (;;) {
            block.reset();
            if (m_bStop)
                return 0;
            uint16_t count = 0, size = 0;
            m_readSlot.GetInfo(&count, &size);
            if (count == 0) {
                // Wait on the slot itself, no longer than until the channel
                // would turn idle; Close wakes the wait.
                int64_t wait = kReaderWaitCap;
                if (m_nIdleTimeout != LAN_IDLE_NEVER) {
                    auto idleAt = lastArrival + ScaledDuration(m_nIdleTimeout);
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleAt - Clock::now()).count();
                    double scale = tw::TimeScale();
                    wait = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(left) / scale) + 1, 0, wait);
                }
                m_readSlot.Wait(wait);
                if (m_nIdleTimeout != LAN_IDLE_NEVER && Clock::now() - lastArrival > ScaledDuration(m_nIdleTimeout)) {
                    // Set again after each further idle period.
                    SetOwnerIdle(true);
                    lastArrival = Clock::now();
                }
                continue;
            }
            // Taken into the slot's own buffer, then kept at its own size.
            size = static_cast<uint16_t>(m_readSlot.ReadBlock(m_readSlot.m_pBlock.get(), LAN_MAX_DATAGRAM));
            block = std::make_unique<CMemBlock>(size, true);
            if (size)
                std::memcpy(block->m_pData, m_readSlot.m_pBlock.get(), size);
            block->m_from = m_readSlot.m_from;
            SetOwnerIdle(false);
            lastArrival = Clock::now();
            if (block->m_nSize < BlockHeader::kSize)
                continue;
            ProcessDatagram(std::move(block));
        }
    } catch (...) {
        LanLogCatch("ReadThreadProc");
        try {
            OnReadError();
            block.reset();
        } catch (const CException&) {
            LanLogError("CNetChannel(%s)::ReadThreadProc: catch(CException*) OnReadError() or delete pBlock failed",
                          m_strFileName.c_str());
        } catch (...) {
            LanLogError("CNetChannel(%s)::ReadThreadProc: catch(...) OnReadError() or delete pBlock failed",
                          m_strFileName.c_str());
        }
        return 0xFFFFFFFF;
    }
}

void CNetChannel::ProcessDatagram(std::unique_ptr<CMemBlock> block)
{
    if (!block || block->m_nSize < BlockHeader::kSize)
        return;
    BlockHeader h = BlockHeader::Load(block->m_pData);
    m_bPeerHeard = true;
    m_nLastHeard = Clock::now().time_since_epoch().count();
    // An unacknowledged channel (the dispatcher's) hears many writers, each
    // counting from the same first seq, and none resends: two requests of
    // one length must not pass for one datagram delivered twice.
    if (m_bAckMode) {
        // The same datagram delivered again.
        std::lock_guard<std::mutex> lock(m_headerMutex);
        if (h == m_readSlot.m_hdrIn)
            return;
        m_readSlot.m_hdrIn = h;
    }
    {
        // A full queue drops everything, ACKs and probes too, unanswered:
        // the peer's resends wait for room. The reader first gives the
        // session a moment to make room: a session thread that was not
        // scheduled for a few milliseconds must not cost the peer a 4 s
        // resend, as it never did when each block took a 20 ms poll.
        std::unique_lock<CCriticalSection> lock(m_csQueue);
        if (!m_queueChanged.wait_for(lock, ScaledDuration(m_nQueueRoomWait), [this] {
                return static_cast<uint32_t>(m_queue.GetSize()) < m_nQueueLimit || m_bStop;
            }) || m_bStop)
            return;
    }
    if (h.length == LAN_LEN_ACK) {
        OnAck(h.flag);
        return;
    }
    // A peer that closed its end right after its last message (a session's
    // END, a refusal) cannot be acknowledged; the message still counts, and
    // the reader ends after queueing it.
    std::exception_ptr ackFailure;
    try {
        SendAck(h.seq);
    } catch (const CFileException&) {
        if (h.length == LAN_LEN_PROBE)
            throw;
        ackFailure = std::current_exception();
    }
    if (h.length == LAN_LEN_PROBE)
        return;
    if (m_bAckMode) {
        // A resend of the block queued last (new seq, all else the same):
        // acknowledged above, not queued twice.
        BlockHeader k = h;
        k.seq = 0;
        std::lock_guard<std::mutex> lock(m_headerMutex);
        if (k == m_readSlot.m_hdrOut)
            return;
        m_readSlot.m_hdrOut = k;
    }
    {
        std::lock_guard<CCriticalSection> lock(m_csQueue);
        m_queue.Add(block.release());
    }
    m_queueChanged.notify_all();
    if (ackFailure)
        std::rethrow_exception(ackFailure);
}

std::chrono::steady_clock::duration CNetChannel::SinceHeard() const
{
    return Clock::now() - Clock::time_point(Clock::duration(m_nLastHeard.load()));
}

void CNetChannel::AdoptSent(uint16_t seq)
{
    CSectionLock message(m_csMessage);
    m_writeSlot.m_hdrOut.seq = seq;
    m_bPeerHeard = true;
    m_nLastHeard = Clock::now().time_since_epoch().count();
}

int CNetChannel::QueuedBlocks()
{
    std::lock_guard<CCriticalSection> lock(m_csQueue);
    return m_queue.GetSize();
}

void CNetChannel::ResetReadHeaders()
{
    std::lock_guard<std::mutex> lock(m_headerMutex);
    m_readSlot.m_hdrIn = BlockHeader {};
    m_readSlot.m_hdrOut = BlockHeader {};
    m_bPeerHeard = false;
}

size_t CNetChannel::Read(void* buffer, size_t n)
{
    if (n == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t copied = 0;
    for (bool first = true;; first = false) {
        std::unique_ptr<uint8_t[]> data;
        uint16_t size;
        {
            std::unique_lock<CCriticalSection> lock(m_csQueue);
            auto deadline = Clock::now() + ScaledDuration(m_nReadTimeout);
            while (m_queue.IsEmpty()) {
                if (OwnerStop() || OwnerIdle() || Clock::now() >= deadline)
                    throw CFileException(CFileException::accessDenied, -1, m_strFileName);
                m_queueChanged.wait_until(lock, deadline);
            }
            const tw::MailslotPeer from = m_queue.GetAt(0)->m_from;
            if (first) {
                m_readFrom = from;
                m_bReadFromMixed = false;
            } else if (!(from == m_readFrom)) {
                m_bReadFromMixed = true;
            }
            uint8_t* raw = nullptr;
            size = m_queue.RemoveHead(raw);
            data.reset(raw);
        }
        // The reader may be waiting for room.
        m_queueChanged.notify_all();
        // The datagram's own size counts, never the length its header claims.
        size_t payload = size - BlockHeader::kSize;
        size_t take = std::min(payload, n - copied);
        std::memcpy(out + copied, data.get() + BlockHeader::kSize, take);
        copied += take;
        if (BlockHeader::Load(data.get()).flag == LAN_FLAG_LAST)
            return copied;
    }
}

void CNetChannel::Write(const void* buffer, size_t n)
{
    if (n == 0)
        return;
    CSectionLock message(m_csMessage);
    if (m_writeSlot.m_nMode != CMailSlot::modeWriteEnd || !m_writeSlot.IsOpen())
        ThrowGeneric();
    const auto* in = static_cast<const uint8_t*>(buffer);
    BlockHeader& h = m_writeSlot.m_hdrOut;
    h.flag = static_cast<uint16_t>(n);
    while (n > 0) {
        size_t chunk = std::min<size_t>(n, LAN_BLOCK_PAYLOAD);
        if (chunk == n)
            h.flag = LAN_FLAG_LAST;
        h.length = static_cast<uint16_t>(chunk + BlockHeader::kSize);
        ++h.seq;
        h.firstSeq = h.seq;
        h.Store(m_pSendBlock.get());
        std::memcpy(m_pSendBlock.get() + BlockHeader::kSize, in, chunk);
        for (unsigned sends = 0;;) {
            if (++sends > (m_bPeerHeard ? m_nMaxSends : std::min(m_nMaxSends, m_nMaxSendsUnheard)))
                ThrowGeneric();
            ExpectAck(h.seq);
            try {
                m_writeSlot.WriteBlock(m_pSendBlock.get(), chunk + BlockHeader::kSize);
            } catch (...) {
                m_csSend.Unlock();
                throw;
            }
            if (WaitAck())
                break;
            // Sent again under a new seq; firstSeq, length and flag stay.
            ++h.seq;
            h.Store(m_pSendBlock.get());
        }
        h.flag = 0;
        in += chunk;
        n -= chunk;
    }
}

void CNetChannel::Probe()
{
    for (unsigned probes = 0;;) {
        if (++probes > m_nMaxProbes)
            ThrowGeneric();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        auto id = static_cast<uint16_t>(ms);
        ExpectAck(id);
        try {
            m_writeSlot.SendProbe(id);
        } catch (...) {
            m_csSend.Unlock();
            throw;
        }
        if (WaitAck())
            return;
    }
}

void CNetChannel::ExpectAck(uint16_t seq)
{
    m_csSend.Lock();
    // In one step with OnAck's test and signal: an ACK that the reader
    // matched to the send before must not signal this one.
    std::lock_guard<std::mutex> lock(m_ackMutex);
    m_wAwaitedSeq = seq;
    m_ackEvent.ResetEvent();
}

bool CNetChannel::WaitAck()
{
    // A session that is being ended waits for no peer: a client that
    // stopped answering must not hold the end for every resend. The flag is
    // looked at after ExpectAck's reset, so a wake that came before that
    // reset is not lost.
    bool acknowledged = !OwnerStop() && m_ackEvent.Wait(m_nAckTimeout);
    m_csSend.Unlock();
    if (OwnerStop())
        ThrowGeneric();
    return acknowledged;
}

void CNetChannel::OnAck(uint16_t seq)
{
    // A late ACK of an earlier send of the block does not count.
    std::lock_guard<std::mutex> lock(m_ackMutex);
    if (seq == m_wAwaitedSeq)
        m_ackEvent.SetEvent();
}

void CNetChannel::SendAck(uint16_t seq)
{
    if (m_bAckMode)
        m_writeSlot.SendAck(seq);
}

void CNetChannel::OnReadError()
{
    OwnerStop() = true;
    WakeReaders();
}

void CNetChannel::Close()
{
    if (m_pReadThread) {
        m_bStop = true;
        m_readSlot.Wake();
        WakeReaders();
        if (m_pReadThread->IsCurrentThread()) {
            // Never delete the object of the thread we run on: it goes
            // with its thread.
            m_pReadThread->m_bAutoDelete = true;
            m_pReadThread.release();
        } else {
            m_pReadThread->WaitForThread(INFINITE_WAIT);
            m_pReadThread.reset();
        }
    }
    m_readSlot.Close();
    m_writeSlot.Close();
}

void CNetChannel::Abort()
{
    try {
        Close();
    } catch (const CException&) {
    }
}

uint64_t CNetChannel::GetPosition() const
{
    AfxThrowNotSupportedException();
}

uint64_t CNetChannel::GetLength() const
{
    AfxThrowNotSupportedException();
}

void CNetChannel::SetLength(uint64_t)
{
    AfxThrowNotSupportedException();
}

bool CNetChannel::Open(const std::string&, unsigned, CFileException*)
{
    AfxThrowNotSupportedException();
}

uint64_t CNetChannel::CopyTo(CFile*, uint64_t)
{
    AfxThrowNotSupportedException();
}
