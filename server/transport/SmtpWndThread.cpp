#include "server/transport/SmtpWndThread.h"

#include "platform/CallTarget.h"
#include "platform/Exceptions.h"
#include "server/core/ProcessorEntry.h"
#include "server/transport/SmtpWnd.h"

#include <memory>

CSmtpWndThread::~CSmtpWndThread()
{
    StopThread("CSmtpWndThread");
    // The window was destroyed on its thread; the object stays until here so
    // that a late sender never touches freed memory.
    delete m_pWnd.exchange(nullptr);
}

bool CSmtpWndThread::InitInstance()
{
    auto window = std::make_unique<CSmtpWnd>();
    if (!window->CreateEx("Smtp Dispatcher Window")) {
        m_started.SetEvent();
        AfxThrowResourceException();
    }
    m_pWnd = window.release();
    m_started.SetEvent();
    return true;
}

int CSmtpWndThread::ExitInstance()
{
    m_started.SetEvent();
    DestroyProcessorsOfThread(this);
    if (CSmtpWnd* window = m_pWnd)
        window->DestroyWindow();
    return 0;
}

CSmtpWnd* CSmtpWndThread::ReadyWindow()
{
    if (!IsCurrentThread())
        m_started.Wait();
    return m_pWnd;
}

bool CSmtpWndThread::CallOnWindow(const std::function<void(CSmtpWnd&)>& fn)
{
    if (!ReadyWindow())
        return false;
    bool ran = false;
    CallTarget()->Call([&] {
        // The window is destroyed on this thread: looked at again here.
        if (CSmtpWnd* window = m_pWnd) {
            fn(*window);
            ran = true;
        }
    });
    return ran;
}

bool CSmtpWndThread::PostToWindow(unsigned message, WPARAM wParam, LPARAM lParam)
{
    CSmtpWnd* window = ReadyWindow();
    return window && window->PostMessage(message, wParam, lParam);
}

bool PostSmtpWndMessage(CSmtpWndThread* pThread, unsigned message, WPARAM wParam, LPARAM lParam)
{
    return pThread && pThread->PostToWindow(message, wParam, lParam);
}
