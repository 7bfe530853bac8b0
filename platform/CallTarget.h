#pragma once
// A receiver of calls that lives on one thread: other threads post functions
// to it (run later by that thread's event loop) or call through it and wait
// for the result. Once destroyed, posts fail instead of reaching freed memory,
// and a caller waiting for a call that will now never run is released.
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

class CCallTarget : public std::enable_shared_from_this<CCallTarget> {
public:
    // A receiver on the calling thread.
    static std::shared_ptr<CCallTarget> CreateHere();
    // A receiver on a thread that may not have started yet; posts wait in its
    // queue until its event loop runs.
    static std::shared_ptr<CCallTarget> CreateFor(QThread* thread);
    ~CCallTarget();

    // Queues fn; false when the receiver is gone.
    bool Post(std::function<void()> fn);
    // Runs fn on the receiver's thread and waits for it (runs it at once when
    // called on that thread). False when the receiver went away before fn ran.
    bool Call(const std::function<void()>& fn);
    // Ends the receiver; queued functions that have not run are dropped.
    void Destroy();

    bool IsAlive();
    bool IsOwnThread();
    QThread* Thread();

private:
    CCallTarget() = default;
    std::mutex m_mutex;
    QObject* m_pObject = nullptr;
    QThread* m_pThread = nullptr;
    int m_nDepth = 0; // calls running right now (touched on the own thread only)
};
