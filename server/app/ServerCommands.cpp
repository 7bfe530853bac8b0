// The server's menu commands (routed here by the main frame) and the import
// of a text file as one incoming message.
#include "server/app/ServerApp.h"

#include "platform/File.h"
#include "platform/MessageBox.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/OutgoingQueueLock.h"
#include "server/core/ServerStrings.h"
#include "server/core/StatusLines.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/SmtpServer.h"
#include "server/ui/AboutDlg.h"
#include "server/ui/IdentificationDlg.h"
#include "server/ui/ServerStatus.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr size_t kImportPiece = 8192;
// The text's offsets are stored as 32 bits.
constexpr uint64_t kMaxStoredText = 0xFFFFFFFEu;
constexpr uint64_t kEmptyOutputLimitMs = 100000;
constexpr uint64_t kStopServicesLimitMs = 100000;

// One status line and the same Inet log line.
void ServiceLine(const std::string& text)
{
    StatusLine("%s", text.c_str());
    LogInet("%s", text.c_str());
}

// Where the README is: beside the program, in the installation's
// documentation folder, or in the source tree the program was built from.
std::string FindReadme()
{
    namespace fs = std::filesystem;
    const fs::path dir = AfxGetModuleDirectory();
    std::vector<fs::path> candidates = {dir / "README.md", dir / ".." / "share" / "doc" / "tarnwick" / "README.md",
                                        dir / ".." / "README.md"};
#ifdef TW_SOURCE_README
    candidates.push_back(TW_SOURCE_README);
#endif
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec))
            return fs::weakly_canonical(p, ec).string();
    }
    return {};
}

// The largest message the server takes in over SMTP.
uint64_t ImportCap()
{
    return SMTP_MAX_MESSAGE_SIZE != 0 ? SMTP_MAX_MESSAGE_SIZE : kMaxStoredText;
}

} // namespace

bool CServerApp::IsCommandEnabled(unsigned id)
{
    switch (id) {
    case ID_CONFIGURATION:
    case ID_STATUS_DISPLAY:
    case ID_SHUT_DOWN: return !m_bConfigOpen && !m_bStatusOpen;
    case ID_START_SERVER: return m_bServerStopped && m_pPostOffice && !m_bStopRunning;
    case ID_STOP_SERVER: return !m_bServerStopped && !m_bStopRunning;
    default: return true;
    }
}

void CServerApp::OnCommand(unsigned id)
{
    // The menu's enable rules hold for every way a command arrives.
    if (!IsCommandEnabled(id))
        return;
    // A command that fails is reported here: nothing may leave the event
    // loop's call.
    try {
        RouteCommand(id);
    } catch (...) {
        LogCatch("CServerApp::OnCommand");
        AfxMessageBox(CatchKindText(), MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND);
    }
}

void CServerApp::RouteCommand(unsigned id)
{
    switch (id) {
    case ID_CONFIGURATION: OnConfiguration(); break;
    case ID_STATUS_DISPLAY: OnStatusDisplay(); break;
    case ID_START_SERVER: OnStartServer(); break;
    case ID_STOP_SERVER: OnStopServer(); break;
    case ID_EMPTY_OUTPUT: OnEmptyOutputQueue(); break;
    case ID_IMPORT_MESSAGE: OnImportMessage(); break;
    case ID_APP_ABOUT: OnAppAbout(); break;
    case ID_HELP_FINDER: OnHelpFinder(); break;
    case ID_SHUT_DOWN:
        if (m_pMainFrame)
            m_pMainFrame->OnShutDown();
        break;
    default: break;
    }
}

void CServerApp::OnConfiguration()
{
    m_bConfigOpen = true;
    {
        CIdentificationDlg dlg(m_pPostOffice, m_pMainFrame);
        if (dlg.exec() == QDialog::Accepted) {
            PORESULT rc = ConfigurePO(m_pPostOffice, 0, m_pMainFrame, 1);
            // The store says when it has no dialogs to offer.
            const std::string why = GetLastPOError();
            if (rc == PO_E_FAILED && !why.empty())
                AfxMessageBox("Configuration: " + why, MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND);
        }
    }
    m_bConfigOpen = false;
}

void CServerApp::OnStatusDisplay()
{
    m_bStatusOpen = true;
    {
        CIdentificationDlg dlg(m_pPostOffice, nullptr);
        if (dlg.exec() == QDialog::Accepted) {
            CServerStatus status(m_pPostOffice, nullptr);
            status.exec();
        }
    }
    m_bStatusOpen = false;
}

void CServerApp::OnStartServer()
{
    if (AfxMessageBox(IDS_CONFIRM_START, MB_OKCANCEL | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND) != IDOK ||
        IsShuttingDown())
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RefreshServerConfig();
    std::string failure;
    try {
        StartServices();
    } catch (...) {
        LogCatch("CServerApp::OnStartServer");
        failure = CatchKindText();
    }
    // What did start is stopped again, so that the next Start Server begins
    // from nothing and no second set of workers serves the same queues.
    if (!failure.empty())
        StopServicesOffUiThread();
    QApplication::restoreOverrideCursor();
    // SIGTERM while the failed start was undone: the shut-down has the last
    // word.
    if (IsShuttingDown())
        return;
    if (!failure.empty()) {
        const std::string text = "Start Server failed: " + failure;
        ServiceLine(text);
        LogUnexpError("%s", text.c_str());
        AfxMessageBox(text, MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND);
        return;
    }
    ServiceLine("Server started");
}

void CServerApp::OnStopServer()
{
    if (AfxMessageBox(IDS_CONFIRM_STOP, MB_OKCANCEL | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND) != IDOK ||
        IsShuttingDown())
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool stopped = StopServicesOffUiThread();
    QApplication::restoreOverrideCursor();
    if (stopped && !IsShuttingDown())
        ServiceLine("Server stopped");
}

bool CServerApp::StopServicesOffUiThread()
{
    enum { kRunning, kDoneInTime, kGivenUp };
    auto state = std::make_shared<std::atomic<int>>(kRunning);
    m_bStopRunning = true;
    const bool inTime = RunOffUiThread(
        [this, state] {
            struct Done {
                CServerApp* app;
                std::shared_ptr<std::atomic<int>> state;
                ~Done()
                {
                    int expected = kRunning;
                    // Nobody waits for it any more; unless the shut-down
                    // that waits for it has begun.
                    if (!state->compare_exchange_strong(expected, kDoneInTime) && !app->IsShuttingDown())
                        ServiceLine("Server stopped");
                    app->m_bStopRunning = false;
                }
            } done{this, state};
            StopServices();
        },
        kStopServicesLimitMs);
    int expected = kRunning;
    if (inTime || !state->compare_exchange_strong(expected, kGivenUp))
        return true;
    if (IsShuttingDown())
        return false;
    const std::string step = m_pszStopStep.load();
    ServiceLine(tw::Format("Stop Server: %s still running after 100 seconds", step.c_str()));
    return false;
}

void CServerApp::OnEmptyOutputQueue()
{
    if (AfxMessageBox(IDS_CONFIRM_EMPTY_OUTPUT, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // Running sessions end at once; the queue is emptied between the output
    // worker's turns, through a folder of its own.
    m_bDeleteAllOutput = true;
    CIPostOffice* po = m_pPostOffice;
    const bool done = RunOffUiThread(
        [this, po] {
            std::lock_guard<std::timed_mutex> turn(OutgoingQueueLock());
            if (m_bDeleteAllOutput && po) {
                CStorage storage;
                CIMailBox* mailbox = nullptr;
                if (po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, storage, mailbox) == PO_OK && mailbox) {
                    CMailBoxPtr folder(new CMailBox(storage, mailbox, "MailBox: SmtpOut"));
                    mailbox->Release();
                    folder->DeleteAllMessages();
                }
            }
            m_bDeleteAllOutput = false;
        },
        kEmptyOutputLimitMs);
    if (done)
        ServiceLine("Empty outgoing queue: all messages deleted");
}

void CServerApp::OnImportMessage()
{
    const QString path = QFileDialog::getOpenFileName(m_pMainFrame, QString(), QString(),
                                                      QStringLiteral("Message files (*.txt);;All files (*)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (!path.isEmpty())
        ImportMessage(path.toLocal8Bit().constData());
}

bool CServerApp::ImportMessage(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        ServiceLine(tw::Format("Import message: file open error '%s'", path));
        return false;
    }
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    // Nothing bigger than SMTP would take, and nothing the disk cannot hold.
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        ServiceLine(tw::Format("Import message: file open error '%s'", path));
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > ImportCap()) {
        ServiceLine(tw::Format("Import message: '%s' is bigger than the largest message the server takes (%llu bytes)",
                               path, static_cast<unsigned long long>(ImportCap())));
        return false;
    }
    uint64_t room = 0;
    if (GetActivePOFreeSpace(room, size + 1) && size >= room) {
        ServiceLine(tw::Format("Import message: not enough free disk space for '%s'", path));
        return false;
    }
    if (!m_pSmtpInBox || !m_pPostOffice) {
        ServiceLine("Import message: no post office is open");
        return false;
    }

    // The envelope is made of this host's name: one that would break an
    // SMTP command line is no address.
    const std::string recipient = "IMPORT@" + GetMyHostName();
    if (!IsSendableAddress(recipient)) {
        ServiceLine(tw::Format("Import message: the host name '%s' cannot be used in an address",
                               ShowControlChars(GetMyHostName()).c_str()));
        return false;
    }

    CMessage message;
    message.CreateStream(true);
    char piece[kImportPiece];
    for (;;) {
        const size_t n = std::fread(piece, 1, sizeof piece, file);
        if (n > 0)
            message.Write(piece, n);
        if (n < sizeof piece)
            break;
    }
    // A read that failed is no end of the file: a cut text is no message.
    if (std::ferror(file)) {
        ServiceLine(tw::Format("Import message: read error '%s'", path));
        return false;
    }
    message.EndWrite();
    message.m_strOriginHost = GetMyHostName();
    message.m_strOriginAddress = GetMyInternetAddress();
    message.m_strOriginProtocol = "IMPORT";
    message.m_strMessageId = NewMessageId();
    message.m_rcpts.Add(new CRcpt(recipient));
    message.m_sender = CRcpt("IMPORT");
    m_pSmtpInBox->PutMessage(&message);
    IncMessagesReceived();
    // While the services are stopped the message waits for Start Server.
    WakeInputSmtpMail();
    ServiceLine(tw::Format("Import message from '%s' ok", path));
    return true;
}

void CServerApp::OnAppAbout()
{
    CAboutDlg about(m_pMainFrame);
    about.exec();
}

void CServerApp::OnHelpFinder()
{
    const std::string readme = FindReadme();
    if (!readme.empty() && QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(readme.c_str()))))
        return;
    const std::string where = readme.empty()
                                  ? "The help of Quorvane Tarnwick Server is its README.md, which was not found "
                                    "beside the program (" + AfxGetModuleDirectory() + ")."
                                  : "The help of Quorvane Tarnwick Server is its README:\n" + readme;
    AfxMessageBox(where, MB_ICONINFORMATION);
}
