// The welcome page and the pages that open an existing post office.
#include "admin/CplPages.h"

#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"
#include "admin/CplWizard.h"
#include "platform/Mailslot.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace admin {

// textEdited comes only from the user's edits, so the setText below does not call this again, and
// text set by the program keeps its case. setText moves the cursor to the end, hence the restore:
// B typed between a and c leaves abc with the cursor still after b.
void MakeLowerCaseEdit(QLineEdit* edit)
{
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        const QString lower = text.toLower();
        if (lower != text) {
            int cursor = edit->cursorPosition();
            edit->setText(lower);
            edit->setCursorPosition(cursor);
        }
    });
}

QLabel* AddText(QVBoxLayout* layout, QWidget* parent, const char* id, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(id);
    label->setWordWrap(true);
    layout->addWidget(label);
    return label;
}

QLineEdit* AddEdit(QVBoxLayout* layout, QWidget* parent, const char* id, const QString& label, int maxChars)
{
    auto* caption = new QLabel(label, parent);
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(id);
    // Zero leaves the field at Qt's own limit, as the post office location does.
    if (maxChars > 0)
        edit->setMaxLength(maxChars);
    caption->setBuddy(edit);
    layout->addWidget(caption);
    layout->addWidget(edit);
    return edit;
}

// Leading blanks stay and a text of blanks alone becomes empty, which lets the pages test for a
// missing entry with empty().
std::string TrimRight(const std::string& text)
{
    size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace admin

namespace {

QRadioButton* AddRadio(QVBoxLayout* layout, QWidget* parent, QButtonGroup* group, const char* id,
                       const QString& text, int value)
{
    auto* radio = new QRadioButton(text, parent);
    radio->setObjectName(id);
    // The value becomes the button's id in the group, which is what checkedId gives back and
    // DoDataExchange stores.
    group->addButton(radio, value);
    layout->addWidget(radio);
    return radio;
}

void SetChecked(QButtonGroup* group, int value)
{
    // A value that no button has leaves the present choice alone.
    if (QAbstractButton* button = group->button(value))
        button->setChecked(true);
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string S(const QString& text)
{
    return text.toStdString();
}

} // namespace

CCPLWizard::CCPLWizard() : CPropertyPage("Quorvane Tarnwick Postoffice Administration") {}

// ---- welcome -----------------------------------------------------------------------

CCplPageCommon::CCplPageCommon()
{
    setObjectName("CCplPageCommon");
    auto* layout = new QVBoxLayout(Body());
    admin::AddText(layout, Body(), "",
                   "Welcome to the Quorvane Tarnwick Administrator Utility.Would you like to administer an "
                   "existing postoffice, or create a new one?");
    // The three values are stored as the wizard's mode, so they must agree with the MODE_
    // constants that the later pages test.
    m_group = new QButtonGroup(this);
    AddRadio(layout, Body(), m_group, "1003", "&Create a new postoffice", 0);
    AddRadio(layout, Body(), m_group, "1004", "&Administer an existing postoffice on", 1);
    admin::AddText(layout, Body(), "", "        this computer");
    AddRadio(layout, Body(), m_group, "1002", "Administer an &existing postoffice on", 2);
    admin::AddText(layout, Body(), "", "        another computer");
    layout->addStretch();
}

// save moves the controls into the members, otherwise the members fill the controls. checkedId is
// -1 when no button is checked, and that is taken as choice 0.
bool CCplPageCommon::DoDataExchange(bool save)
{
    if (save)
        m_nChoice = m_group->checkedId() < 0 ? 0 : m_group->checkedId();
    else
        SetChecked(m_group, m_nChoice);
    // Set in both directions, so a type left from an earlier way through the wizard is reset;
    // CCplPageModify1 and CCplPageModify3 then set their own.
    g_pWizardData->locationType = PO_LOCATION_FILE;
    return true;
}

bool CCplPageCommon::OnSetActive()
{
    // Runs once, so coming back to this page keeps the user's choice and does not repeat the
    // warning.
    if (!m_initialised) {
        // What the page does when it is first made: its controls, and the
        // warning that the Internet connection cannot be offered.
        m_initialised = true;
        UpdateData(false);
        if (!admin::SocketLayerAvailable())
            ShowNoTcpWarning(this);
    }
    GetParentSheet()->SetWizardButtons(PSWIZB_NEXT);
    return true;
}

bool CCplPageCommon::OnKillActive()
{
    if (!UpdateData(true))
        return false;
    // The later pages read this in OnSetActive to decide whether they are shown, so it has to be
    // set before they become active.
    g_pWizardData->mode = m_nChoice;
    return true;
}

// ---- this computer ------------------------------------------------------------------

CCplPageModify1::CCplPageModify1()
{
    setObjectName("CCplPageModify1");
    m_strLocation = GetSettingString(SETTING_POSTOFFICE);
    auto* layout = new QVBoxLayout(Body());
    admin::AddText(layout, Body(), "", "Where is the Quorvane Tarnwick postoffice that you want to administer?");
    auto* frame = new QGroupBox(Body());
    auto* inner = new QVBoxLayout(frame);
    m_group = new QButtonGroup(this);
    m_active = AddRadio(inner, frame, m_group, "1000", "&Active postoffice is working with the server", 0);
    AddRadio(inner, frame, m_group, "1001", "Another &file", 1);
    m_edit = admin::AddEdit(inner, frame, "1004", "&Postoffice location", 0);
    m_browse = new QPushButton("&Browse...", frame);
    m_browse->setObjectName("1005");
    inner->addWidget(m_browse, 0, Qt::AlignRight);
    layout->addWidget(frame);
    layout->addStretch();
    // idClicked reports clicks only; a button checked by SetChecked does not reach this, so code
    // that changes the choice calls UpdateControls itself.
    connect(m_group, &QButtonGroup::idClicked, this, [this] { UpdateControls(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    UpdateData(false);
}

bool CCplPageModify1::DoDataExchange(bool save)
{
    if (save) {
        m_strLocation = S(m_edit->text());
        m_nSource = m_group->checkedId() < 0 ? 0 : m_group->checkedId();
    } else {
        m_edit->setText(Q(m_strLocation));
        SetChecked(m_group, m_nSource);
    }
    return true;
}

// Reads the controls first, so enabling follows the button now checked and not an older m_nSource,
// and a typed location is kept in m_strLocation.
void CCplPageModify1::UpdateControls()
{
    if (!UpdateData(true))
        return;
    m_edit->setEnabled(m_nSource == 1);
    m_browse->setEnabled(m_nSource == 1);
}

bool CCplPageModify1::OnSetActive()
{
    if (g_pWizardData->mode != MODE_ADMINISTER_HERE)
        return false;
    GetParentSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    UpdateControls();
    // A server may have started or stopped since the page was last shown.
    const bool serverWorks = IsActivePOWorks() != 0;
    m_active->setEnabled(serverWorks);
    if (!serverWorks) {
        // The order matters: the new choice must reach the buttons before UpdateControls reads
        // them back. Without UpdateData(false) it could read 0 from the disabled button and leave
        // the file edit disabled.
        m_nSource = 1;
        UpdateData(false);
        UpdateControls();
    }
    return true;
}

void CCplPageModify1::OnBrowse()
{
    if (BrowseForFile(this, m_strLocation, true, FILE_KIND_POSTOFFICE))
        UpdateData(false);
}

// -1 keeps the page open and 0 lets the wizard go on. The shared location text is written last,
// after the checks, so a refused entry leaves it as it was.
long CCplPageModify1::OnWizardNext()
{
    if (!UpdateData(true))
        return -1;
    std::string text;
    if (m_nSource == 1) {
        g_pWizardData->locationType = PO_LOCATION_FILE;
        m_strLocation = admin::TrimRight(m_strLocation);
        // The file that will be opened is the one checked: the name with
        // the extension a name without one gets.
        text = AddExtension(m_strLocation, tw::LoadString(IDS_EXT_POSTOFFICE), false);
        // m_strLocation is tested by itself because an empty name would have become .tpo in text,
        // and a file of that name could exist.
        if (m_strLocation.empty() || !FileExists(text)) {
            ShowMessageBox(tw::LoadString(IDS_NEED_FILE), MB_ICONSTOP, this);
            return -1;
        }
    } else {
        // The post office the server here works with, reached through the
        // server itself.
        g_pWizardData->locationType = PO_LOCATION_IPC;
        // For IPC the location is a computer name, not a path; here it is this computer's own.
        text = tw::MailslotComputerName();
        if (text.empty()) {
            ShowMessageBox(tw::LoadString(IDS_NEED_FILE), MB_ICONSTOP, this);
            return -1;
        }
    }
    g_pWizardData->location = text;
    return 0;
}

// ---- another computer ---------------------------------------------------------------

CCplPageModify3::CCplPageModify3()
{
    setObjectName("CCplPageModify3");
    m_strTcpHost = GetSettingString(SETTING_TCP_HOST);
    m_strLanHost = GetSettingString(SETTING_IPC_HOST);
    auto* layout = new QVBoxLayout(Body());
    admin::AddText(layout, Body(), "", "Which connection type to your Quorvane Tarnwick server would you like?\n\nConnection type:");
    m_group = new QButtonGroup(this);
    AddRadio(layout, Body(), m_group, "1000", "&Local Network", 0);
    m_lanEdit = new QLineEdit(Body());
    m_lanEdit->setObjectName("1002");
    m_browse = new QPushButton("&Browse...", Body());
    m_browse->setObjectName("1005");
    auto* row = new QHBoxLayout;
    row->addWidget(m_lanEdit);
    row->addWidget(m_browse);
    layout->addLayout(row);
    m_internet = AddRadio(layout, Body(), m_group, "1001", "&Server internet or IP address", 1);
    m_tcpEdit = new QLineEdit(Body());
    m_tcpEdit->setObjectName("1004");
    layout->addWidget(m_tcpEdit);
    layout->addStretch();
    connect(m_group, &QButtonGroup::idClicked, this, [this] { UpdateControls(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    UpdateData(false);
}

bool CCplPageModify3::DoDataExchange(bool save)
{
    if (save) {
        m_strLanHost = S(m_lanEdit->text());
        m_strTcpHost = S(m_tcpEdit->text());
        m_nConnection = m_group->checkedId() < 0 ? 0 : m_group->checkedId();
    } else {
        m_lanEdit->setText(Q(m_strLanHost));
        m_tcpEdit->setText(Q(m_strTcpHost));
        SetChecked(m_group, m_nConnection);
    }
    return true;
}

void CCplPageModify3::UpdateControls()
{
    if (!UpdateData(true))
        return;
    m_lanEdit->setEnabled(m_nConnection == 0);
    m_browse->setEnabled(m_nConnection == 0);
    m_tcpEdit->setEnabled(m_nConnection == 1);
}

bool CCplPageModify3::OnSetActive()
{
    if (g_pWizardData->mode != MODE_ADMINISTER_REMOTE)
        return false;
    // The first UpdateData saves what the edits hold, since the second writes the members back and
    // would otherwise overwrite typed hosts with older ones. Connection 0 then keeps the choice
    // off the disabled Internet button.
    if (!admin::SocketLayerAvailable()) {
        UpdateData(true);
        m_nConnection = 0;
        UpdateData(false);
        m_internet->setEnabled(false);
    }
    GetParentSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    UpdateControls();
    return true;
}

void CCplPageModify3::OnBrowse()
{
    // On OK the dialog has changed only the member, so the edit has to be filled from it.
    if (BrowseForComputer(this, m_strLanHost))
        UpdateData(false);
}

long CCplPageModify3::OnWizardNext()
{
    if (!UpdateData(true))
        return -1;
    std::string text;
    if (m_nConnection == 1) {
        text = m_strTcpHost = admin::TrimRight(m_strTcpHost);
        // A text that is not a numeric address may be a host name, so the message appears only for
        // an empty entry.
        if (!IsValidIPAddress(text) && !IsNonEmpty(text)) {
            ShowMessageBox(tw::LoadString(IDS_NEED_HOST), MB_ICONEXCLAMATION, this);
            return -1;
        }
        g_pWizardData->locationType = PO_LOCATION_TCP;
        // Remembered before a connection is tried, unlike a post office file, which
        // CCplPageModify2 stores only after it has opened.
        SetSettingString(SETTING_TCP_HOST, text);
    } else {
        text = m_strLanHost = admin::TrimRight(m_strLanHost);
        if (text.empty()) {
            ShowMessageBox(tw::LoadString(IDS_NEED_COMPUTER), MB_ICONEXCLAMATION, this);
            return -1;
        }
        g_pWizardData->locationType = PO_LOCATION_IPC;
        SetSettingString(SETTING_IPC_HOST, text);
    }
    g_pWizardData->location = text;
    return 0;
}

// ---- the administrator of an existing post office -----------------------------------

CCplPageModify2::CCplPageModify2()
{
    setObjectName("CCplPageModify2");
    auto* layout = new QVBoxLayout(Body());
    admin::AddText(layout, Body(), "", "Please enter the mailbox name and password of the administrator of this postoffice.");
    m_name = admin::AddEdit(layout, Body(), "1000", "&Name:", 32);
    admin::MakeLowerCaseEdit(m_name);
    m_password = admin::AddEdit(layout, Body(), "1001", "&Password:", 32);
    m_password->setEchoMode(QLineEdit::Password);
    layout->addStretch();
}

bool CCplPageModify2::DoDataExchange(bool save)
{
    if (save) {
        // Both lengths are checked before either member is written, so a refused save leaves the
        // old name and password together.
        if (!CheckMaxChars(m_name->text(), 32) || !CheckMaxChars(m_password->text(), 32))
            return false;
        m_strName = S(m_name->text());
        m_strPassword = S(m_password->text());
    } else {
        m_name->setText(Q(m_strName));
        m_password->setText(Q(m_strPassword));
    }
    return true;
}

bool CCplPageModify2::OnSetActive()
{
    // Shared by both ways of administering an existing post office.
    return g_pWizardData->mode != MODE_CREATE;
}

long CCplPageModify2::OnWizardNext()
{
    if (!UpdateData(true))
        return -1;
    // Only the name is trimmed; trailing blanks in a password count as typed.
    m_strName = admin::TrimRight(m_strName);
    if (m_strName.empty()) {
        ShowMessageBox(tw::LoadString(IDS_NEED_ADMIN_NAME), MB_ICONSTOP, this);
        return -1;
    }
    g_pWizardData->adminName = m_strName;
    g_pWizardData->password = m_strPassword;
    // OpenAndConfigurePO works from the shared wizard data, so location type, location, name and
    // password all have to be set by now.
    long result = OpenAndConfigurePO(g_pWizardData, GetParentSheet(), false);
    // A file is remembered once it really opened as a post office.
    if (result == 0 && g_pWizardData->locationType == PO_LOCATION_FILE)
        SetSettingString(SETTING_POSTOFFICE, g_pWizardData->location);
    ReportPOError(GetParentSheet(), result);
    // Next never leads on from here: zero or more closes the whole wizard through its Cancel
    // button, and a negative result keeps the page so that the user can correct the entries.
    if (result >= 0)
        GetParentSheet()->PressButton(PSBTN_CANCEL);
    return -1;
}
