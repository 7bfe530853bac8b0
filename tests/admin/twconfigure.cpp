// Runs the store's settings dialog on the post office of a running server
// reached over TCP, and adds one user and changes two settings records
// through it as an administrator would (the Add dialog, the tabs, then OK).
// For the end-to-end test; offscreen.
//   twconfigure [--wizard] HOST[:PORT] ADMIN USER DISPLAY
//   twconfigure --here ADMIN USER DISPLAY
// (standard input: the administrator's password, then the new user's, one a
// line). With --wizard the dialog is reached through KORVOAdmin's wizard
// ("another computer", "Server internet or IP address"); with --here through
// its "this computer", "Active postoffice is working with the server" (the
// server's administrator LAN session). The wizard must close afterwards.
#include "admin/AdminApp.h"
#include "admin/CplWizard.h"
#include "admin/PropertySheet.h"
#include "platform/MessageBox.h"
#include "postoffice/PostOffice.h"

#include <QRadioButton>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace {

void OnNextModal(QWidget* before, std::function<void(QWidget*)> action)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, before, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != before) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        }
    });
    timer->start(10);
}

} // namespace

// Adds the user in the settings dialog that opens next, changes two records
// (the retry period to 7 minutes, the local domains to USER.example), and
// presses OK.
void AddUserInNextDialog(const QString& user, const QString& display, const QString& password)
{
    OnNextModal(nullptr, [=](QWidget* dialog) {
        OnNextModal(dialog, [=](QWidget* add) {
            add->findChild<QLineEdit*>("userName")->setText(user);
            add->findChild<QLineEdit*>("displayName")->setText(display);
            add->findChild<QLineEdit*>("password")->setText(password);
            add->findChild<QLineEdit*>("confirm")->setText(password);
            static_cast<QDialog*>(add)->accept();
        });
        dialog->findChild<QPushButton*>("addUser")->click();
        dialog->findChild<QSpinBox*>("retryMinutes")->setValue(7);
        dialog->findChild<QPlainTextEdit*>("domains")->setPlainText(user + ".example");
        dialog->findChild<QPushButton*>("ok")->click();
        if (dialog->isVisible())
            static_cast<QDialog*>(dialog)->reject();
    });
}

int RunDialog(const char* host, const char* admin, const std::string& adminPassword)
{
    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    if (GetPOManager(manager, PO_LOCATION_TCP, PO_INTERFACE_VERSION) != PO_OK ||
        manager->Open(host, admin, adminPassword.c_str(), po) != PO_OK) {
        std::fprintf(stderr, "cannot open: %s\n", GetLastPOError().c_str());
        return 1;
    }
    PORESULT rc = ConfigurePO(po, 0, nullptr, 0);
    po->Release();
    manager->Release();
    if (rc != PO_OK)
        std::fprintf(stderr, "ConfigurePO: %s\n", GetLastPOError().c_str());
    return rc == PO_OK ? 0 : 1;
}

// host: the server over TCP; none: the active post office here.
int RunWizard(const char* host, const char* admin, const std::string& adminPassword)
{
    CCplWizardData data;
    std::unique_ptr<CPropertySheet> sheet(admin::BuildAdminWizard(nullptr, &data));
    sheet->Start();
    sheet->show();
    auto page = [&] { return sheet->GetActivePage(); };
    if (host) {
        page()->findChild<QRadioButton*>("1002")->click();
        sheet->NextButton()->click();
        page()->findChild<QRadioButton*>("1001")->click();
        page()->findChild<QLineEdit*>("1004")->setText(host);
    } else {
        page()->findChild<QRadioButton*>("1004")->click();
        sheet->NextButton()->click();
        auto* active = page()->findChild<QRadioButton*>("1000");
        if (!active->isEnabled()) {
            std::fprintf(stderr, "the wizard sees no server working with the active post office here\n");
            return 1;
        }
        active->click();
    }
    sheet->NextButton()->click();
    if (page()->objectName() != "CCplPageModify2") {
        std::fprintf(stderr, "the wizard did not go on to the administrator's page\n");
        return 1;
    }
    page()->findChild<QLineEdit*>("1000")->setText(admin);
    page()->findChild<QLineEdit*>("1001")->setText(QString::fromStdString(adminPassword));
    sheet->NextButton()->click();
    if (sheet->isVisible()) {
        std::fprintf(stderr, "the wizard did not close after the settings dialog\n");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool wizard = mode == "--wizard", here = mode == "--here";
    // HOST (none with --here), then ADMIN USER DISPLAY.
    const int hostAt = wizard || here ? 2 : 1;
    const int adminAt = here ? hostAt : hostAt + 1;
    if (argc != adminAt + 3) {
        std::fprintf(stderr, "usage: twconfigure [--wizard] HOST[:PORT] ADMIN USER DISPLAY\n"
                             "       twconfigure --here ADMIN USER DISPLAY\n");
        return 2;
    }
    const char* host = here ? nullptr : argv[hostAt];
    const char* admin = argv[adminAt];
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CAdminApp adminApp; // the wizard's settings and titles
    QApplication app(argc, argv);
    std::string adminPassword, userPassword;
    std::getline(std::cin, adminPassword);
    std::getline(std::cin, userPassword);
    int boxes = 0;
    tw::SetMessageBoxResponder([&](const std::string&, const std::string& text, unsigned type) {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        boxes++;
        return tw::DefaultMessageBoxAnswer(type);
    });
    AddUserInNextDialog(argv[adminAt + 1], argv[adminAt + 2], QString::fromStdString(userPassword));
    const int rc = wizard || here ? RunWizard(host, admin, adminPassword) : RunDialog(host, admin, adminPassword);
    return rc == 0 && boxes == 0 ? 0 : 1;
}
