#include "server/transport/SmtpSender.h"

#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/MsgThread.h"
#include "server/core/Processor.h"
#include "server/core/ServerContext.h"
#include "server/transport/OutputSmtpMail.h"
#include "server/transport/SmtpClientEx.h"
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
    delete g_pThread.exchange(nullptr);
}

CSmtpWndThread* SmtpSenderThread()
{
    return g_pThread;
}

intptr_t RunSmtpSender(CMessage* message)
{
    CSmtpWndThread* thread = g_pThread;
    if (!thread)
        return 0;
    LRESULT result = thread->SendToWindow(WM_SMTP_SENDER_RUN, 0x1234, reinterpret_cast<LPARAM>(message));
    if (result == 0 || result == -1)
        return result;
    // The session stores the message again if it did not deliver it; the
    // element taken from the queue goes either way.
    WaitForDeliveryDone(reinterpret_cast<HANDLE>(result));
    CServerContext* context = ServerContext();
    if (context && context->m_pSmtpOutBox)
        context->m_pSmtpOutBox->RemoveCurrentMessage();
    return result;
}

bool PostSmtpSenderQuit(CProcessor* processor)
{
    return PostSmtpWndMessage(g_pThread, WM_SMTP_SENDER_QUIT, 0, reinterpret_cast<LPARAM>(processor));
}
