#pragma once
// Events and critical sections as the server's threads use them, over the
// standard primitives. A critical section can be entered again by the thread
// that holds it, as the code built on it expects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A handle as the server passes it around: a thread, an event, or one of the
// two marks below. Only ever compared and handed back, never dereferenced by
// code that did not make it.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Wait without a time limit.
constexpr int64_t INFINITE_WAIT = -1;

class CCriticalSection {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // For std::lock_guard and friends.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Enters a critical section for its scope.
class CSectionLock {
public:
    explicit CSectionLock(CCriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~CSectionLock() { m_section.Unlock(); }
    CSectionLock(const CSectionLock&) = delete;
    CSectionLock& operator=(const CSectionLock&) = delete;

private:
    CCriticalSection& m_section;
};

// A signalled/not-signalled event. An auto-reset event lets exactly one
// waiter through per SetEvent and then falls back to not signalled.
class CEvent {
public:
    explicit CEvent(bool bInitiallyOwn = false, bool bManualReset = false)
        : m_bSignalled(bInitiallyOwn), m_bManualReset(bManualReset) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // Milliseconds as the program means them (scaled by the test time scale);
    // INFINITE_WAIT waits for ever. True when the event was signalled.
    bool Wait(int64_t ms = INFINITE_WAIT);

    HANDLE Handle() { return this; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled;
    bool m_bManualReset;
};

// Wake-ups for a worker that suspends itself: each Wake lets one Wait through,
// and a Wake that comes before the Wait is kept, so no resume is ever lost.
class CWakeEvent {
public:
    void Wake();
    // True when woken, false when the (scaled) time ran out first.
    bool Wait(int64_t ms = INFINITE_WAIT);
    int Pending();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nCount = 0;
};

// Sleeps for milliseconds as the program means them (scaled).
void TwSleep(int64_t ms);
