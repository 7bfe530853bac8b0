// Runs the store's settings dialog on the post office of a running server
// reached over TCP, and adds one user through it as an administrator would
// (the Add dialog, then OK). For the end-to-end test; offscreen.
//   twconfigure HOST[:PORT] ADMIN USER DISPLAY   (standard input: the
//   administrator's password, then the new user's, one a line)
#include "platform/MessageBox.h"
#include "postoffice/PostOffice.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iostream>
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

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: twconfigure HOST[:PORT] ADMIN USER DISPLAY\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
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

    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    if (GetPOManager(manager, PO_LOCATION_TCP, PO_INTERFACE_VERSION) != PO_OK ||
        manager->Open(argv[1], argv[2], adminPassword.c_str(), po) != PO_OK) {
        std::fprintf(stderr, "cannot open: %s\n", GetLastPOError().c_str());
        return 1;
    }
    const QString user = argv[3], display = argv[4], password = QString::fromStdString(userPassword);
    OnNextModal(nullptr, [&](QWidget* dialog) {
        OnNextModal(dialog, [&](QWidget* add) {
            add->findChild<QLineEdit*>("userName")->setText(user);
            add->findChild<QLineEdit*>("displayName")->setText(display);
            add->findChild<QLineEdit*>("password")->setText(password);
            add->findChild<QLineEdit*>("confirm")->setText(password);
            static_cast<QDialog*>(add)->accept();
        });
        dialog->findChild<QPushButton*>("addUser")->click();
        dialog->findChild<QPushButton*>("ok")->click();
        if (dialog->isVisible())
            static_cast<QDialog*>(dialog)->reject();
    });
    PORESULT rc = ConfigurePO(po, 0, nullptr, 0);
    po->Release();
    manager->Release();
    if (rc != PO_OK)
        std::fprintf(stderr, "ConfigurePO: %s\n", GetLastPOError().c_str());
    return rc == PO_OK && boxes == 0 ? 0 : 1;
}
