#pragma once
// CServerApp: the one application object of KORVOSERVER. It owns for the
// whole run the post office and its configuration interface, the three
// queues, the service threads and the message counters, starts them in a
// fixed order and tears them down in the reverse one. The floors below reach
// what they share with it through its server context (ServerContext()).
#include "platform/NamedLock.h"
#include "platform/StringTable.h"
#include "platform/WinApp.h"
#include "postoffice/PostOffice.h"
#include "server/core/ServerContext.h"
#include "server/ui/ServerFrame.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CMailProcessor;
class CSmtpThread;
class CPop3Thread;
class CTarnwickThread;
class CDispatcherSession;

// Names the server's own protocol classes (Protocols.cpp); the application
// object does so when it is made, before any listener runs.
void RegisterProtocols();

class CServerApp : public CWinApp, public CServerContext, public CFrameHost {
public:
    CServerApp();
    ~CServerApp() override;

    bool InitInstance() override;
    int ExitInstance() override;

    bool InitServer();
    PORESULT OpenPostOffice();
    PORESULT RefreshServerConfig();
    bool OpenMailBoxes();
    void CloseMailBoxes();
    void StartServices();
    void StopServices();
    void StartMailProcessors();
    void StopMailProcessors();
    void StartDispatcher();
    void StopDispatcher();
    void StopServer() override;

    void OnDispatcherDone(CDispatcherSession* dispatcher);
    bool HasActiveConnections() override;
    bool IsAdministratorConnected() override;
    bool HasIpcClients() override;
    int CountPostOfficeSessions() override;

    // The frame's view of the application (CFrameHost) and the command
    // routing of its menus (ServerCommands.cpp).
    CIPostOffice* FramePostOffice() override { return m_pPostOffice; }
    bool IsCommandEnabled(unsigned id) override;
    void OnCommand(unsigned id) override;
    void RouteCommand(unsigned id);
    void OnConfiguration();
    void OnStatusDisplay();
    void OnStartServer();
    void OnStopServer();
    void OnEmptyOutputQueue();
    void OnImportMessage();
    void OnAppAbout();
    void OnHelpFinder();
    // Imports one text file as a message received by this host: it waits in
    // the incoming queue (also while the services are stopped). False when
    // nothing was queued; the status lines say why.
    bool ImportMessage(const char* path);
    // Runs work on a thread of its own while this (the user-interface)
    // thread keeps painting; gives up waiting after limitMs (scaled for
    // tests) and then returns false, leaving the work to run on.
    bool RunOffUiThread(const std::function<void()>& work, uint64_t limitMs);
    // StopServices from a thread of its own. False, with a line saying what
    // still runs, when it takes longer than the stop's limit: it then goes on
    // by itself and says "Server stopped" when it ends; until then Start
    // Server and Stop Server are refused and a shut-down waits for it.
    bool StopServicesOffUiThread();
    bool IsStopRunning() const { return m_bStopRunning; }
    // The shut-down has begun (StopServer): a command that was waiting when
    // it began says nothing more.
    bool IsShuttingDown() const { return m_bStopped; }
    CServerFrame* GetMainFrame() const { return m_pMainFrame; }
    // The orderly end that SIGTERM and SIGINT ask for: the frame's close
    // without its questions.
    void ShutDownNow();

    std::atomic<bool> m_bServerStopped{true};
    bool m_bConfigOpen = false;
    bool m_bStatusOpen = false;
    CMailProcessor* m_pInputMapiMail = nullptr;
    CMailProcessor* m_pOutputSmtpMail = nullptr;
    CSmtpThread* m_pSmtpThread = nullptr;
    CPop3Thread* m_pPop3Thread = nullptr;
    CTarnwickThread* m_pTarnwickThread = nullptr;
    std::atomic<CDispatcherSession*> m_pDispatcher{nullptr};
    bool m_bTcpIp = false;
    CNamedEvent m_hInstanceEvent;
    CMailProcessor* m_pInputSmtpMail = nullptr;

    // The LAN transport's settings from the profile (the start-up's step
    // after the host lookup; public for the tests).
    void ConfigureLanTransport();

protected:
    // The listener threads' steps of StartServices; a test makes one fail as
    // a thread that cannot be made does.
    virtual bool StartSmtpListener();
    virtual bool StartPop3Listener();
    virtual bool StartTarnwickListener();

private:
    // Steps that belong to the service threads, the frame and the processor
    // and session registries. Each sits at its place in the start-up and
    // shut-down order; until its class exists it does nothing but what the
    // order needs (see ServerAppHooks.cpp).
    void StartStartupNotice();
    void EndStartupNotice();
    void StartShutDownNotice();
    void EndShutDownNotice();
    bool CreateMainFrame();
    void DestroyMainFrame();
    bool StartSmtpWndThread();
    void DeleteSmtpWndThread();
    void DeleteListeners();
    void StartMailWorkers(uint32_t outputPeriodMs);
    void DeleteMailWorkers();
    bool StartDispatcherSession();
    void EndDispatcherSession();
    void EndAllProcessorsStep();
    void CloseAllSessionsStep();
    bool ThreadsStillRunning();
    void ReportLanNetwork();
    void ReportOpenPostOffice();

    void StartupFailed(const std::string& why);

    // What the stop is doing now, for the line written when it takes too
    // long.
    std::atomic<const char*> m_pszStopStep{""};
    // A StopServices runs on a thread of its own.
    std::atomic<bool> m_bStopRunning{false};
    CServerFrame* m_pMainFrame = nullptr;
    bool m_bTrayIconAdded = true;
    // Read by a Stop Server that finishes on a thread of its own.
    std::atomic<bool> m_bStopped{false};
    bool m_bActivePOTaken = false;
};
