// The steps of the application's start-up and shut-down that belong to other
// classes: the notice windows, the main frame, the service threads, the mail
// workers, the LAN dispatcher and the processor and session registries. Each
// function sits at its fixed place in InitInstance, InitServer,
// StartServices, StopServices and StopServer. Until its class is built it
// stands in for it: it makes nothing, and reports what the order needs.
#include "server/app/ServerApp.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "server/clientaccess/DispatcherSession.h"
#include "lan/NetSession.h"
#include "server/clientaccess/ServerSession.h"
#include "lan/SessionRegistry.h"
#include "server/core/Log.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ProcessorEntry.h"
#include "server/core/ProcessorThread.h"
#include "server/core/SessionLimits.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/SmtpSender.h"
#include "server/core/StatusLines.h"
#include "server/ui/NoticeThreads.h"
#include "server/ui/ServerFrame.h"
#include "server/ui/ServerView.h"

#include <QApplication>

#include <cstring>
#include <memory>

namespace {

// The notices live exactly while InitInstance and StopServer run.
std::unique_ptr<CStartupScreenThread> g_pStartupNotice;
std::unique_ptr<CShutDownWndThread> g_pShutDownNotice;

// How long the start-up waits for its notice to be painted.
constexpr int kNoticeWaitMs = 2000;

// A service thread that cannot be made raises the resource exception.
template <class T>
T* StartServiceThread()
{
    T* thread = StartThread<T>();
    if (!thread)
        AfxThrowResourceException();
    return thread;
}

} // namespace

// Start-up notice window (shown while InitInstance runs). A notice that
// cannot be shown is no reason to stop.
void CServerApp::StartStartupNotice()
{
    const unsigned before = NoticesShown();
    g_pStartupNotice.reset(StartThread<CStartupScreenThread>());
    WaitForNotice(g_pStartupNotice.get(), before, kNoticeWaitMs);
}

void CServerApp::EndStartupNotice()
{
    g_pStartupNotice.reset();
}

// Shut-down notice window (shown while StopServer runs).
void CServerApp::StartShutDownNotice()
{
    g_pShutDownNotice.reset(StartThread<CShutDownWndThread>());
}

void CServerApp::EndShutDownNotice()
{
    g_pShutDownNotice.reset();
}

// The document, the hidden main frame and its tray icon. Returns whether the
// tray icon was added (when not, the frame shows itself minimised, titled
// with the post office's name). Without a frame, status lines go only to
// standard output.
bool CServerApp::CreateMainFrame()
{
    // Windows need a widget application; the tests' plain one has none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    m_pMainFrame = new CServerFrame(this);
    m_pMainWnd = m_pMainFrame;
    CServerView* view = m_pMainFrame->GetView();
    SetStatusLineView([view](const std::string& line) { view->AddLine(line); });
    return m_pMainFrame->IsTrayIconAdded();
}

// The log view leaves the status lines before it goes.
void CServerApp::DestroyMainFrame()
{
    if (!m_pMainFrame)
        return;
    SetStatusLineView(nullptr);
    m_pMainWnd = nullptr;
    delete m_pMainFrame;
    m_pMainFrame = nullptr;
}

// The SMTP dispatcher window's thread; false when no thread came back.
bool CServerApp::StartSmtpWndThread()
{
    return StartSmtpSender();
}

// Its window is destroyed on its own thread, with every outgoing session
// still on it.
void CServerApp::DeleteSmtpWndThread()
{
    StopSmtpSender();
}

// Listener threads. Each returns whether its thread object exists, which is
// what its status line reports ("enabled"); a thread that cannot be made
// raises the resource exception. A listener that cannot bind reports that
// later, from its own thread.
bool CServerApp::StartSmtpListener()
{
    m_pSmtpThread = StartServiceThread<CSmtpThread>();
    return m_pSmtpThread != nullptr;
}

bool CServerApp::StartPop3Listener()
{
    m_pPop3Thread = StartServiceThread<CPop3Thread>();
    return m_pPop3Thread != nullptr;
}

bool CServerApp::StartTarnwickListener()
{
    m_pTarnwickThread = StartServiceThread<CTarnwickThread>();
    return m_pTarnwickThread != nullptr;
}

// Deletes the SMTP, POP3 and TW listener threads in that order, each waiting
// for its thread.
void CServerApp::DeleteListeners()
{
    delete m_pSmtpThread;
    m_pSmtpThread = nullptr;
    delete m_pPop3Thread;
    m_pPop3Thread = nullptr;
    delete m_pTarnwickThread;
    m_pTarnwickThread = nullptr;
}

// "Input SMTP Mail", "Input MAPI Mail" (7 s) and, with TCP/IP, "Output SMTP
// Mail" with the given period.
void CServerApp::StartMailWorkers(uint32_t outputPeriodMs)
{
    m_pInputSmtpMail = new CMailProcessor(&CMailProcessor::ProcInputSMTPMail, "Input SMTP Mail", 0);
    m_pInputMapiMail = new CMailProcessor(&CMailProcessor::ProcInputMapiMail, "Input MAPI Mail", 7000);
    // Mail that the outgoing delivery hands back to this server wakes it too.
    SetIncomingWorkerWaker(&WakeInputSmtpMail);
    if (m_bTcpIp)
        m_pOutputSmtpMail = new CMailProcessor(&CMailProcessor::ProcOutputSMTPMail, "Output SMTP Mail", outputPeriodMs);
}

// Stops the workers in the order Input SMTP, Input MAPI, Output SMTP, each
// waiting for its thread.
void CServerApp::DeleteMailWorkers()
{
    delete m_pInputSmtpMail;
    m_pInputSmtpMail = nullptr;
    delete m_pInputMapiMail;
    m_pInputMapiMail = nullptr;
    delete m_pOutputSmtpMail;
    m_pOutputSmtpMail = nullptr;
}

// Creates and starts the LAN dispatcher session into m_pDispatcher; false
// when it did not start.
bool CServerApp::StartDispatcherSession()
{
    auto* dispatcher = new CDispatcherSession;
    dispatcher->m_onDone = [this](CDispatcherSession* done) { OnDispatcherDone(done); };
    if (!dispatcher->InitDispatcherSession()) {
        dispatcher->m_onDone = nullptr;
        delete dispatcher;
        return false;
    }
    m_pDispatcher = dispatcher;
    if (int error = tw::MailslotNetworkError())
        LogLan("LAN clients on other computers cannot reach this server: UDP error %d", error);
    return true;
}

// Ends the dispatcher (its set-ups still running are waited for); the
// sessions it made live on until CloseAllSessions.
void CServerApp::EndDispatcherSession()
{
    CDispatcherSession* dispatcher = m_pDispatcher.load();
    if (dispatcher)
        dispatcher->DoneSession(1);
}

// Tells every protocol processor to end and waits for them (at least one,
// at most 100 one-second steps); the result is not looked at.
void CServerApp::EndAllProcessorsStep()
{
    EndAllProcessors();
}

// Ends every remaining LAN session; each client is told NETCMD_END.
void CServerApp::CloseAllSessionsStep()
{
    CloseAllSessions();
}

// The LAN transport's settings from the profile: this computer's name, the
// mailslot port on the host's own address and the session limit, which the
// descriptor budget may lower (the TCP caps take the rest of it). They take
// effect when the dispatcher makes the first mailslot.
void CServerApp::ConfigureLanTransport()
{
    tw::MailslotSettings settings = tw::ReadMailslotSettings(*this, true, m_bTcpIp ? m_strMyInternetAddress : "");
    if (!tw::ConfigureMailslots(settings)) {
        LogLan("%s \"%s\" is not a computer name (at most 15 letters, digits and '-'): the host's name is used",
               MAILSLOT_COMPUTER_NAME, ShowControlChars(settings.computerName).c_str());
        settings.computerName.clear();
        tw::ConfigureMailslots(settings);
    }
    const int wanted = ReadSessionLimit(*this);
    const SessionLimits limits = SetLanSessionsWanted(static_cast<unsigned>(wanted));
    SetSessionLimit(static_cast<int>(limits.lanSessions));
    if (static_cast<int>(limits.lanSessions) < wanted) {
        const std::string line =
            tw::Format("TW LAN: at most %u sessions: the open-files limit %llu leaves no room for %s %d",
                       limits.lanSessions, static_cast<unsigned long long>(OpenFilesLimit()), MAX_LAN_SESSIONS,
                       wanted);
        StatusLine("%s", line.c_str());
        LogLan("%s", line.c_str());
    }
}

// The dispatcher's mailslot made the UDP socket of the LAN transport. When
// its port could not be had, clients on this computer still reach the
// server but no other computer's do: the start says so, as it would for a
// listener that did not start.
void CServerApp::ReportLanNetwork()
{
    const int error = tw::MailslotNetworkError();
    if (error == 0)
        return;
    const tw::MailslotSettings settings =
        tw::ReadMailslotSettings(*this, true, m_bTcpIp ? m_strMyInternetAddress : "");
    const std::string line = tw::Format("TW LAN: UDP port %u cannot be used (%s): only clients on this computer can "
                                        "connect",
                                        static_cast<unsigned>(settings.port), strerror(error));
    StatusLine("%s", line.c_str());
    LogUnexpError("%s", line.c_str());
}

// True while a processor or session thread still runs: StopServer frees the
// queues, the post office and the log only after this turns false.
bool CServerApp::ThreadsStillRunning()
{
    return GetProcessorCount() > 0 || RunningProcessorThreads() > 0 || CountSessions() > 0 ||
           CServerSession::LiveSessions() > 0;
}

// At least one protocol processor is registered.
bool CServerApp::HasActiveConnections()
{
    return GetProcessorCount() > 0;
}

// A LAN session named "&tw&cp&po..." (the control panel's administrator) is
// registered.
bool CServerApp::IsAdministratorConnected()
{
    return IsAdministratorSessionRegistered();
}

// The registered LAN sessions that serve a post office (the dispatcher is a
// session of the registry too, and is not counted).
int CServerApp::CountPostOfficeSessions()
{
    int count = 0;
    ForEachSession(
        [](const char*, CNetSession* session, void* user) {
            if (dynamic_cast<CServerSession*>(session))
                ++*static_cast<int*>(user);
            return 0;
        },
        &count);
    return count;
}

// More LAN sessions than the dispatcher are registered.
bool CServerApp::HasIpcClients()
{
    return CountSessions() > 1;
}
