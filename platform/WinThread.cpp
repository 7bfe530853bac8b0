#include "platform/WinThread.h"

#include "platform/CallTarget.h"
#include "platform/TimeScale.h"

#include <QThread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#endif

struct CWinThread::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool bGateOpen = false;
    bool bAbandoned = false;
    bool bFinished = false;
    bool bOwnerGone = false;
    int nExitCode = 0;
    std::atomic<bool> bQuit{false};
    std::shared_ptr<CCallTarget> target;
};

namespace {

thread_local CWinThread* t_pCurrent = nullptr;
std::atomic<uint32_t> g_nNextThreadId{1};

// A QThread object can only be deleted once its thread has fully finished,
// which is after the code that would delete it (the thread itself, for an
// auto-delete thread) has run. Such objects wait here and are freed by the
// next thread creation.
std::mutex& ReaperMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::vector<QThread*>& ReaperList()
{
    static std::vector<QThread*>* list = new std::vector<QThread*>;
    return *list;
}

void Reap(QThread* add = nullptr)
{
    std::vector<QThread*> done;
    {
        std::lock_guard<std::mutex> lock(ReaperMutex());
        auto& list = ReaperList();
        if (add)
            list.push_back(add);
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->isFinished()) {
                done.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (QThread* thread : done) {
        thread->wait();
        delete thread;
    }
}

// A thread's event loop makes its wake-up descriptor as the thread begins,
// and the event-loop library ends the whole process when it cannot. So a
// thread is begun only while a few descriptors are free: past the
// open-files limit it is refused (errno EMFILE), and only the work that
// wanted it fails. The margin covers descriptors that other threads take
// between this look and the new thread's start.
constexpr int kDescriptorsToSpare = 4;

bool DescriptorsToSpare()
{
    int probes[kDescriptorsToSpare];
    int made = 0;
    while (made < kDescriptorsToSpare) {
        probes[made] = ::eventfd(0, EFD_CLOEXEC);
        if (probes[made] < 0)
            break;
        ++made;
    }
    const int error = errno;
    for (int i = 0; i < made; ++i)
        ::close(probes[i]);
    if (made == kDescriptorsToSpare)
        return true;
    errno = error;
    return false;
}

} // namespace

class CTwQThread : public QThread {
public:
    explicit CTwQThread(CWinThread* owner) : m_pOwner(owner), m_pState(owner->m_pState) {}
    int Loop() { return exec(); }

protected:
    void run() override
    {
        CWinThread* owner = m_pOwner;
        std::shared_ptr<CWinThread::State> state = m_pState;
        t_pCurrent = owner;
        bool abandoned;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cv.wait(lock, [&] { return state->bGateOpen; });
            abandoned = state->bAbandoned;
        }
        int code = 0;
        if (!abandoned)
            owner->ThreadMain();
        code = m_nExitCode;
        state->target->Destroy();
        bool deleteOwner;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->bFinished = true;
            state->nExitCode = code;
            deleteOwner = owner->m_bAutoDelete && !state->bOwnerGone;
        }
        state->cv.notify_all();
        // From here the owner may be gone (a waiter deletes it), unless it is
        // ours to delete.
        if (deleteOwner)
            delete owner;
        t_pCurrent = nullptr;
    }

public:
    CWinThread* m_pOwner;
    std::shared_ptr<CWinThread::State> m_pState;
    int m_nExitCode = 0;
};

CWinThread::CWinThread() : m_pState(std::make_shared<State>()) {}

CWinThread::~CWinThread()
{
    if (!m_pQThread)
        return;
    if (!IsCurrentThread()) {
        bool gateOpen;
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            m_pState->bOwnerGone = true;
            gateOpen = m_pState->bGateOpen;
        }
        if (!gateOpen) {
            AbandonSuspended();
        } else if (!IsFinished()) {
            // Whoever deletes a running thread object without stopping it
            // first still gets a thread that is gone, not one running on
            // freed memory.
            PostQuitMessage(0);
        }
        WaitForThread();
    }
    Reap(m_pQThread);
    m_pQThread = nullptr;
}

unsigned DefaultThreadStackSize()
{
#ifdef TW_ASAN
    return 1024 * 1024; // instrumented frames are several times larger
#else
    return 256 * 1024;
#endif
}

bool CWinThread::CreateThread(uint32_t dwCreateFlags, unsigned nStackSize)
{
    if (m_pQThread)
        return false;
    Reap();
    if (!DescriptorsToSpare())
        return false;
    auto* thread = new CTwQThread(this);
    thread->setStackSize(nStackSize ? nStackSize : DefaultThreadStackSize());
    m_pState->target = CCallTarget::CreateFor(thread);
    m_pQThread = thread;
    m_nThreadID = g_nNextThreadId.fetch_add(1);
    m_hThread = this;
    thread->start();
    if (!thread->isRunning() && !thread->isFinished()) {
        m_pState->target->Destroy();
        m_pQThread = nullptr;
        m_hThread = nullptr;
        delete thread;
        return false;
    }
    if (!(dwCreateFlags & CREATE_SUSPENDED))
        ResumeThread();
    return true;
}

long CWinThread::ResumeThread()
{
    if (!m_pQThread)
        return -1;
    bool wasClosed;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        wasClosed = !m_pState->bGateOpen;
        m_pState->bGateOpen = true;
    }
    m_pState->cv.notify_all();
    return wasClosed ? 1 : 0;
}

void CWinThread::AbandonSuspended()
{
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        if (m_pState->bGateOpen)
            return;
        m_pState->bAbandoned = true;
        m_pState->bGateOpen = true;
    }
    m_pState->cv.notify_all();
}

bool CWinThread::PostQuitMessage(int nExitCode)
{
    if (!m_pQThread || IsFinished())
        return false;
    m_pState->bQuit = true;
    // Leaves the running loop, or makes the loop return at once when it has
    // not started yet.
    m_pQThread->exit(nExitCode);
    // And once more from inside the loop, for a loop that was just starting.
    QThread* thread = m_pQThread;
    m_pState->target->Post([thread, nExitCode] { thread->exit(nExitCode); });
    return true;
}

bool CWinThread::PostCall(std::function<void()> fn)
{
    if (!m_pQThread)
        return false;
    return m_pState->target->Post(std::move(fn));
}

std::shared_ptr<CCallTarget> CWinThread::CallTarget()
{
    return m_pState->target;
}

bool CWinThread::WaitForThread(int64_t ms)
{
    if (!m_pQThread)
        return true;
    std::shared_ptr<State> state = m_pState;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (ms < 0) {
        state->cv.wait(lock, [&] { return state->bFinished; });
        return true;
    }
    return state->cv.wait_for(lock, std::chrono::milliseconds(tw::ScaledMs(ms)),
                              [&] { return state->bFinished; });
}

bool CWinThread::IsFinished()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->bFinished;
}

int CWinThread::GetExitCode()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->nExitCode;
}

bool CWinThread::IsCurrentThread()
{
    return t_pCurrent == this;
}

bool CWinThread::InitInstance()
{
    return false;
}

int CWinThread::ExitInstance()
{
    return 0;
}

int CWinThread::Run()
{
    if (!m_pState->bQuit)
        static_cast<CTwQThread*>(m_pQThread)->Loop();
    return ExitInstance();
}

void CWinThread::ThreadMain()
{
    auto* thread = static_cast<CTwQThread*>(m_pQThread);
    bool ok = false;
    try {
        ok = InitInstance();
    } catch (...) {
        // Subclasses catch and report their own; a thread never takes the
        // process down with it.
        ok = false;
    }
    int code;
    try {
        code = ok ? Run() : ExitInstance();
    } catch (...) {
        code = -1;
    }
    thread->m_nExitCode = code;
}

CWinThread* AfxGetThread()
{
    return t_pCurrent;
}
