#include "server/transport/SmtpWnd.h"

#include "server/core/Log.h"
#include "server/core/Message.h"
#include "server/core/Processor.h"
#include "server/transport/SmtpClientEx.h"

LRESULT CSmtpWnd::WindowProc(unsigned message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SMTP_SENDER_QUIT:
        return OnSmtpSenderQuit(wParam, lParam);
    default:
        return CWnd::WindowProc(message, wParam, lParam);
    }
}

CDeliveryAttempt CSmtpWnd::OnSmtpSenderRun(CMessage& message)
{
    try {
        return SendSmtp(message);
    } catch (...) {
        LogCatch("CSmtpWnd::OnSmtpSenderRun");
        CDeliveryAttempt failed;
        failed.start = CDeliveryAttempt::Failed;
        return failed;
    }
}

LRESULT CSmtpWnd::OnSmtpSenderQuit(WPARAM, LPARAM lParam)
{
    try {
        // A session may have ended on its own after the post: only the one
        // with that id, if it still runs, is destroyed, never a newer one at
        // the same address.
        CSmtpClientEx* session = CSmtpClientEx::FindLive(static_cast<uint64_t>(lParam));
        if (!session)
            return 0;
        return session->Destroy();
    } catch (...) {
        LogCatch("CSmtpWnd::OnSmtpSenderQuit");
        return -1;
    }
}
