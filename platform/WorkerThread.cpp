/*
 * Runs a plain procedure on a CWinThread by overriding Run, so the procedure itself decides when
 * the thread ends.
 */
#include "platform/WorkerThread.h"

namespace {

class CWorkerThread : public CWinThread {
public:
    CWorkerThread(AFX_THREADPROC proc, void* param) : m_proc(proc), m_param(param) {}
    bool InitInstance() override { return true; }
    // A result of 0xFFFFFFFF becomes exit code -1.
    int Run() override { return static_cast<int>(m_proc(m_param)); }

private:
    AFX_THREADPROC m_proc;
    void* m_param;
};

} // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int, unsigned stackSize, uint32_t createFlags)
{
    auto* thread = new CWorkerThread(proc, param);
    if (!thread->CreateThread(createFlags | CREATE_SUSPENDED, stackSize)) {
        // No thread began, so nothing else would delete the object.
        delete thread;
        return nullptr;
    }
    if (!(createFlags & CREATE_SUSPENDED))
        thread->ResumeThread();
    return thread;
}
