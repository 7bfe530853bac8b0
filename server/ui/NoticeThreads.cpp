#include "server/ui/NoticeThreads.h"

CStartupScreenThread::~CStartupScreenThread()
{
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
