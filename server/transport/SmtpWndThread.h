#pragma once
// The thread of the hidden SMTP dispatcher window. Every outgoing SMTP session
// lives on it; when the thread ends, sessions still on it are destroyed
// there, so ending one later (from shut-down) finds nothing to call into.
#include "platform/Sync.h"
#include "platform/Wnd.h"
#include "server/core/MsgThread.h"

#include <atomic>
#include <functional>

class CSmtpWnd;

class CSmtpWndThread : public CMsgThread {
public:
    ~CSmtpWndThread() override;
    bool InitInstance() override;
    int ExitInstance() override;

    // Reach the window from other threads. Both wait until the thread's start
    // step is over. CallOnWindow runs fn with the window on its thread and
    // waits for it; Post queues a window message. Without a window (not
    // made, or gone) they do nothing and give false.
    bool CallOnWindow(const std::function<void(CSmtpWnd&)>& fn);
    bool PostToWindow(unsigned message, WPARAM wParam, LPARAM lParam);

    std::atomic<CSmtpWnd*> m_pWnd{nullptr};

private:
    CSmtpWnd* ReadyWindow();
    CEvent m_started{false, true};
};

// Posting through a thread object that may already be gone (nullptr).
bool PostSmtpWndMessage(CSmtpWndThread* pThread, unsigned message, WPARAM wParam, LPARAM lParam);
