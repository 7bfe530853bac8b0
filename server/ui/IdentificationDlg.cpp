/*
 * Builds a small form and lets it be accepted only after the typed pair has been checked against
 * the post office. OK leads to accept(), which first copies the two edits into strings and then
 * has Check() ask for the administrator's name and open that mailbox. Cancel goes straight to
 * reject() without a check.
 */
#include "server/ui/IdentificationDlg.h"

#include "platform/MessageBox.h"
#include "postoffice/PostOffice.h"
#include "server/core/ServerStrings.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

CIdentificationDlg::CIdentificationDlg(CIPostOffice* postOffice, QWidget* parent)
    : QDialog(parent), m_pPostOffice(postOffice)
{
    setWindowTitle(QStringLiteral("Identification"));
    setObjectName(QStringLiteral("identificationDialog"));
    // Modal to its owner alone (without one, to nothing): the tray icon's
    // menu stays usable meanwhile, with the commands that must wait greyed.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(
        QStringLiteral("Please enter the mailbox name and password of the administrator of this postoffice."), this);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    auto* form = new QFormLayout;
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QStringLiteral("name"));
    m_pPassword = new QLineEdit(this);
    m_pPassword->setObjectName(QStringLiteral("password"));
    m_pPassword->setEchoMode(QLineEdit::Password);
    auto* nameLabel = new QLabel(QStringLiteral("&Name"), this);
    nameLabel->setBuddy(m_pName);
    auto* passwordLabel = new QLabel(QStringLiteral("&Password"), this);
    passwordLabel->setBuddy(m_pPassword);
    form->addRow(nameLabel, m_pName);
    form->addRow(passwordLabel, m_pPassword);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    // The lambda calls the overridden accept(), so the button cannot close the dialog without the
    // check.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { accept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });
    layout->addWidget(buttons);
    setMinimumWidth(380);
}

void CIdentificationDlg::UpdateData()
{
    m_strName = m_pName->text().toLocal8Bit().toStdString();
    m_strPassword = m_pPassword->text().toLocal8Bit().toStdString();
}

// Reads m_strName and m_strPassword, not the edits, so UpdateData() has to run first. Without a
// post office, or when a call on it fails, the answer is false.
bool CIdentificationDlg::Check()
{
    if (!m_pPostOffice)
        return false;
    char admin[32] = {};
    if (m_pPostOffice->GetAdminName(admin, sizeof admin) != PO_OK)
        return false;
    admin[sizeof admin - 1] = '\0';
    // The name must match byte for byte: "Admin" is refused when the post office says "admin".
    if (m_strName != admin)
        return false;
    CIMailBox* mailbox = nullptr;
    if (m_pPostOffice->OpenUser(admin, mailbox) != PO_OK || !mailbox)
        return false;
    // The store keeps only a hash: the typed password is checked by it and
    // never compared here. The check takes no lock on the mailbox.
    const bool ok = mailbox->CheckPassword(m_strPassword.c_str()) == PO_OK;
    // Released whatever the password check said, since the mailbox is needed for this one call
    // only.
    mailbox->Release();
    return ok;
}

void CIdentificationDlg::accept()
{
    UpdateData();
    if (Check()) {
        // The base version ends the dialog; an unqualified accept() would call this method again.
        QDialog::accept();
        return;
    }
    AfxMessageBox(IDS_CANNOT_ADMINISTER, MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND);
}
