#pragma once
// CServerFrame: the server's main window with its log view, kept hidden
// behind a tray icon. A double click on the icon shows it; a right click pops
// up the Administration menu. It remembers its position, hides instead of
// showing minimised while it has a tray icon, and guards the shut-down with
// up to four questions. CServerDoc holds only the title (the post office's
// name).
#include <QMainWindow>

#include <string>

class CIPostOffice;
class CServerView;
class QMenu;
class QSystemTrayIcon;

// Commands of the Administration and Help menus.
constexpr unsigned ID_APP_ABOUT = 32774;
constexpr unsigned ID_EMPTY_OUTPUT = 32777;
constexpr unsigned ID_CONFIGURATION = 32778;
constexpr unsigned ID_STATUS_DISPLAY = 32779;
constexpr unsigned ID_SHUT_DOWN = 32782;
constexpr unsigned ID_IMPORT_MESSAGE = 32785;
constexpr unsigned ID_STOP_SERVER = 32795;
constexpr unsigned ID_START_SERVER = 32796;
constexpr unsigned ID_HELP_FINDER = 57670;

// Mouse messages the tray icon reports.
constexpr unsigned WM_LBUTTONDBLCLK = 0x203;
constexpr unsigned WM_RBUTTONUP = 0x205;

// The tray icon's tip holds at most this many characters.
constexpr size_t kTrayTipMax = 63;

// What the frame asks of the application, and where its commands go.
class CFrameHost {
public:
    virtual ~CFrameHost() = default;
    // The open post office, or nullptr (tray clicks are ignored then).
    virtual CIPostOffice* FramePostOffice() = 0;
    virtual bool IsAdministratorConnected() = 0;
    virtual bool HasIpcClients() = 0;
    virtual bool HasActiveConnections() = 0;
    // The full shut-down of the server; returns once everything stopped.
    virtual void StopServer() = 0;
    // The command routing of the menus.
    virtual bool IsCommandEnabled(unsigned id) = 0;
    virtual void OnCommand(unsigned id) = 0;
};

// One item of a menu; a null text makes a separator.
struct MenuItem {
    const char* text;
    unsigned id;
};

class CServerDoc {
public:
    const std::string& GetTitle() const { return m_strTitle; }
    void SetTitle(const std::string& title) { m_strTitle = title; }

private:
    std::string m_strTitle;
};

class CServerFrame : public QMainWindow {
public:
    explicit CServerFrame(CFrameHost* host, QWidget* parent = nullptr);
    ~CServerFrame() override;

    // NIM_ADD / NIM_DELETE of the tray icon.
    void NotifyTray(bool add);
    void SetTrayTip(const std::string& text);
    void OnTrayNotify(unsigned mouseMessage);
    // The four questions, then the shut-down; false when one was answered No.
    bool OnShutDown();
    // The Administration pop-up with its items enabled as the application
    // says; the caller owns it.
    QMenu* MakeAdministrationMenu(QWidget* parent);

    void SetDocumentTitle(const std::string& title);
    CServerDoc& GetDocument() { return m_doc; }
    CServerView* GetView() const { return m_pView; }
    bool IsTrayIconAdded() const { return m_bTrayIconAdded; }
    bool IsShuttingDown() const { return m_bShuttingDown; }
    const std::string& GetTrayTip() const { return m_strTip; }
    QSystemTrayIcon* TrayIcon() const { return m_pTray; }

    // Tests stand in for the tray host (nullptr: the system's).
    static bool (*s_pfnTrayAvailable)();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ApplySavedPosition();
    void SaveWindowPosition();
    void UpdateTitle();
    void BuildMenuBar();
    void AddMenuItems(QMenu* menu, const MenuItem* items, size_t count);
    void ShowTrayMenu();
    void BringToFront(bool activate);

    CFrameHost* m_pHost;
    CServerDoc m_doc;
    CServerView* m_pView = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    std::string m_strTip;
    bool m_bShuttingDown = false;
    bool m_bTrayIconAdded = false;
    bool m_bClosing = false;
};
