#pragma once
// The hidden "Smtp Dispatcher Window": every outgoing SMTP session runs on
// its thread, handed over through its window messages.
#include "platform/Wnd.h"

constexpr unsigned WM_SMTP_SENDER_QUIT = WM_USER + 122;
constexpr unsigned WM_SMTP_SENDER_RUN = WM_USER + 123;

class CSmtpWnd : public CWnd {
public:
    // Runs one delivery attempt of the message in lParam: the session's
    // completion handle, 0, or -1 (looped back, or an exception).
    LRESULT OnSmtpSenderRun(WPARAM wParam, LPARAM lParam);
    // Destroys the session in lParam that was ended from another thread.
    LRESULT OnSmtpSenderQuit(WPARAM wParam, LPARAM lParam);

protected:
    LRESULT WindowProc(unsigned message, WPARAM wParam, LPARAM lParam) override;
};
