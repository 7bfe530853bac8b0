#pragma once
// The notices shown while the server starts and while it shuts down, each on
// its own thread for as long as the application keeps the thread object.
#include "server/core/MsgThread.h"
#include "server/ui/WithoutParentDialog.h"

// Waits (running the user-interface thread's events) until a notice beyond
// the first `before` is on the screen, the notice's thread has ended, or
// limitMs passed: a notice asked for before the event loop runs would
// otherwise never be painted.
void WaitForNotice(CMsgThread* thread, unsigned before, int limitMs);

class CStartupScreenThread : public CMsgThread {
public:
    ~CStartupScreenThread() override;
    bool InitInstance() override;
    int ExitInstance() override;

    CWithoutParentDialog m_dialog;
};

class CShutDownWndThread : public CMsgThread {
public:
    ~CShutDownWndThread() override;
    bool InitInstance() override;
    int ExitInstance() override;

    CWithoutParentDialog m_dialog;
};
