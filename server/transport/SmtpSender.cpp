/*
 * Links other threads to the dispatcher window through one atomic thread pointer: a delivery calls
 * onto the window, then waits for the session's event, while a quit is only posted.
 */
#include "server/transport/SmtpSender.h"

#include "platform/Sync.h"
#include "server/core/MailBox.h"
#include "server/core/MsgThread.h"
#include "server/core/ServerContext.h"
#include "server/transport/SmtpWnd.h"
#include "server/transport/SmtpWndThread.h"

#include <atomic>

namespace {

std::atomic<CSmtpWndThread*> g_pThread{nullptr};

} // namespace

bool StartSmtpSender()
{
    CSmtpWndThread* thread = StartThread<CSmtpWndThread>();
    g_pThread = thread;
    return thread != nullptr;
}

void StopSmtpSender()
{
    // Emptied before the delete, so calls that begin during shut-down find null and a second stop
    // deletes nothing.
    delete g_pThread.exchange(nullptr);
}

CDeliveryAttempt RunSmtpSender(CMessage* message)
{
    CSmtpWndThread* thread = g_pThread;
    CDeliveryAttempt attempt;
    if (!thread || !message)
        return attempt;
    thread->CallOnWindow([&](CSmtpWnd& window) { attempt = window.OnSmtpSenderRun(*message); });
    // The session's own step time-outs bound this wait.
    if (attempt.done)
        attempt.done->Wait();
    // Also reached when no session started and nothing was waited for.
    FinishDeliveryAttempt(*message, attempt);
    return attempt;
}

bool PostSmtpSenderQuit(uint64_t sessionId)
{
    return PostSmtpWndMessage(g_pThread, WM_SMTP_SENDER_QUIT, 0, static_cast<LPARAM>(sessionId));
}
