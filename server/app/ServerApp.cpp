#include "server/app/ServerApp.h"

#include "platform/Exceptions.h"
#include "platform/HostInfo.h"
#include "platform/Mailslot.h"
#include "platform/MessageBox.h"
#include "platform/Signals.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ProductIdentity.h"
#include "server/core/ServerStrings.h"
#include "server/core/ProcessorEntry.h"
#include "server/core/StatusLines.h"
#include "server/transport/NextHops.h"

#include "platform/TimeScale.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Style of every error box of the start-up.
constexpr unsigned kErrorBox = MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND;

// The stop waits this long for the service threads (the protocol sessions'
// own wait is at most 100 one-second steps).
constexpr uint64_t kStopLimitMs = 100000;

// Until the routing record can be read the output worker retries every
// quarter of an hour.
constexpr uint32_t kDefaultRetryMinutes = 15;

struct SystemQueue {
    int kind;
    const char* name;
};
// The order in which the queues are opened and closed.
const SystemQueue kQueues[3] = {
    {PO_SYSMAILBOX_SMTPIN, "MailBox: SmtpIn"},
    {PO_SYSMAILBOX_SMTPOUT, "MailBox: SmtpOut"},
    {PO_SYSMAILBOX_MAPITOSMTP, "MailBox: MapiToSmtp"},
};

// Before the log is open a start-up failure would be lost; standard error
// always gets it. Without a display the message box already wrote it there.
void ToStandardError(const std::string& text)
{
    if (tw::IsHeadless())
        return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void ErrorBox(unsigned id)
{
    ToStandardError(tw::LoadString(id));
    AfxMessageBox(id, kErrorBox);
}

template <class... A>
void ServiceLine(unsigned id, const A&... args)
{
    StatusLineRes(id, args...);
    LogInetRes(id, args...);
}

const char* Enabled(bool on)
{
    return on ? "enabled" : "disabled";
}

// The start line after "MyHostName=..." when the own address is one that
// other computers cannot reach (yet): the listeners are there all the same.
void ReportOwnAddressReach(const tw::OwnAddressInfo& own)
{
    std::string line;
    if (own.reach == tw::OwnAddressInfo::NoCarrier)
        line = "MyInternetAddress=" + own.address + " is on " + own.interfaceName +
               ", which has no carrier: other computers reach the server only once it has one";
    else if (own.reach == tw::OwnAddressInfo::ThisComputer)
        line = "MyInternetAddress=" + own.address +
               " is a loopback address: only programs of this computer can reach the server";
    else
        return;
    StatusLine("%s", line.c_str());
    LogInet("%s", line.c_str());
}

} // namespace

CServerApp::CServerApp()
{
    RegisterServerStrings();
    RegisterProtocols();
    m_pszAppName = tw::LoadString(IDS_APP_TITLE);
    SetProductType(PRODUCT_TYPE_SERVER);
    std::string section = GetSettingsSectionName(false);
    // 32-bit profile values; the ports take their low 16 bits.
    m_nTwPort = static_cast<uint16_t>(GetProfileInt(section.c_str(), IPPORT_TW, DEFAULT_IPPORT_TW));
    m_nVktPort = static_cast<uint16_t>(GetProfileInt(section.c_str(), IPPORT_VKT, DEFAULT_IPPORT_VKT));
}

CServerApp::~CServerApp()
{
    DestroyMainFrame();
}

bool CServerApp::InitInstance()
{
    StartStartupNotice();
    struct NoticeHolder {
        CServerApp* app;
        ~NoticeHolder() { app->EndStartupNotice(); }
    } notice{this};

    bool exists = false;
    if (!m_hInstanceEvent.Create("Quorvane Tarnwick Server", &exists)) {
        std::fprintf(stderr, "%s: no lock directory under $XDG_RUNTIME_DIR or /tmp can be used\n",
                     m_pszAppName.c_str());
        return false;
    }
    if (exists)
        return false; // another copy runs on this computer: end silently

    // Boxes answered without a display still reach the log.
    tw::SetMessageBoxLogSink([](const std::string& text, unsigned type) {
        if ((type & MB_ICONMASK) == MB_ICONHAND)
            LogUnexpError("%s", text.c_str());
        else
            LogInet("%s", text.c_str());
    });
    tw::OnTerminationSignal([this](int) { ShutDownNow(); });

    m_pszHelpFilePath = AfxGetModuleDirectory() + "/twserver.hlp";
    m_nCmdShow = SW_HIDE;
    m_bTrayIconAdded = CreateMainFrame();
    SetAfxMessageBoxTitle(m_pszAppName.c_str());

    if (InitServer())
        return true;
    StopServer();
    return false;
}

int CServerApp::ExitInstance()
{
    DestroyMainFrame();
    return CWinApp::ExitInstance();
}

bool CServerApp::InitServer()
{
    if (IsActivePOWorks()) {
        ErrorBox(IDS_CANNOT_LOAD_PO);
        return false;
    }
    PORESULT rc = OpenPostOffice();
    if (rc != 0) {
        std::string reason = GetLastPOError();
        if (!reason.empty()) {
            std::fprintf(stderr, "Postoffice: %s\n", reason.c_str());
            std::fflush(stderr);
        }
        ErrorBox(rc == PO_E_VERSION ? IDS_PO_VERSION : IDS_PO_CORRUPT);
        return false;
    }
    // Another server may have taken it between the test and the open.
    if (SetActivePOWorks(1) != 0) {
        ErrorBox(IDS_CANNOT_LOAD_PO);
        return false;
    }
    m_bActivePOTaken = true;
    const CServerConfigRef config = ServerConfig();
    if (!config) {
        StartupFailed("the postoffice gives no server configuration");
        return false;
    }

    PO_LOG_INFO logInfo {};
    unsigned long size = sizeof logInfo;
    if (config->GetProperty(POPROP_LOG, &logInfo, &size) == 0 && logInfo.dwEnabled == 1) {
        logInfo.szPath[sizeof logInfo.szPath - 1] = '\0';
        KORVOLogInit(logInfo.szPath, logInfo.dwMask);
    }
    ReportOpenPostOffice();

    tw::OwnAddressInfo own;
    switch (tw::GetOwnHost(m_strMyHostName, m_strMyInternetAddress, &own)) {
    case tw::HostLookup::NoSockets:
        ServiceLine(IDS_SOCKETS_INIT_FAILED);
        break;
    case tw::HostLookup::NoAddress:
        ServiceLine(IDS_NO_IP_ADDRESS);
        break;
    case tw::HostLookup::Ok:
        m_bTcpIp = true;
        // Message-Ids name the host as the greeting and Received lines do.
        SetMessageIdHost(m_strMyHostName);
        ServiceLine(IDS_MY_HOST, m_strMyHostName, m_strMyInternetAddress);
        ReportOwnAddressReach(own);
        break;
    }
    ConfigureLanTransport();

    // A thread that cannot be made, or a queue that cannot be opened, ends
    // the start-up with a message; StopServer then undoes what was started.
    try {
        if (!OpenMailBoxes())
            return false;
        if (m_bTcpIp && !StartSmtpWndThread())
            AfxThrowResourceException();
        StartServices();
    } catch (...) {
        LogCatch("CServerApp::InitServer");
        StartupFailed(CatchKindText());
        return false;
    }
    // Without a tray icon the frame is the only way in: it shows minimised,
    // titled with the post office's name.
    if (!m_bTrayIconAdded && m_pMainFrame) {
        char name[260] = {};
        if (m_pPostOffice->GetName(name, sizeof name) == PO_OK) {
            name[sizeof name - 1] = '\0';
            m_pMainFrame->SetDocumentTitle(name);
        }
        m_pMainFrame->showMinimized();
    }
    return true;
}

PORESULT CServerApp::OpenPostOffice()
{
    PORESULT rc = PO_E_INIT;
    CIPOManager* manager = nullptr;
    try {
        rc = GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION);
        if (rc == 0) {
            rc = manager->Open(nullptr, nullptr, nullptr, m_pPostOffice);
            if (rc == 0)
                RefreshServerConfig();
        }
    } catch (const CException&) {
        LogUnexpError("Postoffice Initialization Error (MFC exception)");
        std::fprintf(stderr, "Postoffice Initialization Error (MFC exception)\n");
    } catch (...) {
        LogUnexpError("Postoffice Initialization Error (catch(...))");
        std::fprintf(stderr, "Postoffice Initialization Error (catch(...))\n");
    }
    if (manager)
        manager->Release();
    return rc;
}

// A post office made by an earlier build is readable by every user of the
// computer, and one may stand in a folder that others can write, where they
// could put files of their own in the place of its files. It is used as it
// is (changing the modes of an administrator's files is the administrator's
// call), and the start says how to close it.
void CServerApp::ReportOpenPostOffice()
{
    const std::string po = GetActivePOPath();
    // Quoted for the shell, so the command can be pasted as it is.
    auto quoted = [](const std::string& path) {
        std::string text = "'";
        for (char c : path)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return text + "'";
    };
    std::vector<std::string> warnings;
    const std::vector<std::string> open = GetPOFilesOpenToOthers(po);
    if (!open.empty()) {
        std::string files;
        for (const std::string& path : open)
            files += (files.empty() ? "" : " ") + quoted(path);
        warnings.push_back("Warning: other users of this computer can read the postoffice " + po +
                           "; to keep its mail private, run: chmod go-rwx " + files);
    }
    bool sticky = false;
    const std::string folder = GetPOFolderOpenToOthers(po, sticky);
    if (!folder.empty()) {
        // A folder such as /tmp is everyone's: the post office has to move.
        warnings.push_back("Warning: other users of this computer can write in the folder of the postoffice " + po +
                           (sticky ? "; to keep them from putting files of their own in the place of its log, move it "
                                     "into a folder that only its owner can write"
                                   : "; to keep them from replacing its files, run: chmod go-w " + quoted(folder)));
    }
    for (const std::string& line : warnings) {
        StatusLine("%s", line.c_str());
        LogInet("%s", line.c_str());
    }
}

PORESULT CServerApp::RefreshServerConfig()
{
    CIServerConfig* config = nullptr;
    const PORESULT rc = m_pPostOffice ? m_pPostOffice->GetServerConfig(config) : PO_E_FAILED;
    CServerConfigRef fresh = CServerConfigRef::Adopt(config);
    // One swap: a session at work meanwhile sees the old one or the new one,
    // never none, and keeps the one it holds until it is done with it.
    SetServerConfig(rc == PO_OK ? std::move(fresh) : CServerConfigRef());
    return rc;
}

bool CServerApp::OpenMailBoxes()
{
    // Messages find their bodies, and folders their mailboxes, in this post
    // office from now on.
    SetMessagePostOffice(m_pPostOffice);
    CMailBox** folders[3] = {&m_pSmtpInBox, &m_pSmtpOutBox, &m_pMapiToSmtpBox};
    for (int i = 0; i < 3; ++i) {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        PORESULT rc = m_pPostOffice->OpenSystemMailBox(kQueues[i].kind, storage, mailbox);
        if (rc != 0 || !mailbox || !storage.IsValid()) {
            if (mailbox)
                mailbox->Release();
            StartupFailed(tw::Format("the system mailbox \"%s\" cannot be opened", kQueues[i].name));
            return false;
        }
        *folders[i] = new CMailBox(storage, mailbox, kQueues[i].name);
        mailbox->Release();
    }
    return true;
}

void CServerApp::CloseMailBoxes()
{
    for (CMailBox** folder : {&m_pSmtpInBox, &m_pSmtpOutBox, &m_pMapiToSmtpBox}) {
        delete *folder;
        *folder = nullptr;
    }
}

void CServerApp::StartServices()
{
    StartMailProcessors();
    if (m_bTcpIp) {
        ServiceLine(IDS_SMTP_SERVICE, 25, Enabled(StartSmtpListener()));
        ServiceLine(IDS_POP3_SERVICE, 110, Enabled(StartPop3Listener()));
        ServiceLine(IDS_TW_INET_SERVICE, static_cast<int>(m_nTwPort), Enabled(StartTarnwickListener()));
    }
    StartDispatcher();
    ServiceLine(IDS_TW_LAN_SERVICE, Enabled(m_pDispatcher.load() != nullptr));
    if (m_pDispatcher.load() != nullptr)
        ReportLanNetwork();
    m_bServerStopped = false;
}

void CServerApp::StopServices()
{
    m_pszStopStep = "the SMTP, POP3 and TW listeners";
    DeleteListeners();
    m_pszStopStep = "the LAN dispatcher";
    StopDispatcher();
    m_pszStopStep = "the mail workers (Input SMTP Mail, Input MAPI Mail, Output SMTP Mail)";
    StopMailProcessors();
    m_pszStopStep = "";
    m_bServerStopped = true;
}

void CServerApp::StartMailProcessors()
{
    // The routing record gives the output worker's period.
    uint32_t retryMinutes = kDefaultRetryMinutes;
    unsigned long size = 0;
    const CServerConfigRef config = ServerConfig();
    if (config && config->GetProperty(POPROP_ROUTING, nullptr, &size) == PO_OK &&
        size >= offsetof(PO_ROUTING_INFO, nExceptions))
        retryMinutes = ReadRoutingInfo(config.get()).nRetryMinutes;
    StartMailWorkers(retryMinutes * 60000u);
}

void CServerApp::StopMailProcessors()
{
    DeleteMailWorkers();
}

void CServerApp::StartDispatcher()
{
    if (!StartDispatcherSession())
        m_pDispatcher = nullptr;
}

void CServerApp::StopDispatcher()
{
    EndDispatcherSession();
    m_pDispatcher = nullptr;
}

void CServerApp::StopServer()
{
    if (m_bStopped)
        return;
    m_bStopped = true;
    StartShutDownNotice();
    struct NoticeHolder {
        CServerApp* app;
        ~NoticeHolder() { app->EndShutDownNotice(); }
    } notice{this};

    // The threads are stopped from a thread of their own, so that this one
    // keeps the notice painted; none of them is waited for without end.
    const bool stopped = RunOffUiThread(
        [this] {
            // A Stop Server that outlived its wait ends first: nothing is
            // stopped twice.
            while (m_bStopRunning)
                QThread::msleep(50);
            StopServices();
            m_pszStopStep = "the SMTP dispatcher window's thread";
            DeleteSmtpWndThread();
            m_pszStopStep = "the protocol sessions";
            EndAllProcessorsStep();
            m_pszStopStep = "the LAN sessions";
            CloseAllSessionsStep();
            // The queues, the post office and the log are freed only once
            // no processor or session thread can use them any more.
            m_pszStopStep = "the protocol and LAN session threads";
            while (ThreadsStillRunning())
                QThread::msleep(50);
            // No session needs the LAN transport's UDP port any more.
            m_pszStopStep = "the LAN transport";
            tw::CloseMailslotNetwork();
            m_pszStopStep = "";
        },
        kStopLimitMs);
    if (!stopped) {
        const std::string step = m_pszStopStep.load();
        StatusLine("Shut-down: %s still running after 100 seconds; the server ends without them", step.c_str());
        LogUnexpError("Shut-down: %s still running after 100 seconds (protocol sessions registered: %s); the "
                      "server ends without them",
                      step.c_str(), DescribeProcessors().c_str());
        LogDone();
        // What still runs may use the queues and the post office: nothing is
        // freed under it, the process ends here.
        std::fflush(stdout);
        std::_Exit(1);
    }
    CloseMailBoxes();
    SetServerConfig({});
    if (m_pPostOffice) {
        SetMessagePostOffice(nullptr);
        m_pPostOffice->Release();
        m_pPostOffice = nullptr;
    }
    if (m_bActivePOTaken) {
        SetActivePOWorks(0);
        m_bActivePOTaken = false;
    }
    LogDone();
}

bool CServerApp::RunOffUiThread(const std::function<void()>& work, uint64_t limitMs)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([work, done] {
        try {
            work();
        } catch (...) {
            LogCatch("CServerApp::RunOffUiThread");
        }
        *done = true;
    });
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(tw::ScaledMs(static_cast<int64_t>(limitMs)));
    const bool gui = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    while (!*done && std::chrono::steady_clock::now() < deadline) {
        // Painting and queued calls go on; clicks wait until the work is
        // done.
        if (gui)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        QThread::msleep(20);
    }
    if (!*done) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

void CServerApp::ShutDownNow()
{
    if (m_bStopped)
        return;
    StatusLine("Server now will be shutdown");
    StopServer();
    AfxPostQuitMessage(0);
}

void CServerApp::StartupFailed(const std::string& why)
{
    std::string text = tw::FormatRes(IDS_STARTUP_FAILED, why);
    StatusLine("%s", text.c_str());
    LogUnexpError("%s", text.c_str());
    ToStandardError(text);
    AfxMessageBox(text, kErrorBox);
}

void CServerApp::OnDispatcherDone(CDispatcherSession*)
{
    m_pDispatcher = nullptr;
}
