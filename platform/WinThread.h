#pragma once
// A thread with its own event loop, as the server's service, session and
// worker threads expect: created suspended behind a start gate, resumed,
// asked to quit (it leaves its loop, runs ExitInstance and ends), optionally
// deleting its own object when it ends, and waited for.
#include "platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class CCallTarget;
class QThread;

constexpr uint32_t CREATE_SUSPENDED = 0x4;

class CWinThread {
public:
    CWinThread();
    virtual ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Begins the thread; with CREATE_SUSPENDED it waits at its start gate
    // until ResumeThread. nStackSize 0 takes the layer's modest default.
    // False when the system gives no thread, or when the process has too
    // few descriptors left for the thread's event loop (errno EMFILE):
    // running short of them must cost the work that asked, not the process.
    bool CreateThread(uint32_t dwCreateFlags = 0, unsigned nStackSize = 0);
    // Opens the start gate; returns the previous suspend count (1, or 0 when
    // it was running already), or -1 when there is no thread.
    long ResumeThread();

    // Asks the thread to leave its event loop (the quit message). Kept when
    // sent before the loop runs: the thread then skips its loop. False when
    // the thread has ended already.
    bool PostQuitMessage(int nExitCode = 0);
    // Runs fn on this thread through its event loop; false when the thread
    // no longer takes calls.
    bool PostCall(std::function<void()> fn);

    // Waits for the thread to end (milliseconds as the program means them;
    // INFINITE_WAIT for ever). True when it ended. Returns at once for a
    // thread that has ended or never began.
    bool WaitForThread(int64_t ms = INFINITE_WAIT);
    bool IsFinished();
    int GetExitCode();
    // True while called on this very thread.
    bool IsCurrentThread();

    virtual bool InitInstance();
    // Runs the event loop until the quit message; returns ExitInstance's code.
    virtual int Run();
    virtual int ExitInstance();

    // Deletes this object when the thread ends (the default).
    bool m_bAutoDelete = true;
    // A process-unique number of the thread, 0 before CreateThread.
    uint32_t m_nThreadID = 0;

    // Drops a thread that was created suspended and will not be used: it
    // ends without running InitInstance (and deletes itself if auto-delete).
    void AbandonSuspended();

    // The handle other code keeps for this thread.
    HANDLE m_hThread = nullptr;

    // The thread's call receiver, for objects that need to reach it.
    std::shared_ptr<CCallTarget> CallTarget();

    struct State;

private:
    friend class CTwQThread;
    void ThreadMain();
    std::shared_ptr<State> m_pState;
    QThread* m_pQThread = nullptr;
};

// The CWinThread running the calling code, or nullptr on a thread that is
// not one (the user-interface thread, a test's own thread).
CWinThread* AfxGetThread();

// Default stack of every CWinThread: small, as there is one thread per
// connection.
unsigned DefaultThreadStackSize();
