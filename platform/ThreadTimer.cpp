/*
 * Runs repeating QTimers and finds them again by number through one locked table. SetTimer makes
 * the timer on the calling thread and records that thread; KillTimer takes the record out and has
 * the timer deleted on the thread it belongs to.
 */
#include "platform/ThreadTimer.h"

#include "platform/TimeScale.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <climits>
#include <mutex>
#include <unordered_map>

namespace {

struct TimerRecord {
    QTimer* timer;
    QThread* thread;
};

std::mutex g_mutex;
std::unordered_map<unsigned, TimerRecord>& Timers()
{
    // Never destroyed, so a KillTimer during static destruction still finds a valid map.
    static auto* timers = new std::unordered_map<unsigned, TimerRecord>;
    return *timers;
}
std::atomic<unsigned> g_nNextId{1};

void DeleteTimerHere(QTimer* timer)
{
    timer->stop();
    delete timer;
}

} // namespace

unsigned SetTimer(unsigned nElapseMs, TIMERPROC pfnTimer)
{
    if (!QAbstractEventDispatcher::instance(QThread::currentThread()))
        return 0;
    unsigned id = g_nNextId.fetch_add(1);
    // 0 means failure to the caller, so it is skipped when the counter wraps.
    if (id == 0)
        id = g_nNextId.fetch_add(1);
    auto* timer = new QTimer;
    int64_t ms = tw::ScaledMs(nElapseMs);
    timer->setInterval(static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
    QObject::connect(timer, &QTimer::timeout, [id, pfnTimer] {
        if (pfnTimer)
            pfnTimer(id);
    });
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Timers()[id] = TimerRecord{timer, QThread::currentThread()};
    }
    timer->start();
    return id;
}

bool KillTimer(unsigned idEvent)
{
    TimerRecord record;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Timers().find(idEvent);
        if (it == Timers().end())
            return false;
        record = it->second;
        // Erased under the lock: of two KillTimer calls racing for one id, only one gets the
        // record, so the timer is deleted once.
        Timers().erase(it);
    }
    if (record.thread == QThread::currentThread()) {
        DeleteTimerHere(record.timer);
        return true;
    }
    // Deleted by the owning thread's loop; no other code holds the timer
    // once it has left the table.
    record.timer->deleteLater();
    return true;
}
