#pragma once
// The base of every protocol session: a socket and a registry entry at once,
// with an idle timer and the end of the session.
#include "server/core/ClientSocket.h"
#include "server/core/ProcessorContext.h"
#include "server/core/ProcessorEntry.h"
#include "server/core/SessionLimits.h"

#include <atomic>
#include <cstdint>
#include <functional>

class CProcessor : public CClientSocket, public CProcessorEntry {
public:
    explicit CProcessor(CProcessorContext* ctx);
    ~CProcessor() override;

    // Called when the idle timer expires; every protocol ends its session.
    virtual void OnTimeout() = 0;
    virtual void ReportError(const char* lpszText);
    virtual void ReportInfo(const char* lpszText);
    virtual uint32_t SyncRequest(uint32_t nValue);
    // One receive notification.
    virtual void OnInput() = 0;
    // Server kinds accept the connection, the client connects; true = runs.
    virtual bool Start() = 0;
    // Deletes the processor and (server kinds) its context; returns the
    // thread's exit code. DestroyWithContext does it in the right order.
    virtual int Destroy() = 0;

    void* GetOwner() override;
    bool IsEnded() override;
    // Safe from any thread: from another thread it only stops the timer,
    // marks the session ended, ends a blocking call its thread waits in and
    // asks its thread to quit; the socket is closed and the object destroyed
    // on the processor's own thread.
    void EndSession() override;

    void SetTimeout(unsigned nMs);
    void KillTimeout();
    static void TimerProc(unsigned idEvent);

    // A reply owed after a pause (the answer to a wrong password): until
    // fnReply has sent it, nothing of the client's is read (the socket's
    // read notifications rest, so nothing spins on bytes that wait) and the
    // timer runs for the pause, not for the idle time. fnReply runs on the
    // session's thread when the pause is over and arms the timer it needs.
    void OweReply(unsigned nDelayMs, std::function<void()> fnReply);
    bool IsReplyOwed() const { return static_cast<bool>(m_fnOwedReply); }

    CProcessorContext* m_pContext;
    std::atomic<unsigned> m_nTimerId{0};
    std::atomic<bool> m_bEnded{false};
    CMessage* m_pMessage = nullptr;

protected:
    // The start of every server session: accepts the connection from the
    // context's listening socket into this processor and writes the status
    // and Inet lines of it ("Create <protocol> processor (SERVER)" and the
    // two addresses), or "<protocol> AcceptFailed" and the failed status.
    bool AcceptServerConnection(const char* lpszProtocol);
    // This session's place in its client address's count (server kinds).
    CPeerSlot m_peerSlot;
    // The usual Destroy: out of the registry, the processor deleted, then its
    // context; returns 0.
    int DestroyWithContext();
    void OnReceiveBufferFull() override;

private:
    // The pause is over: input is taken again and the reply goes.
    void PayOwedReply();
    std::function<void()> m_fnOwedReply;
};
