#pragma once
// A few threads that run posted work in the order it falls due: at once, or
// after a pause (milliseconds as the program means them). Work that waits
// for its time holds no thread; work that is due waits for a free one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class CWorkQueue {
public:
    explicit CWorkQueue(unsigned nThreads);
    // Stop().
    ~CWorkQueue();
    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;

    // fn runs on one of the threads once nDelayMs have passed.
    void Post(std::function<void()> fn, unsigned nDelayMs = 0);
    // Runs what is queued, and what that posts, without waiting for its
    // time, then ends the threads. Not from one of them.
    void Stop();
    // Work posted and not yet finished.
    size_t Pending();

private:
    using Clock = std::chrono::steady_clock;
    void Run();
    // Takes the first work off the queue and runs it outside the lock.
    void RunFirst(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Due time, then the order of posting.
    std::multimap<Clock::time_point, std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_nRunning = 0;
    bool m_bStopping = false;
    const unsigned m_nThreads;
};
