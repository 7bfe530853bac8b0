#pragma once
// CServerApp: the one application object of KORVOSERVER. It owns for the
// whole run the post office and its configuration interface, the three
// queues, the service threads and the message counters, starts them in a
// fixed order and tears them down in the reverse one. Other threads reach it
// through theApp / AfxGetApp() and call only its small services.
#include "platform/NamedLock.h"
#include "platform/StringTable.h"
#include "platform/WinApp.h"
#include "postoffice/PostOffice.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CMailProcessor;
class CSmtpWndThread;
class CSmtpThread;
class CPop3Thread;
class CTarnwickThread;
class CDispatcherSession;
class CMailBox;
class CMessage;
class CProcessor;

// Profile values (section "Settings" of the server's profile).
constexpr const char* IPPORT_TW = "IPPORT_TW";
constexpr const char* IPPORT_VKT = "IPPORT_VKT";
constexpr uint16_t DEFAULT_IPPORT_TW = 3110;
constexpr uint16_t DEFAULT_IPPORT_VKT = 3053;

class CServerApp : public CWinApp {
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
    void StopServer();

    void OnDispatcherDone(CDispatcherSession* dispatcher);
    bool HasActiveConnections();
    bool IsAdministratorConnected();
    bool HasIpcClients();
    void IncMessagesReceived() { ++m_nMessagesReceived; }
    void IncMessagesSent() { ++m_nMessagesSent; }

    // Status lines: time-stamped, shown in the log view and written to
    // standard output (one line each, flushed). Callable from any thread.
    void StatusLine(const char* format, ...) TW_PRINTF(2, 3);
    template <class... A>
    void StatusLineRes(unsigned id, const A&... args)
    {
        StatusLine("%s", tw::FormatRes(id, args...).c_str());
    }
    void StatusLineWithId(int id, const char* format, ...) TW_PRINTF(3, 4);
    void AddStatusLine(const char* prefix, const char* format, va_list args) TW_PRINTF(3, 0);
    // The log view's entry (set by the main frame; empty: lines only go to
    // standard output).
    void SetStatusLineView(std::function<void(const std::string&)> view);

    // Outgoing delivery (server/transport/ServerAppSmtpSender.cpp). The
    // output worker hands a message to the SMTP dispatcher window and, when
    // a session runs, waits for its end; then the queue element it took is
    // removed. Returns the attempt's result (0, -1 or the session's handle).
    intptr_t RunSmtpSender(CMessage* message);
    void* SendSmtp(CMessage* message);
    bool PostSmtpSenderQuit(CProcessor* processor);
    int DestroyProcessor(CProcessor* processor);
    // The output worker has been asked to stop.
    bool IsOutputStopRequested();

    // The orderly end that SIGTERM and SIGINT ask for: the frame's close
    // without its questions.
    void ShutDownNow();

    std::atomic<bool> m_bServerStopped{true};
    std::atomic<bool> m_bDeleteAllOutput{false};
    uint16_t m_nTwPort = 0;
    uint16_t m_nVktPort = 0;
    bool m_bConfigOpen = false;
    bool m_bStatusOpen = false;
    std::atomic<uint32_t> m_nMessagesReceived{0};
    std::atomic<uint32_t> m_nMessagesSent{0};
    CMailProcessor* m_pInputMapiMail = nullptr;
    CMailProcessor* m_pOutputSmtpMail = nullptr;
    CSmtpWndThread* m_pSmtpWndThread = nullptr;
    CSmtpThread* m_pSmtpThread = nullptr;
    CPop3Thread* m_pPop3Thread = nullptr;
    CTarnwickThread* m_pTarnwickThread = nullptr;
    std::atomic<CDispatcherSession*> m_pDispatcher{nullptr};
    bool m_bTcpIp = false;
    CNamedEvent m_hInstanceEvent;
    std::string m_strMyHostName;
    std::string m_strMyInternetAddress;
    CMailProcessor* m_pInputSmtpMail = nullptr;
    CMailBox* m_pSmtpInBox = nullptr;
    CMailBox* m_pSmtpOutBox = nullptr;
    CMailBox* m_pMapiToSmtpBox = nullptr;
    CIPostOffice* m_pPostOffice = nullptr;
    CIServerConfig* m_pServerConfig = nullptr;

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
    bool StartSmtpWndThread();
    void DeleteSmtpWndThread();
    bool StartSmtpListener();
    bool StartPop3Listener();
    bool StartTarnwickListener();
    void DeleteListeners();
    void StartMailWorkers(uint32_t outputPeriodMs);
    void DeleteMailWorkers();
    bool StartDispatcherSession();
    void EndDispatcherSession();
    void EndAllProcessorsStep();
    void CloseAllSessionsStep();
    bool ThreadsStillRunning();

    void StartupFailed(const std::string& why);

    std::mutex m_statusLock;
    std::function<void(const std::string&)> m_statusView;
    bool m_bTrayIconAdded = true;
    bool m_bStopped = false;
    bool m_bActivePOTaken = false;
};

// The application object (KORVOSERVER's main.cpp defines it; tests make
// their own); nullptr when none.
CServerApp* GetServerApp();

std::string GetMyHostName();
std::string GetMyInternetAddress();
