/*
 * Builds events, counted wake-ups and sleeps on a mutex and a condition variable, with times
 * passed through the test scale. Waiters block in WaitScaled until the state they check under the
 * mutex has changed, so a signal sent before the wait is still seen.
 */
#include "platform/Sync.h"

#include "platform/TimeScale.h"

#include <thread>

namespace {

template <class Pred>
bool WaitScaled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms, Pred pred)
{
    if (ms < 0) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(tw::ScaledMs(ms)), pred);
}

} // namespace

void CEvent::SetEvent()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignalled = true;
    }
    if (m_bManualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void CEvent::ResetEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = false;
}

bool CEvent::Wait(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!WaitScaled(m_cv, lock, ms, [this] { return m_bSignalled; }))
        return false;
    // Still under the mutex, so a second waiter that wakes finds an auto-reset event already taken
    // and goes on waiting.
    if (!m_bManualReset)
        m_bSignalled = false;
    return true;
}

void CWakeEvent::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted, unlike CEvent: two wakes before any wait let two waits through, where two
        // SetEvent calls on an auto-reset event let one through.
        ++m_nCount;
    }
    m_cv.notify_one();
}

bool CWakeEvent::Wait(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!WaitScaled(m_cv, lock, ms, [this] { return m_nCount > 0; }))
        return false;
    --m_nCount;
    return true;
}

int CWakeEvent::Pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCount;
}

void TwSleep(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(tw::ScaledMs(ms)));
}
