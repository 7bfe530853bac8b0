/*
 * Each message becomes a closure that the call target made in CreateEx runs on the creating
 * thread, so WindowProc runs there whoever sends.
 */
#include "platform/Wnd.h"

#include "platform/CallTarget.h"

#include <QAbstractEventDispatcher>
#include <QThread>

CWnd::~CWnd()
{
    if (m_pTarget)
        m_pTarget->Destroy();
}

bool CWnd::CreateEx(const std::string& strTitle)
{
    // The target is kept after DestroyWindow, so a window can be created only once per object.
    if (m_pTarget || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return false;
    m_strTitle = strTitle;
    m_pTarget = CCallTarget::CreateHere();
    return true;
}

bool CWnd::DestroyWindow()
{
    if (!m_pTarget || !m_pTarget->IsAlive())
        return false;
    m_pTarget->Destroy();
    return true;
}

bool CWnd::IsWindow() const
{
    return m_pTarget && m_pTarget->IsAlive();
}

LRESULT CWnd::SendMessage(unsigned message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<CCallTarget> target = m_pTarget;
    if (!target)
        return 0;
    LRESULT result = 0;
    // Capturing by reference works because Call blocks until the closure has run.
    if (!target->Call([&] { result = WindowProc(message, wParam, lParam); }))
        return 0;
    return result;
}

bool CWnd::PostMessage(unsigned message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<CCallTarget> target = m_pTarget;
    if (!target)
        return false;
    // Arguments are copied, as this call can return before the closure runs.
    return target->Post([this, message, wParam, lParam] { WindowProc(message, wParam, lParam); });
}

LRESULT CWnd::WindowProc(unsigned, WPARAM, LPARAM)
{
    return 0;
}
