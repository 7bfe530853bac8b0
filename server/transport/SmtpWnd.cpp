#include "server/transport/SmtpWnd.h"

#include "server/core/Log.h"
#include "server/core/Message.h"
#include "server/core/Processor.h"
#include "server/transport/SmtpClientEx.h"

LRESULT CSmtpWnd::WindowProc(unsigned message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SMTP_SENDER_RUN:
        return OnSmtpSenderRun(wParam, lParam);
    case WM_SMTP_SENDER_QUIT:
        return OnSmtpSenderQuit(wParam, lParam);
    default:
        return CWnd::WindowProc(message, wParam, lParam);
    }
}

LRESULT CSmtpWnd::OnSmtpSenderRun(WPARAM, LPARAM lParam)
{
    try {
        auto* msg = reinterpret_cast<CMessage*>(lParam);
        if (!msg)
            return 0;
        return reinterpret_cast<LRESULT>(msg->SendSmtp());
    } catch (...) {
        LogCatch("CSmtpWnd::OnSmtpSenderRun");
        return -1;
    }
}

LRESULT CSmtpWnd::OnSmtpSenderQuit(WPARAM, LPARAM lParam)
{
    try {
        auto* processor = reinterpret_cast<CProcessor*>(lParam);
        // A session may have ended on its own after the post: only one that
        // still exists is destroyed.
        if (!CSmtpClientEx::IsLive(processor))
            return 0;
        return processor->Destroy();
    } catch (...) {
        LogCatch("CSmtpWnd::OnSmtpSenderQuit");
        return -1;
    }
}
