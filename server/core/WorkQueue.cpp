#include "server/core/WorkQueue.h"

#include "platform/TimeScale.h"
#include "server/core/Log.h"

CWorkQueue::CWorkQueue(unsigned nThreads) : m_nThreads(nThreads ? nThreads : 1) {}

CWorkQueue::~CWorkQueue()
{
    Stop();
}

void CWorkQueue::Post(std::function<void()> fn, unsigned nDelayMs)
{
    const auto due = Clock::now() + std::chrono::milliseconds(tw::ScaledMs(nDelayMs));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.emplace(due, std::move(fn));
    // The threads start with the first work. Once stopping, work that a
    // running one posts is run by the threads still there, or by Stop.
    if (!m_bStopping && m_threads.size() < m_nThreads && m_threads.size() < m_queue.size() + m_nRunning)
        m_threads.emplace_back([this] { Run(); });
    m_changed.notify_all();
}

void CWorkQueue::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        threads.swap(m_threads);
    }
    m_changed.notify_all();
    for (std::thread& t : threads)
        t.join();
    // Work whose thread never started (none could be made) runs here.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_queue.empty())
        RunFirst(lock);
}

size_t CWorkQueue::Pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size() + m_nRunning;
}

void CWorkQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            if (m_bStopping)
                return;
            m_changed.wait(lock);
            continue;
        }
        auto first = m_queue.begin();
        // At the end, what waits for its time is due at once.
        if (!m_bStopping && first->first > Clock::now()) {
            const Clock::time_point due = first->first; // another thread may take it meanwhile
            m_changed.wait_until(lock, due);
            continue;
        }
        RunFirst(lock);
    }
}

void CWorkQueue::RunFirst(std::unique_lock<std::mutex>& lock)
{
    auto fn = std::move(m_queue.begin()->second);
    m_queue.erase(m_queue.begin());
    ++m_nRunning;
    lock.unlock();
    try {
        fn();
    } catch (...) {
        LogCatch("CWorkQueue");
    }
    lock.lock();
    --m_nRunning;
}
