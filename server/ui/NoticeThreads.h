#pragma once
// The notices shown while the server starts and while it shuts down, each on
// its own thread for as long as the application keeps the thread object.
#include "server/core/MsgThread.h"
#include "server/ui/WithoutParentDialog.h"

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
