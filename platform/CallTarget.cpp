#include "platform/CallTarget.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <future>

std::shared_ptr<CCallTarget> CCallTarget::CreateHere()
{
    std::shared_ptr<CCallTarget> target(new CCallTarget);
    target->m_pObject = new QObject;
    target->m_pThread = QThread::currentThread();
    return target;
}

std::shared_ptr<CCallTarget> CCallTarget::CreateFor(QThread* thread)
{
    std::shared_ptr<CCallTarget> target(new CCallTarget);
    target->m_pObject = new QObject;
    target->m_pObject->moveToThread(thread);
    target->m_pThread = thread;
    return target;
}

CCallTarget::~CCallTarget()
{
    Destroy();
}

bool CCallTarget::Post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pObject)
        return false;
    // The functor holds only a weak reference: the receiver may be gone by
    // the time it runs, and then the QObject (and this queued call) is too.
    std::weak_ptr<CCallTarget> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_pObject,
        [weak, fn = std::move(fn)] {
            auto self = weak.lock();
            if (self)
                ++self->m_nDepth;
            fn();
            if (self)
                --self->m_nDepth;
        },
        Qt::QueuedConnection);
    return true;
}

bool CCallTarget::Call(const std::function<void()>& fn)
{
    if (IsOwnThread()) {
        if (!IsAlive())
            return false;
        fn();
        return true;
    }
    // The promise lives in the queued functor; if the receiver is destroyed
    // before it runs, the functor is dropped and the waiter sees a broken
    // promise instead of waiting for ever.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    struct Guard {
        std::shared_ptr<std::promise<void>> p;
        bool ran = false;
    };
    auto guard = std::make_shared<Guard>();
    guard->p = promise;
    promise.reset();
    if (!Post([guard, &fn] {
            fn();
            guard->ran = true;
            guard->p->set_value();
        }))
        return false;
    guard.reset();
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void CCallTarget::Destroy()
{
    QObject* object;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        object = m_pObject;
        m_pObject = nullptr;
    }
    if (!object)
        return;
    if (QThread::currentThread() == object->thread() && m_nDepth == 0)
        delete object;
    else
        object->deleteLater();
}

bool CCallTarget::IsAlive()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pObject != nullptr;
}

bool CCallTarget::IsOwnThread()
{
    return QThread::currentThread() == m_pThread;
}

QThread* CCallTarget::Thread()
{
    return m_pThread;
}
