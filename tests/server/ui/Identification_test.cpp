/*
 * Types names and passwords into the identification dialog and checks what accept does with them.
 * The right pair closes the dialog as accepted without a message; a wrong one leaves it open after
 * a refusal, which the fixture collects in boxes.
 */
#include "server/ui/IdentificationDlg.h"

#include "tests/server/ui/UiFixture.h"

#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class IdentificationTest : public UiStoreTest {};

TEST_F(IdentificationTest, OnlyTheAdministratorsExactNameAndPasswordPass)
{
    struct Case {
        const char* name;
        const char* password;
        bool accepted;
    } cases[] = {
        {"admin", "admin-pass", true},
        {"Admin", "admin-pass", false},  // the name's case counts
        {"admin", "Admin-pass", false},
        {"", "", false},
        {"user", "pw", false},           // a user who is not the administrator
    };
    // Without this the last case would only try an unknown name.
    AddUser("user");
    for (const Case& c : cases) {
        boxes.clear();
        CIdentificationDlg dlg(m_po);
        dlg.NameEdit()->setText(QString::fromLatin1(c.name));
        dlg.PasswordEdit()->setText(QString::fromLatin1(c.password));
        // Shown without exec, so accept can be called directly and isVisible then tells whether it
        // closed the dialog.
        dlg.show();
        dlg.accept();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted) << c.name << "/" << c.password;
        EXPECT_EQ(dlg.isVisible(), !c.accepted);
        if (c.accepted)
            EXPECT_TRUE(boxes.empty());
        else
            EXPECT_EQ(boxes, std::vector<std::string>{"You cannot administer this postoffice."});
        EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
    }
}

TEST_F(IdentificationTest, CancelAfterARefusalEndsWithoutEffect)
{
    CIdentificationDlg dlg(m_po);
    // exec does not return until the dialog ends, so these steps are queued to run inside its
    // event loop. The refused accept must leave that loop running; reject ends it.
    QTimer::singleShot(0, &dlg, [&] {
        dlg.NameEdit()->setText("admin");
        dlg.PasswordEdit()->setText("wrong");
        dlg.accept();
        EXPECT_TRUE(dlg.isVisible());
        dlg.reject();
    });
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    EXPECT_EQ(boxes.size(), 1u);
}

} // namespace
