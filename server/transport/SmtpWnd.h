#pragma once
// The hidden "Smtp Dispatcher Window": every outgoing SMTP session runs on
// its thread, handed over through its window messages.
#include "platform/Wnd.h"

constexpr unsigned WM_SMTP_SENDER_QUIT = WM_USER + 122;
constexpr unsigned WM_SMTP_SENDER_RUN = WM_USER + 123;

class CSmtpWnd : public CWnd {
protected:
    LRESULT WindowProc(unsigned message, WPARAM wParam, LPARAM lParam) override;
};
