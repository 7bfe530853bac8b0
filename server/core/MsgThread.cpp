/*
 * Starts service threads suspended, so auto-delete is off before they run, and stops them with a
 * quit message and a wait.
 */
#include "server/core/MsgThread.h"

bool CMsgThread::StopThread(const char*)
{
    PostQuitMessage(0);
    return WaitForThread(INFINITE_WAIT);
}

CWinThread* StartThread(CWinThread* (*pfnCreate)())
{
    CWinThread* thread = pfnCreate();
    if (!thread)
        return nullptr;
    if (!thread->CreateThread(CREATE_SUSPENDED)) {
        delete thread;
        return nullptr;
    }
    thread->m_bAutoDelete = false;
    thread->ResumeThread();
    return thread;
}
