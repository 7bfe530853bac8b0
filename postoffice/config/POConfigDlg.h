#pragma once
// The post office's own settings dialog (what ConfigurePO shows): its users
// and the administrator, and the settings records (routing, local domains,
// log, mail for missing mailboxes, dial-up). User changes take effect and
// are saved as each user dialog is confirmed; the records are checked
// together and stored all at once (or none of them), then saved, by OK.
// Controls carry object names for tests and screenshots.
#include "postoffice/Forms.h"
#include "postoffice/PostOffice.h"

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace po::config {

// A tab holding one settings record.
class CRecordPage : public QWidget {
public:
    // False (with why) when the stored record cannot be read.
    virtual bool Load(CIServerConfig* config, std::string& why) = 0;
    // The record as the controls say, or why it cannot be stored.
    virtual std::string Check(CIPostOffice* postOffice) = 0;
    // Adds the record as the controls make it to records, on top of the
    // stored one (whatever the page does not show is kept), unless it is
    // what is stored already; false (with why) when that cannot be read.
    virtual bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) = 0;
};

class CLogPage : public CRecordPage {
public:
    explicit CLogPage(bool isLocal);
    bool Load(CIServerConfig* config, std::string& why) override;
    std::string Check(CIPostOffice* postOffice) override;
    bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) override;

private:
    QLineEdit* m_path;
    QCheckBox* m_enabled;
    std::vector<QCheckBox*> m_categories;
    uint32_t m_otherBits = 0; // categories this dialog does not name are kept
};

class CRoutingPage : public CRecordPage {
public:
    CRoutingPage();
    bool Load(CIServerConfig* config, std::string& why) override;
    std::string Check(CIPostOffice* postOffice) override;
    bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) override;

private:
    std::vector<std::pair<std::string, std::string>> Exceptions() const;
    QCheckBox* m_useDns;
    QLineEdit* m_dns;
    QCheckBox* m_useRelay;
    QLineEdit* m_relay;
    QSpinBox* m_retry;
    QPlainTextEdit* m_exceptions; // one "domain=host" a line
    uint8_t m_otherFlags = 0;
    uint16_t m_loadedRetry = 0;
};

class CLocalDomainsPage : public CRecordPage {
public:
    CLocalDomainsPage();
    bool Load(CIServerConfig* config, std::string& why) override;
    std::string Check(CIPostOffice* postOffice) override;
    bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) override;

private:
    std::vector<std::string> Domains() const;
    QPlainTextEdit* m_domains; // one a line
};

class CNoMailboxPage : public CRecordPage {
public:
    explicit CNoMailboxPage(bool isLocal);
    bool Load(CIServerConfig* config, std::string& why) override;
    std::string Check(CIPostOffice* postOffice) override;
    bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) override;

private:
    int Mode() const;
    bool m_isLocal;
    QRadioButton* m_modes[3];
    QLineEdit* m_mailbox;
    QLineEdit* m_folder;
};

class CDialUpPage : public CRecordPage {
public:
    CDialUpPage();
    bool Load(CIServerConfig* config, std::string& why) override;
    std::string Check(CIPostOffice* postOffice) override;
    bool Collect(CIServerConfig* config, SettingsForm& records, std::string& why) override;

private:
    QCheckBox* m_enabled;
    QLineEdit* m_entry;
};

class CPOConfigDlg : public QDialog {
public:
    // isLocal: the post office's files are on this computer (folders can be
    // browsed and checked from here).
    CPOConfigDlg(CIPostOffice* postOffice, bool isNew, bool isLocal, QWidget* parent);
    ~CPOConfigDlg() override;
    // False (with the reason shown) when the post office cannot be read.
    bool Load();
    void accept() override;

    // The users tab's actions (buttons), each with its own dialog.
    void OnAddUser();
    void OnRemoveUser();
    void OnPassword();
    void OnAliases();
    void OnDistinguishedName();
    void OnRename();
    void OnAdministrator();

private:
    QWidget* BuildUsersTab();
    QWidget* BuildAdministratorTab();
    void LoadUsers();
    std::string SelectedUser() const;
    CIMailBox* OpenSelected();
    // Saves after a user change; shows why when a step failed.
    bool Done(PORESULT rc, const std::string& what);

    CIPostOffice* m_po;
    CIServerConfig* m_config = nullptr;
    bool m_isLocal;
    QTabWidget* m_tabs;
    QTreeWidget* m_users;
    QLabel* m_admin;
    QComboBox* m_newAdmin;
    std::vector<CRecordPage*> m_pages;
};

// A box with the post office library's title; the texts are the store's.
void ShowError(QWidget* owner, const std::string& text);

} // namespace po::config
