#pragma once
// CNetSession: one conversation between the server and one client program
// over a CNetChannel, the base of the dispatcher and the post-office
// session. It owns the channel, the session thread (SessionProc), a receive
// and a send buffer, the session's names and the end of the session
// (DoneSession), and defines the message framing: a 32-bit NetCommand and a
// payload, at most LAN_MESSAGE_SIZE bytes in all. Files and archived objects
// travel as a header message and then raw messages.
//
// Exit codes of the session thread: a subclass handler's non-zero result
// (2 after NETCMD_END from the peer), 1 after a stop request,
// SESSION_EXIT_EXCEPTION after an exception.
#include "lan/NetChannel.h"
#include "lan/SessionRegistry.h"

#include "platform/Object.h"
#include "platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CArchive;
class CFile;
class CWinThread;

enum NetCommand : uint32_t {
    NETCMD_CONNECT = 2,
    NETCMD_END = 3,
    NETCMD_READY = 7,
    NETCMD_REJECT = 10,
    NETCMD_FILE = 12,
    NETCMD_OBJECT = 13,
};

// Three block payloads.
constexpr uint32_t LAN_MESSAGE_SIZE = 3 * LAN_BLOCK_PAYLOAD;
constexpr uint32_t SESSION_EXIT_EXCEPTION = 0xEEEEEEEE;
// The largest file a peer may announce: a transfer carries a message's
// text, and nothing the store takes is larger.
constexpr uint32_t LAN_MAX_FILE_LENGTH = 64u * 1024 * 1024;
// The most bytes one archived object may take on the wire.
constexpr size_t LAN_MAX_OBJECT_BYTES = 16u * 1024 * 1024;

class CNetSession : public CObject {
public:
    // The dispatcher is built with (false, LAN_IDLE_NEVER), a post-office
    // session with (true, 0): the channel's default 100 s idle time.
    CNetSession(bool ackMode, uint32_t idleTimeout);
    CNetSession(const CNetSession&) = delete;
    CNetSession& operator=(const CNetSession&) = delete;
    // Ends a session whose thread still exists (DoneSession(1), without
    // deleting again); never throws.
    ~CNetSession() override;

    // wait 1 from another thread (stop and join the session thread), 0 from
    // the session thread. Only the first call does anything; deletes the
    // session when m_bDeleteOnDone.
    virtual void DoneSession(int wait);
    virtual int OnPacket();
    virtual int OnReadTimeout();
    virtual int OnStart();
    virtual int OnChannelIdle();
    virtual void OnDone();

    // The next message into the receive buffer; false when none came (time
    // out, stop, idle). The bytes after the message are zeros.
    bool ReadPacket();
    // The code and the payload as one acknowledged message; a payload above
    // m_nBufSize - 4 bytes is refused with CFileException.
    void SendPacket(const void* payload, uint32_t len, uint32_t code);
    // The code alone, unacknowledged; failures are logged and swallowed.
    void SafeWrite(uint32_t code);
    // length 0: the rest of the file from its position. A file that ends
    // before the announced length ends the session (CFileException).
    void SendFile(CFile* file, uint32_t length);
    void ReceiveFile(CFile* file);
    void SendObject(CObject* object);
    // The caller owns the object.
    CObject* ReceiveObject();
    // An object transfer whose archive load decides what it reads (a caller
    // that takes one class only, or must treat what it read before anything
    // else can touch it).
    void ReceiveObjectWith(const std::function<void(CArchive&)>& load);
    // An archive straight on the channel, without the object header: each
    // flush of its 4096-byte buffer is one message. The load is capped as an
    // object transfer is.
    void StoreArchive(const std::function<void(CArchive&)>& store);
    void LoadArchive(const std::function<void(CArchive&)>& load);

    // The code at the head of the last message received.
    uint32_t ReceivedCommand() const;
    const uint8_t* ReceivedPayload() const { return m_pRecvBuf.get() + 4; }

    static uint32_t SessionProc(void* session);
    // For the starters: creates the session thread suspended, registers the
    // session under key and resumes the thread. False (nothing started,
    // nothing registered) when no thread came or the registry is full.
    bool StartSessionThread(const std::string& key);

    std::unique_ptr<CWinThread> m_pThread;
    CNetChannel m_channel;
    std::string m_strPeer;
    std::string m_strName;
    // The name the session is registered under (StartSessionThread); its
    // DoneSession removes exactly that entry.
    std::string m_strKey;
    uint32_t m_nBufSize = LAN_MESSAGE_SIZE;
    std::unique_ptr<uint8_t[]> m_pRecvBuf; // m_nBufSize bytes and a zero
    std::unique_ptr<uint8_t[]> m_pSendBuf;
    uint32_t m_nRecvLength = 0;            // bytes of the last message
    uint32_t m_nMaxFileLength = LAN_MAX_FILE_LENGTH;
    std::atomic<bool> m_bStop {false};
    std::atomic<bool> m_bIdle {false};
    bool m_bDone = false;
    bool m_bDeleteOnDone = true;
    CCriticalSection m_csSession;

private:
    std::string LogName() const;
};
