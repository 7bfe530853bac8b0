#pragma once
// The wizard's seven pages. Controls carry their dialog ids as object names
// ("1004"), so tests and screenshots find them as the pages name them.
#include "admin/PropertySheet.h"

#include <QDialog>
#include <QIcon>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// The common base of the pages: every one shows the wizard's title.
class CCPLWizard : public CPropertyPage {
    Q_OBJECT
public:
    CCPLWizard();
};

class CCplPageCommon : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageCommon();
    bool OnSetActive() override;
    bool OnKillActive() override;
    int m_nChoice = 0;

protected:
    bool DoDataExchange(bool save) override;

private:
    QButtonGroup* m_group;
    bool m_initialised = false;
};

class CCplPageModify1 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageModify1();
    bool OnSetActive() override;
    long OnWizardNext() override;
    std::string m_strLocation;
    int m_nSource = 0;

protected:
    bool DoDataExchange(bool save) override;

private:
    void UpdateControls();
    void OnBrowse();
    QButtonGroup* m_group;
    QRadioButton* m_active;
    QLineEdit* m_edit;
    QPushButton* m_browse;
};

class CCplPageModify3 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageModify3();
    bool OnSetActive() override;
    long OnWizardNext() override;
    std::string m_strLanHost;
    std::string m_strTcpHost;
    int m_nConnection = 0;

protected:
    bool DoDataExchange(bool save) override;

private:
    void UpdateControls();
    void OnBrowse();
    QButtonGroup* m_group;
    QRadioButton* m_internet;
    QLineEdit* m_lanEdit;
    QLineEdit* m_tcpEdit;
    QPushButton* m_browse;
};

class CCplPageModify2 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageModify2();
    bool OnSetActive() override;
    long OnWizardNext() override;
    std::string m_strName;
    std::string m_strPassword;

protected:
    bool DoDataExchange(bool save) override;

private:
    QLineEdit* m_name;
    QLineEdit* m_password;
};

class CCplPageCreate1 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageCreate1();
    bool OnSetActive() override;
    long OnWizardNext() override;
    std::string m_strLocation;

protected:
    bool DoDataExchange(bool save) override;

private:
    void OnBrowse();
    QLineEdit* m_edit;
};

class CCplPageCreate2 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageCreate2();
    bool OnSetActive() override;
    long OnWizardBack() override;

private:
    QIcon m_hIconWarning;
    QIcon m_hIconStop;
    QLineEdit* m_location;
    QLabel* m_confirm; // 1000
    QLabel* m_warning; // 1001
    QLabel* m_icon;    // 1002
};

class CCplPageCreate3 : public CCPLWizard {
    Q_OBJECT
public:
    CCplPageCreate3();
    bool OnSetActive() override;
    long OnWizardNext() override;
    std::string m_strName;
    std::string m_strPassword;
    std::string m_strConfirm;
    std::string m_strDisplayName;

protected:
    bool DoDataExchange(bool save) override;

private:
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLineEdit* m_confirmEdit;
    QLineEdit* m_displayName;
};

class CNoTcpWarningDlg : public QDialog {
    Q_OBJECT
public:
    explicit CNoTcpWarningDlg(QWidget* parent);
    bool m_bDontShowAgain = false;
    void accept() override;

private:
    QCheckBox* m_check;
};

class QVBoxLayout;

namespace admin {
// A text of the page (wrapped), and a labelled edit below it, as the pages
// lay out their controls; ids go into the object names.
QLabel* AddText(QVBoxLayout* layout, QWidget* parent, const char* id, const QString& text);
QLineEdit* AddEdit(QVBoxLayout* layout, QWidget* parent, const char* id, const QString& label, int maxChars);
// An edit whose typing turns into lower case (mailbox names).
void MakeLowerCaseEdit(QLineEdit* edit);
// Trailing white space off, as the pages trim their texts.
std::string TrimRight(const std::string& text);
} // namespace admin
