#pragma once
// The thread of the hidden SMTP dispatcher window. Every outgoing SMTP session
// lives on it; when the thread ends, sessions still on it are destroyed
// there, so ending one later (from shut-down) finds nothing to call into.
#include "platform/Sync.h"
#include "platform/Wnd.h"
#include "server/core/MsgThread.h"

#include <atomic>

class CSmtpWnd;

class CSmtpWndThread : public CMsgThread {
public:
    ~CSmtpWndThread() override;
    bool InitInstance() override;
    int ExitInstance() override;

    // Reach the window from other threads. Both wait until the thread's start
    // step is over; afterwards, and once the window is gone, Send gives 0 and
    // Post false.
    LRESULT SendToWindow(unsigned message, WPARAM wParam, LPARAM lParam);
    bool PostToWindow(unsigned message, WPARAM wParam, LPARAM lParam);

    std::atomic<CSmtpWnd*> m_pWnd{nullptr};

private:
    CSmtpWnd* ReadyWindow();
    CEvent m_started{false, true};
};

// Posting through a thread object that may already be gone (nullptr).
bool PostSmtpWndMessage(CSmtpWndThread* pThread, unsigned message, WPARAM wParam, LPARAM lParam);
