// The steps of the application's start-up and shut-down that belong to other
// classes: the notice windows, the main frame, the service threads, the mail
// workers, the LAN dispatcher and the processor and session registries. Each
// function sits at its fixed place in InitInstance, InitServer,
// StartServices, StopServices and StopServer. Until its class is built it
// stands in for it: it makes nothing, and reports what the order needs.
#include "server/core/ServerApp.h"

// Start-up notice window (shown while InitInstance runs).
void CServerApp::StartStartupNotice() {}
void CServerApp::EndStartupNotice() {}

// Shut-down notice window (shown while StopServer runs).
void CServerApp::StartShutDownNotice() {}
void CServerApp::EndShutDownNotice() {}

// The document, the hidden main frame and its tray icon. Returns whether the
// tray icon was added (when not, the frame shows itself minimised, titled
// with the post office's name). Without a frame, status lines go only to
// standard output.
bool CServerApp::CreateMainFrame()
{
    return true;
}

// The SMTP dispatcher window's thread; false when no thread came back.
bool CServerApp::StartSmtpWndThread()
{
    return true;
}

void CServerApp::DeleteSmtpWndThread()
{
    m_pSmtpWndThread = nullptr;
}

// Listener threads. Each returns whether its thread object exists, which is
// what its status line reports ("enabled"); a thread that cannot be made
// raises the resource exception.
bool CServerApp::StartSmtpListener()
{
    return true;
}

bool CServerApp::StartPop3Listener()
{
    return true;
}

bool CServerApp::StartTarnwickListener()
{
    return true;
}

// Deletes the SMTP, POP3 and TW listener threads in that order, each waiting
// for its thread.
void CServerApp::DeleteListeners()
{
    m_pSmtpThread = nullptr;
    m_pPop3Thread = nullptr;
    m_pTarnwickThread = nullptr;
}

// "Input SMTP Mail", "Input MAPI Mail" (7 s) and, with TCP/IP, "Output SMTP
// Mail" with the given period.
void CServerApp::StartMailWorkers(uint32_t) {}

// Stops the workers in the order Input SMTP, Input MAPI, Output SMTP, each
// waiting for its thread.
void CServerApp::DeleteMailWorkers()
{
    m_pInputSmtpMail = nullptr;
    m_pInputMapiMail = nullptr;
    m_pOutputSmtpMail = nullptr;
}

// Creates and starts the LAN dispatcher session into m_pDispatcher; false
// when it did not start.
bool CServerApp::StartDispatcherSession()
{
    return false;
}

void CServerApp::EndDispatcherSession() {}

// Tells every protocol processor to end and waits for them (at least one,
// at most 100 one-second steps).
void CServerApp::EndAllProcessorsStep() {}

// Ends every remaining LAN session.
void CServerApp::CloseAllSessionsStep() {}

// True while a processor or session thread still runs: StopServer frees the
// queues, the post office and the log only after this turns false.
bool CServerApp::ThreadsStillRunning()
{
    return false;
}

// At least one protocol processor is registered.
bool CServerApp::HasActiveConnections()
{
    return false;
}

// A LAN session named "&tw&cp&po..." (the control panel's administrator) is
// registered.
bool CServerApp::IsAdministratorConnected()
{
    return false;
}

// More LAN sessions than the dispatcher are registered.
bool CServerApp::HasIpcClients()
{
    return false;
}
