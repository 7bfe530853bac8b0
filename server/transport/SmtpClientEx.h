#pragma once
// CSmtpClientEx: one outgoing delivery attempt of one queued message. It
// tries the message's next hops in order and at last the domain of its first
// recipient, notices a connection to this server itself, lives and ends on
// the SMTP dispatcher window's thread, and when it is destroyed settles the
// message (report, queue again) and signals its completion handle.
#include "platform/Sync.h"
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

    // True while the session exists (the dispatcher checks a posted session
    // before it destroys it: it may have ended on its own meanwhile).
    static bool IsLive(CProcessor* processor);

    // Signalled when the session is destroyed; shared with the waiter, who
    // may begin to wait only after that.
    std::shared_ptr<CEvent> m_hDoneEvent;

private:
    bool TryConnect(const std::string& host, const std::string& address);
    static constexpr int64_t kConnectLimitMs = 60000;
    std::atomic<bool> m_bQuitPosted{false};
};

// Makes the outgoing SMTP context kind use CSmtpClientEx.
void RegisterSmtpClientClass();
