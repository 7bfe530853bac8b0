#pragma once
// The hidden "Smtp Dispatcher Window": every outgoing SMTP session runs on
// its thread, handed over through its window messages.
#include "platform/Wnd.h"
#include "server/transport/OutgoingDelivery.h"

class CMessage;

constexpr unsigned WM_SMTP_SENDER_QUIT = WM_USER + 122;

class CSmtpWnd : public CWnd {
public:
    // Runs one delivery attempt of the message (called on the window's
    // thread, see CSmtpWndThread::CallOnWindow); an exception is logged and
    // gives Failed.
    CDeliveryAttempt OnSmtpSenderRun(CMessage& message);
    // Destroys the session whose id is in lParam, ended from another thread.
    LRESULT OnSmtpSenderQuit(WPARAM wParam, LPARAM lParam);

protected:
    LRESULT WindowProc(unsigned message, WPARAM wParam, LPARAM lParam) override;
};
