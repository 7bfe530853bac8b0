// Saves pictures of KORVOAdmin's wizard pages, its TCP/IP warning, the
// store's settings dialogs and the setup library's illustrations, as a
// window manager shows them (with their frames), for scripts/screenshots.
//   twshots_admin FOLDER      (needs DISPLAY; works in a private home)
#include "admin/AdminApp.h"
#include "admin/CplPages.h"
#include "admin/CplWizard.h"
#include "install/TwInstall.h"
#include "platform/MessageBox.h"
#include "postoffice/config/POConfigDlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

std::string g_folder;
// Counts only pictures that reached the disk. The exit status rests on it: one saved picture is
// enough for 0, so a run with some failures still succeeds and names them on stderr.
int g_saved = 0;

// Keeps handling events until the time is up, where a plain sleep would leave repaints and window
// manager replies unprocessed. Timers fire in here too, which matters to callers that are
// themselves timer handlers.
void Settle(int ms = 400)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The window with the frame the window manager gave it.
void Save(QWidget* widget, const std::string& name)
{
    QWidget* window = widget->window();
    window->raise();
    window->activateWindow();
    // The first window of the run may be pictured before the window manager
    // has put its frame around it: wait for the frame (a few seconds at most).
    QElapsedTimer framing;
    framing.start();
    // Without a frame the two rectangles are equal, so under no window manager at all each picture
    // waits the full 3 seconds and is then taken bare.
    while (window->frameGeometry() == window->geometry() && framing.elapsed() < 3000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    Settle();
    // Read only after settling, since the window may still move or grow while its frame is put on.
    const QRect frame = window->frameGeometry();
    // Window 0 means the screen itself, so the frame is included, but so is anything lying over
    // that rectangle; hence the raise and activation above.
    QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                                  frame.height());
    const std::string path = g_folder + "/" + name + ".png";
    if (picture.save(QString::fromStdString(path))) {
        g_saved++;
        std::printf("%s\n", path.c_str());
    } else {
        std::fprintf(stderr, "cannot save %s\n", path.c_str());
    }
}

// Pictures the next modal dialog (one run with exec()), then closes it.
void SaveNextModal(QWidget* before, const std::string& name, std::function<void(QWidget*)> fill = nullptr)
{
    // Call this before the action that opens the dialog: exec() blocks its caller, and only a
    // timer running in the dialog's own event loop can get at it. If no new modal window comes,
    // the timer goes on polling and takes the next one that does.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != before) {
            // Stopped before the picture is taken, because Save runs the event loop and a live
            // timer would fire again there for the same dialog.
            timer->stop();
            timer->deleteLater();
            if (fill)
                fill(modal);
            Save(modal, name);
            // Ends the dialog's exec(), so the blocked call that opened it can return.
            static_cast<QDialog*>(modal)->reject();
        }
    });
    timer->start(20);
}

void Type(QWidget* page, const char* id, const char* text)
{
    // An id the page lacks is passed over silently; the field then just looks empty in the
    // picture.
    if (auto* edit = page->findChild<QLineEdit*>(id))
        edit->setText(text);
}

void Wizard(const std::string& home)
{
    // The warning the welcome page shows on a computer without TCP/IP.
    CNoTcpWarningDlg warning(nullptr);
    warning.show();
    Save(&warning, "KORVOAdmin-no-tcp-warning");
    warning.hide();

    const std::string po = home + "/Postoffice.tpo";
    // The user name and password here must match those SettingsDialogs opens the same file with.
    // The command's output and status are dropped, so a failure first shows there as "cannot
    // open".
    std::system(("printf 'pw\\n' | korvopo create '" + po + "' --name 'Main Office' --admin admin >/dev/null 2>&1")
                    .c_str());
    CCplWizardData data;
    std::unique_ptr<CPropertySheet> sheet(admin::BuildAdminWizard(nullptr, &data));
    sheet->Start();
    sheet->show();
    Save(sheet.get(), "KORVOAdmin-welcome");
    // Asked anew each time, because Next and Back change the active page and ids are reused
    // between pages: "1004" is a radio button on the first page and a text field on a later one.
    auto page = [&] { return sheet->GetActivePage(); };
    auto choose = [&](const char* radio) {
        page()->findChild<QRadioButton*>(radio)->click();
        sheet->NextButton()->click();
    };

    choose("1003");
    Save(sheet.get(), "KORVOAdmin-create-location");
    Type(page(), "1004", po.c_str());
    sheet->NextButton()->click();
    Save(sheet.get(), "KORVOAdmin-create-confirm");
    sheet->NextButton()->click();
    Type(page(), "1003", "Main Office");
    Save(sheet.get(), "KORVOAdmin-create-administrator");
    // Three Backs undo the three Nexts since the welcome page (one in choose, two above), so the
    // next choose finds its radio button.
    for (int i = 0; i < 3; i++)
        sheet->BackButton()->click();

    choose("1004");
    Save(sheet.get(), "KORVOAdmin-this-computer");
    Type(page(), "1004", po.c_str());
    sheet->NextButton()->click();
    Type(page(), "1000", "admin");
    Save(sheet.get(), "KORVOAdmin-administrator");
    // Next is not pressed on the administrator's page, as it would lead on to the settings dialog.
    // Two Backs return to the welcome page.
    sheet->BackButton()->click();
    sheet->BackButton()->click();

    choose("1002");
    page()->findChild<QRadioButton*>("1001")->click();
    Type(page(), "1004", "mail.example.com");
    Save(sheet.get(), "KORVOAdmin-another-computer");
    sheet->hide();
}

void SettingsDialogs(const std::string& home)
{
    const std::string file = home + "/Postoffice.tpo";
    // The alias is added only if creating alice succeeded.
    std::system(("printf 'pw\\n' | korvopo --po '" + file + "' user add alice --display 'Alice Smith' >/dev/null 2>&1 && "
                 "korvopo --po '" + file + "' alias add alice al >/dev/null 2>&1")
                    .c_str());
    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    if (GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION) != PO_OK ||
        manager->Open(file.c_str(), "admin", "pw", po) != PO_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), GetLastPOError().c_str());
        return;
    }
    {
        // The inner block destroys the dialog before the post office it was given is released
        // below.
        po::config::CPOConfigDlg dialog(po, false, true, nullptr);
        if (dialog.Load()) {
            dialog.show();
            auto* tabs = dialog.findChild<QTabWidget*>("tabs");
            const char* names[] = {"users", "administrator", "routing", "local-domains", "log", "no-mailbox", "dial-up"};
            // Names go with tabs by position, so a reordered tab needs its name moved too. The
            // bound of 7 is the length of names; tabs beyond it get no picture.
            for (int i = 0; i < tabs->count() && i < 7; i++) {
                tabs->setCurrentIndex(i);
                Save(&dialog, std::string("KORVOPOSTOFFICE-settings-") + names[i]);
            }
            tabs->setCurrentIndex(0);
            auto* users = dialog.findChild<QTreeWidget*>("users");
            auto found = users->findItems("alice", Qt::MatchExactly, 0);
            if (!found.isEmpty())
                users->setCurrentItem(found.front());
            const std::pair<const char*, void (po::config::CPOConfigDlg::*)()> actions[] = {
                {"add-user", &po::config::CPOConfigDlg::OnAddUser},
                {"password", &po::config::CPOConfigDlg::OnPassword},
                {"aliases", &po::config::CPOConfigDlg::OnAliases},
                {"distinguished-name", &po::config::CPOConfigDlg::OnDistinguishedName},
                {"rename", &po::config::CPOConfigDlg::OnRename},
            };
            for (const auto& [name, action] : actions) {
                // Left empty for the other actions, which SaveNextModal takes as nothing to fill
                // in.
                std::function<void(QWidget*)> fill;
                if (action == &po::config::CPOConfigDlg::OnDistinguishedName)
                    fill = [](QWidget* form) {
                        Type(form, "distinguishedName", "C=GB,O=Example Corporation,OU=Sales,CN=Alice Smith");
                    };
                // Armed before the action runs, since the action returns only when its dialog has
                // been closed. For "add-user" the file is KORVOPOSTOFFICE-add-user.png.
                SaveNextModal(&dialog, std::string("KORVOPOSTOFFICE-") + name, fill);
                (dialog.*action)();
            }
        }
    }
    po->Release();
    manager->Release();
}

void Illustrations()
{
    QWidget setup;
    setup.setWindowTitle("Quorvane Tarnwick Setup");
    setup.resize(640, 480);
    auto* next = new QPushButton("&Next >", &setup);
    next->setGeometry(440, 20, 90, 28);
    auto* cancel = new QPushButton("Cancel", &setup);
    cancel->setGeometry(540, 20, 90, 28);
    setup.show();
    for (uint32_t index = 0; index < 5; index++) {
        ShowBitmap(&setup, &index, nullptr);
        Save(&setup, "TWINSTALL-illustration-" + std::to_string(index));
    }
    // Called while the setup window the bitmaps were shown on still exists.
    HideBitmap(nullptr, nullptr, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: twshots_admin FOLDER\n");
        return 2;
    }
    g_folder = argv[1];
    char pattern[] = "/tmp/tw-shots-XXXXXX";
    const std::string home = mkdtemp(pattern);
    // Set before the application objects are made, so they start with the temporary home; the
    // korvopo commands run later inherit it as well.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    CAdminApp app; // settings and the message boxes' title
    QApplication qapp(argc, argv);
    // Boxes get their default answer so the run need not wait for a person. They are logged but do
    // not affect the exit status.
    tw::SetMessageBoxResponder([](const std::string&, const std::string& text, unsigned type) {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        return tw::DefaultMessageBoxAnswer(type);
    });
    // Must come first: it creates the post office that SettingsDialogs opens.
    Wizard(home);
    SettingsDialogs(home);
    Illustrations();
    std::system(("rm -rf '" + home + "'").c_str());
    return g_saved > 0 ? 0 : 1;
}
