#pragma once
// The program's application object: it runs the wizard inside InitInstance
// and ends the program when the wizard closes (there is no main window).
#include "platform/WinApp.h"

class CAdminApp : public CWinApp {
public:
    CAdminApp();
    bool InitInstance() override;
    int ExitInstance() override;
    // No help file: every help request gets the same message.
    virtual void WinHelp(unsigned long data, unsigned command);
};
