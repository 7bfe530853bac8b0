// The application's part in outgoing delivery: the hand-over of one message
// from the output worker to the SMTP dispatcher window, and the ending of
// sessions that live on that window's thread.
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/Processor.h"
#include "server/core/ServerApp.h"
#include "server/core/SmtpWndThread.h"
#include "server/transport/OutputSmtpMail.h"
#include "server/transport/SmtpClientEx.h"
#include "server/transport/SmtpWnd.h"

intptr_t CServerApp::RunSmtpSender(CMessage* message)
{
    if (!m_pSmtpWndThread)
        return 0;
    LRESULT result = m_pSmtpWndThread->SendToWindow(WM_SMTP_SENDER_RUN, 0x1234, reinterpret_cast<LPARAM>(message));
    if (result == 0 || result == -1)
        return result;
    // The session stores the message again if it did not deliver it; the
    // element taken from the queue goes either way.
    WaitForDeliveryDone(reinterpret_cast<HANDLE>(result));
    if (m_pSmtpOutBox)
        m_pSmtpOutBox->RemoveCurrentMessage();
    return result;
}

void* CServerApp::SendSmtp(CMessage* message)
{
    return message->SendSmtp();
}

bool CServerApp::PostSmtpSenderQuit(CProcessor* processor)
{
    return PostSmtpWndMessage(m_pSmtpWndThread, WM_SMTP_SENDER_QUIT, 0, reinterpret_cast<LPARAM>(processor));
}

int CServerApp::DestroyProcessor(CProcessor* processor)
{
    return processor->Destroy();
}

bool CServerApp::IsOutputStopRequested()
{
    return OutputWorkerStopRequested();
}
