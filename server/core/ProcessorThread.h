#pragma once
// The thread of one accepted connection: it starts its processor, runs the
// event loop that delivers the connection's notifications and timers, and
// destroys the processor when the session ends. It deletes itself.
#include "platform/WinThread.h"

class CProcessorContext;

class CProcessorThread : public CWinThread {
public:
    CProcessorThread();
    ~CProcessorThread() override;

    CProcessorContext* m_pContext = nullptr;

    // The context kind of its session, counted by kind until the thread ends.
    void SetKind(int nCtxKind);

    bool InitInstance() override;
    int ExitInstance() override;

private:
    int m_nKind = -1;
};

// Processor threads not yet at their very end: a session is destroyed after it
// leaves the registry, so the application waits for this to reach 0 too
// before it frees what sessions use.
int RunningProcessorThreads();
// Those of one context kind.
int RunningProcessorThreads(int nCtxKind);
