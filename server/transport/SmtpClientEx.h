#pragma once
// CSmtpClientEx: one outgoing delivery attempt of one queued message. It
// tries the message's next hops in order and at last the domain of its first
// recipient, notices a connection to this server itself, lives and ends on
// the SMTP dispatcher window's thread, and when it is destroyed settles the
// message (report, queue again) and signals its completion handle.
#include "platform/Sync.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/SmtpClient.h"

#include <atomic>
#include <memory>

class CSmtpClientEx : public CSmtpClient {
public:
    explicit CSmtpClientEx(CProcessorContext* ctx);
    ~CSmtpClientEx() override;

    int GetKind() override;
    bool Start() override;
    int Destroy() override;
    bool IsEnded() override;
    void EndSession() override;

    // The running session with this id, or nullptr when it has ended (the
    // dispatcher looks a posted session up before it destroys it: it may
    // have ended on its own meanwhile). Only the dispatcher's thread
    // destroys sessions, so on that thread the answer stays true.
    static CSmtpClientEx* FindLive(uint64_t sessionId);
    uint64_t SessionId() const { return m_nSessionId; }
    // The id of the session made last (0 before the first).
    static uint64_t LastSessionId();
    // The output worker stops: the blocking calls of the running sessions
    // (a connect, a send to a peer that stopped reading) end now, not at
    // their deadlines, so the stop does not wait minutes for them.
    static void CancelLiveSessions();

    // Signalled when the session is destroyed; shared with the waiter, who
    // may begin to wait only after that.
    std::shared_ptr<CEvent> m_hDoneEvent;
    // Filled when the session ends, before the event: what it found out
    // about the recipients of its message.
    std::shared_ptr<CSessionOutcome> m_outcome;

private:
    bool TryConnect(const std::string& host, const std::string& address);
    // True (with a status line) for a peer that did not answer in this pass.
    bool SkipSilent(const std::string& host, const std::string& address);
    static constexpr int64_t kConnectLimitMs = 60000;
    std::atomic<bool> m_bQuitPosted{false};
    uint64_t m_nSessionId = 0;
};

// Makes the outgoing SMTP context kind use CSmtpClientEx.
void RegisterSmtpClientClass();
