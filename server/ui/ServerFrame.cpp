#include "server/ui/ServerFrame.h"

#include "platform/MessageBox.h"
#include "platform/WinApp.h"
#include "postoffice/PostOffice.h"
#include "server/core/Log.h"
#include "server/core/ProductIdentity.h"
#include "server/core/StatusLines.h"
#include "server/ui/Artwork.h"
#include "server/core/ServerStrings.h"
#include "server/ui/ServerView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

namespace {

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr const char* kWinPosLeft = "WinPosLeft";
constexpr const char* kWinPosTop = "WinPosTop";
constexpr const char* kWinPosHeight = "WinPosHeight";
constexpr const char* kWinPosWidth = "WinPosWidth";
constexpr const char* kTrayTip = "Quorvane Tarnwick Server";

const MenuItem kAdministration[] = {
    {"&Configuration...", ID_CONFIGURATION},
    {"&Status Display...", ID_STATUS_DISPLAY},
    {nullptr, 0},
    {"Start Server...", ID_START_SERVER},
    {"Stop Server...", ID_STOP_SERVER},
    {nullptr, 0},
    {"Shut &Down", ID_SHUT_DOWN},
};

const MenuItem kHelp[] = {
    {"Quorvane Tarnwick Server Help &Topics...", ID_HELP_FINDER},
    {nullptr, 0},
    {"About Quorvane Tarnwick Server...", ID_APP_ABOUT},
};

bool SystemTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

std::string SettingsSection()
{
    return GetSettingsSectionName(false);
}

} // namespace

bool (*CServerFrame::s_pfnTrayAvailable)() = nullptr;

CServerFrame::CServerFrame(CFrameHost* host, QWidget* parent) : QMainWindow(parent), m_pHost(host)
{
    setObjectName(QStringLiteral("serverFrame"));
    setWindowIcon(ServerIcon());
    m_pView = new CServerView(this);
    setCentralWidget(m_pView);
    m_pView->SetTipSink([this](const std::string& line) { SetTrayTip(line); });
    BuildMenuBar();
    ApplySavedPosition();
    UpdateTitle();
    NotifyTray(true);
    qApp->installEventFilter(this);
}

CServerFrame::~CServerFrame()
{
    qApp->removeEventFilter(this);
    NotifyTray(false);
}

bool CServerFrame::eventFilter(QObject* watched, QEvent* event)
{
    // A dialog that has an owner window blocks that owner and the owner's
    // owners, not the whole program: the tray icon is a window of its own
    // and keeps answering (its menu greys what may not run meanwhile). The
    // modality is set as the dialog is about to show, so the settings
    // dialogs of the post office, opened over this frame, are held to it
    // as well.
    if (event->type() == QEvent::Show) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && dialog->parentWidget() &&
            dialog->windowModality() == Qt::ApplicationModal) {
            dialog->setWindowModality(Qt::WindowModal);
            // The window is not on the screen yet; its modality counts from
            // when it is.
            if (QWindow* window = dialog->windowHandle())
                window->setModality(Qt::WindowModal);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void CServerFrame::ApplySavedPosition()
{
    CWinApp* app = AfxGetApp();
    const std::string section = SettingsSection();
    auto value = [&](const char* entry) {
        return app ? app->GetProfileInt(section.c_str(), entry, CW_USEDEFAULT) : CW_USEDEFAULT;
    };
    const int x = value(kWinPosLeft), y = value(kWinPosTop);
    const int cx = value(kWinPosWidth), cy = value(kWinPosHeight);
    // With the defaults the window system places the window itself.
    QSize size(640, 400);
    if (cx != CW_USEDEFAULT && cy != CW_USEDEFAULT && cx > 0 && cy > 0)
        size = QSize(cx, cy);
    // The rectangle saved is the window's own, without the window manager's
    // frame, so it is given back the same way: a move() would put the frame
    // where the window was, and the window would creep by the frame's width
    // and title at every start.
    if (x != CW_USEDEFAULT && y != CW_USEDEFAULT)
        setGeometry(QRect(QPoint(x, y), size));
    else
        resize(size);
}

void CServerFrame::SaveWindowPosition()
{
    CWinApp* app = AfxGetApp();
    if (!app)
        return;
    // The normal (restored) rectangle, also when the frame is hidden or
    // minimised now.
    const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
    const std::string section = SettingsSection();
    app->WriteProfileInt(section.c_str(), kWinPosLeft, r.left());
    app->WriteProfileInt(section.c_str(), kWinPosHeight, r.height());
    app->WriteProfileInt(section.c_str(), kWinPosTop, r.top());
    app->WriteProfileInt(section.c_str(), kWinPosWidth, r.width());
}

void CServerFrame::SetDocumentTitle(const std::string& title)
{
    m_doc.SetTitle(title);
    UpdateTitle();
}

void CServerFrame::UpdateTitle()
{
    QString title = QStringLiteral("Quorvane Tarnwick Server");
    if (!m_doc.GetTitle().empty())
        title += QStringLiteral(" - ") + QString::fromLocal8Bit(m_doc.GetTitle().c_str());
    setWindowTitle(title);
}

void CServerFrame::AddMenuItems(QMenu* menu, const MenuItem* items, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!items[i].text) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromLatin1(items[i].text));
        action->setData(items[i].id);
        const unsigned id = items[i].id;
        connect(action, &QAction::triggered, this, [this, id] {
            if (id == ID_SHUT_DOWN)
                OnShutDown();
            else if (m_pHost)
                m_pHost->OnCommand(id);
        });
    }
    // The application's conditions, asked each time the menu opens.
    auto update = [this, menu] {
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                action->setEnabled(m_pHost && m_pHost->IsCommandEnabled(action->data().toUInt()));
    };
    connect(menu, &QMenu::aboutToShow, menu, update);
    update();
}

QMenu* CServerFrame::MakeAdministrationMenu(QWidget* parent)
{
    auto* menu = new QMenu(QStringLiteral("&Administration"), parent);
    menu->setObjectName(QStringLiteral("administrationMenu"));
    AddMenuItems(menu, kAdministration, std::size(kAdministration));
    return menu;
}

void CServerFrame::BuildMenuBar()
{
    menuBar()->addMenu(MakeAdministrationMenu(this));
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    AddMenuItems(help, kHelp, std::size(kHelp));
}

void CServerFrame::NotifyTray(bool add)
{
    if (!add) {
        if (m_bTrayIconAdded && m_pTray)
            m_pTray->hide();
        delete m_pTray;
        m_pTray = nullptr;
        m_bTrayIconAdded = false;
        return;
    }
    const bool available = s_pfnTrayAvailable ? s_pfnTrayAvailable() : SystemTrayAvailable();
    if (!available) {
        m_bTrayIconAdded = false;
        return;
    }
    m_pTray = new QSystemTrayIcon(ServerIcon(), this);
    m_pTray->setToolTip(QString::fromLatin1(kTrayTip));
    connect(m_pTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            OnTrayNotify(WM_LBUTTONDBLCLK);
        else if (reason == QSystemTrayIcon::Context)
            OnTrayNotify(WM_RBUTTONUP);
    });
    m_pTray->show();
    m_bTrayIconAdded = true;
}

void CServerFrame::SetTrayTip(const std::string& text)
{
    if (!m_bTrayIconAdded)
        return;
    m_strTip = text.substr(0, kTrayTipMax);
    if (m_pTray)
        m_pTray->setToolTip(QString::fromLocal8Bit(m_strTip.c_str()));
}

void CServerFrame::OnTrayNotify(unsigned mouseMessage)
{
    if (!m_pHost || !m_pHost->FramePostOffice() || m_bShuttingDown)
        return;
    if (mouseMessage == WM_LBUTTONDBLCLK) {
        const bool wasVisible = isVisible();
        show();
        if (!wasVisible || isMinimized())
            showNormal();
        BringToFront(true);
        char name[260] = {};
        if (m_pHost->FramePostOffice()->GetName(name, sizeof name) == PO_OK) {
            name[sizeof name - 1] = '\0';
            SetDocumentTitle(name);
        }
    } else if (mouseMessage == WM_RBUTTONUP) {
        ShowTrayMenu();
    }
}

void CServerFrame::BringToFront(bool activate)
{
    raise();
    if (activate)
        activateWindow();
    // A dialog of the server that is open stays in front of the frame and
    // keeps the keyboard, as a window does in front of its owner.
    if (QWidget* dialog = QApplication::activeModalWidget(); dialog && dialog != this) {
        dialog->raise();
        if (activate)
            dialog->activateWindow();
    }
}

void CServerFrame::ShowTrayMenu()
{
    // A second right click while the menu is open is ignored.
    static bool s_bMenuOpen = false;
    if (s_bMenuOpen)
        return;
    s_bMenuOpen = true;
    QMenu* menu = MakeAdministrationMenu(nullptr);
    const QPoint at = QCursor::pos();
    BringToFront(false);
    menu->exec(at - QPoint(menu->sizeHint().width(), 0));
    delete menu;
    s_bMenuOpen = false;
}

bool CServerFrame::OnShutDown()
{
    if (m_bShuttingDown)
        return false;
    if (AfxMessageBox(IDS_CONFIRM_SHUTDOWN,
                      MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TASKMODAL | MB_SETFOREGROUND) != IDYES)
        return false;
    struct Question {
        bool (CFrameHost::*condition)();
        unsigned text;
    };
    const Question questions[] = {
        {&CFrameHost::IsAdministratorConnected, IDS_SHUTDOWN_CONTROL_PANEL},
        {&CFrameHost::HasIpcClients, IDS_SHUTDOWN_IPC_CLIENTS},
        {&CFrameHost::HasActiveConnections, IDS_SHUTDOWN_INET_CLIENTS},
    };
    for (const Question& q : questions)
        if (m_pHost && (m_pHost->*q.condition)() && AfxMessageBox(q.text, MB_YESNO | MB_DEFBUTTON2) != IDYES)
            return false;
    StatusLine("Server now will be shutdown");
    LogInet("Server now will be shutdown");
    hide();
    m_bShuttingDown = true;
    if (m_pHost)
        m_pHost->StopServer();
    SaveWindowPosition();
    m_bClosing = true;
    close();
    AfxPostQuitMessage(0);
    return true;
}

void CServerFrame::closeEvent(QCloseEvent* event)
{
    if (m_bClosing) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The window's close takes the same path as Shut Down, and is refused
    // with it while a dialog of the server is open.
    event->ignore();
    if (m_pHost && !m_pHost->IsCommandEnabled(ID_SHUT_DOWN))
        return;
    QTimer::singleShot(0, this, [this] { OnShutDown(); });
}

void CServerFrame::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // A minimised server shows only its tray icon; without one it stays
    // minimised, since there would be no way back.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_bTrayIconAdded)
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
}
