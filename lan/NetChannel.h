#pragma once
// CNetChannel: the reliable transport under one LAN session. It pairs a read
// end and a write end of mailslots; a reader thread drains the read end into
// a queue of blocks, drops duplicates and resends it has queued already,
// answers probes and acknowledges data blocks. Write sends a message block
// by block, each until the peer acknowledges it (a resend gets a new seq);
// Read reassembles the next message from the queue; Probe checks that the
// peer still answers; the owner's idle flag says nothing came for a while.
//
// Every number here (block size, 7 sends of 4000 ms, 2 probes, the 30 s
// read wait, 100 s idle, 20 queued blocks) is part of the protocol the
// clients speak. Lock order: m_csMessage before m_csSend; m_csQueue is
// never held with either.
#include "lan/MailSlot.h"
#include "lan/MemBlock.h"

#include "platform/File.h"
#include "platform/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CNetSession;
class CWinThread;

constexpr uint32_t LAN_IDLE_NEVER = 0xFFFFFFFF;

// Inserts "\" after every 8 characters when more follow: "&tw&cp&po" ->
// "&tw&cp&p\o".
std::string SplitChannelName(const std::string& name);

class CNetChannel : public CFile {
public:
    // owner: the session whose stop and idle flags the channel uses (null:
    // the channel keeps its own). idleTimeout 0 takes 100000 ms.
    CNetChannel(CNetSession* owner, bool ackMode, uint32_t idleTimeout);
    ~CNetChannel() override;

    // remote null: the dispatcher's read end only, which hears everyone.
    // Else the read end "\\.\mailslot\&tw\<localDir>\<split channel>"
    // and the write end "\\<remote>\mailslot\&tw\<remoteDir>\<split
    // channel>", both bound to the peer (BindPeer): the one given, else this
    // computer for remote ".", else the address set for remote now (none
    // known: nobody is heard). Then starts the reader thread. A failed open
    // returns false (with pError) or throws.
    bool OpenChannel(const char* remote, const char* channel, const char* localDir, const char* remoteDir,
                     CFileException* pError = nullptr, const tw::MailslotPeer* peer = nullptr);
    // From now on only peer is heard (its blocks alone reach the reader)
    // and every block goes to it: a session is bound to the address it was
    // set up from, whatever name a datagram claims.
    void BindPeer(const tw::MailslotPeer& peer);
    // Starts the reader thread on the ends opened (OpenChannel's last step).
    bool StartReader();

    // The next message, at most n bytes of it (the rest of a longer one is
    // dropped). accessDenied when nothing came within the read time-out, or
    // at once when the owner stops or the channel is idle. m_readFrom says
    // where it came from.
    size_t Read(void* buffer, size_t n) override;
    // One message, each block acknowledged; generic after 7 unanswered sends,
    // or at once when the owner stops.
    void Write(const void* buffer, size_t n) override;
    // Returns when the peer acknowledged a probe; generic after 2 unanswered,
    // or at once when the owner stops.
    void Probe();
    // Stops and joins the reader, closes both ends. The channel is not
    // opened again.
    void Close() override;
    void Abort() override;
    bool IsOpen() const override { return m_readSlot.IsOpen(); }
    void SetFilePath(const std::string& name) { m_strFileName = name; }

    void SendAck(uint16_t seq);
    void OnAck(uint16_t seq);
    void ExpectAck(uint16_t seq);
    bool WaitAck();
    void OnReadError();

    // Forgets the headers the reader remembers (a continued session starts
    // a new conversation), in step with the reader; the peer counts as not
    // heard from again.
    void ResetReadHeaders();
    // Whether anything (an acknowledgement, a probe, data) came from the
    // peer over this channel since it opened or was reset.
    bool PeerHeard() const { return m_bPeerHeard; }
    // How long since anything came from the peer over this channel (since
    // it opened, if nothing has).
    std::chrono::steady_clock::duration SinceHeard() const;
    // The peer acknowledged a message that went out before the channel
    // was made (a session's "Ready"), whose last block had seq: the write
    // end goes on after it, and the peer counts as heard from.
    void AdoptSent(uint16_t seq);
    // A peer not heard from, on a channel that limits what goes to such a
    // peer: its address may be forged, so nothing more than the answer's
    // few sends goes to it (no END either).
    bool PeerSilent() const { return !m_bPeerHeard && m_nMaxSendsUnheard < m_nMaxSends; }
    // Tells a waiting Read that the owner's flags changed; once the owner
    // stops, a Write or Probe waiting for an acknowledgement fails at once.
    void WakeReaders();

    // The reader's work on one datagram (header included), after it was
    // taken from the read end. Public for tests and the fuzz target.
    void ProcessDatagram(std::unique_ptr<CMemBlock> block);
    int QueuedBlocks();

    static uint32_t ReadThreadProc(void* channel);

    // Not for a channel.
    uint64_t GetPosition() const override;
    uint64_t GetLength() const override;
    void SetLength(uint64_t length) override;
    uint64_t Seek(int64_t, int) override { return 0; }
    void Flush() override {}
    bool Open(const std::string& path, unsigned flags, CFileException* error = nullptr) override;
    uint64_t CopyTo(CFile* target, uint64_t count) override;

    CMailSlot m_readSlot;
    CMailSlot m_writeSlot;
    CMemBlocks m_queue;
    CCriticalSection m_csQueue;
    CCriticalSection m_csSend;
    CCriticalSection m_csMessage;
    std::atomic<uint16_t> m_wAwaitedSeq {0xFFFF};
    std::unique_ptr<uint8_t[]> m_pSendBlock;
    CEvent m_ackEvent;
    std::unique_ptr<CWinThread> m_pReadThread;
    uint32_t m_nQueueLimit = 20;
    // How long the reader waits for room in a full queue before it drops a
    // block: the slack the 20-block queue gave when every block took a
    // 20 ms poll.
    uint32_t m_nQueueRoomWait = 400;
    uint32_t m_nReadTimeout = 30000;
    uint32_t m_nAckTimeout = 4000;
    uint32_t m_nIdleTimeout;
    uint16_t m_nMaxSends = 7;
    // Sends of a block while the peer has not been heard from: a server's
    // session answering a "Connect" sets fewer, so that a request with a
    // forged source draws little from the server.
    uint16_t m_nMaxSendsUnheard = 7;
    uint16_t m_nMaxProbes = 2;
    bool m_bAckMode;
    CNetSession* m_pOwner;
    // Where the last message read came from; m_bReadFromMixed when its
    // blocks came from more than one sender (a channel that hears everyone).
    tw::MailslotPeer m_readFrom;
    bool m_bReadFromMixed = false;
    std::atomic<bool> m_bStop {false};

private:
    uint32_t ReadLoop();
    std::atomic<bool>& OwnerStop();
    std::atomic<bool>& OwnerIdle();
    void SetOwnerIdle(bool idle);
    [[noreturn]] void ThrowGeneric() const;

    std::condition_variable_any m_queueChanged;
    // Guards the read end's remembered headers against a reset from
    // another thread.
    std::mutex m_headerMutex;
    // Makes ExpectAck's new seq and OnAck's test-and-signal one step each.
    std::mutex m_ackMutex;
    // Flags of a channel without an owner.
    std::atomic<bool> m_bOwnStop {false};
    std::atomic<bool> m_bOwnIdle {false};
    std::atomic<bool> m_bPeerHeard {false};
    // steady_clock ticks of the last arrival from the peer.
    std::atomic<int64_t> m_nLastHeard {0};
};
