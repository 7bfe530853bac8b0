#pragma once
// CIdentificationDlg: asks for the administrator's mailbox name and password
// and lets the dialog end with OK only when they are the post office's
// administrator and that mailbox's password. A refusal shows a message box
// and keeps the dialog open for another try.
#include <QDialog>

#include <string>

class CIPostOffice;
class QLineEdit;

constexpr int IDC_IDENT_NAME = 1016;
constexpr int IDC_IDENT_PASSWORD = 1017;

class CIdentificationDlg : public QDialog {
public:
    CIdentificationDlg(CIPostOffice* postOffice, QWidget* parent = nullptr);

    // The check: true when the typed pair is the administrator's.
    bool Check();
    // OK: the check, then the dialog ends with OK only when it passed.
    void accept() override;

    std::string m_strName;
    std::string m_strPassword;

    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }

private:
    void UpdateData();

    CIPostOffice* m_pPostOffice;
    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pPassword = nullptr;
};
