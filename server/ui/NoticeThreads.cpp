/*
 * Runs each notice's dialog between InitInstance() and ExitInstance() of its thread, and lets the
 * user-interface thread wait, with a time limit, for a notice to appear.
 */
#include "server/ui/NoticeThreads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

CStartupScreenThread::~CStartupScreenThread()
{
    // Called here and not left to the base destructor, because m_dialog and this class's
    // ExitInstance() are gone by then.
    StopThread("CStartupScreenThread");
}

bool CStartupScreenThread::InitInstance()
{
    if (!m_dialog.Create(IDD_STARTUP))
        return false;
    m_dialog.SetWindowText("Quorvane Tarnwick Server"); // string 10100
    return true;
}

int CStartupScreenThread::ExitInstance()
{
    m_dialog.DestroyWindow();
    return 0;
}

CShutDownWndThread::~CShutDownWndThread()
{
    StopThread("CShutDownWndThread");
}

bool CShutDownWndThread::InitInstance()
{
    return m_dialog.Create(IDD_SHUTDOWN);
}

int CShutDownWndThread::ExitInstance()
{
    m_dialog.DestroyWindow();
    return 0;
}

void WaitForNotice(CMsgThread* thread, unsigned before, int limitMs)
{
    // Only the application object's own thread may run its events here; a call from another thread
    // returns at once.
    if (!thread || !QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs && NoticesShown() == before && !thread->IsFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
