// The pages that create a new post office, and the TCP/IP warning.
#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"
#include "admin/CplPages.h"
#include "admin/CplWizard.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <sys/stat.h>

using admin::AddEdit;
using admin::AddText;

// ---- where the new post office goes -------------------------------------------------

CCplPageCreate1::CCplPageCreate1()
{
    setObjectName("CCplPageCreate1");
    // The stored setting wins; the default path only fills in when the setting is empty.
    m_strLocation = GetSettingString(SETTING_POSTOFFICE);
    if (m_strLocation.empty())
        m_strLocation = GetDefaultPOPath();
    auto* layout = new QVBoxLayout(Body());
    AddText(layout, Body(), "", "Please specify where the new Quorvane Tarnwick postoffice should be created.");
    m_edit = AddEdit(layout, Body(), "1004", "&Postoffice Location:", 0);
    auto* browse = new QPushButton("&Browse...", Body());
    browse->setObjectName("1005");
    layout->addWidget(browse, 0, Qt::AlignRight);
    layout->addStretch();
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    // Runs last because it writes m_strLocation into m_edit, which must exist by then. Called from
    // a constructor, the virtual DoDataExchange resolves to this class's own version.
    UpdateData(false);
}

// Nothing is checked here, so UpdateData(true) always succeeds on this page and OnWizardNext does
// the validation itself.
bool CCplPageCreate1::DoDataExchange(bool save)
{
    if (save)
        m_strLocation = m_edit->text().toStdString();
    else
        m_edit->setText(QString::fromStdString(m_strLocation));
    return true;
}

bool CCplPageCreate1::OnSetActive()
{
    // False makes the sheet pass over this page in the direction of travel, so the other modes
    // never stop here.
    if (g_pWizardData->mode != MODE_CREATE)
        return false;
    GetParentSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return true;
}

void CCplPageCreate1::OnBrowse()
{
    // The edit is rewritten only when BrowseForFile returns true; otherwise the text already typed
    // stays.
    if (BrowseForFile(this, m_strLocation, false, FILE_KIND_POSTOFFICE))
        UpdateData(false);
}

// Turns the typed text into a full file path and leaves it in g_pWizardData->location, which the
// next two pages work from. The sheet moves on only for 0; each -1 keeps the page open with the
// record unchanged.
long CCplPageCreate1::OnWizardNext()
{
    if (!UpdateData(true))
        return -1;
    m_strLocation = admin::TrimRight(m_strLocation);
    // A folder typed with its final '/' is where the post office goes, under
    // the default file name (never a file named only by the extension).
    std::string location = m_strLocation;
    // The empty test comes first because back() on an empty string is undefined. With a default
    // file called main.po, typing /srv/post/ gives /srv/post/main.po, so the directory looked at
    // below is the one typed.
    if (!location.empty() && location.back() == '/')
        location += GetFileNamePart(GetDefaultPOPath());
    const std::string directory = GetDirectoryPart(GetUncFullPath(location, true));
    bool usable = IsExistingDirectory(directory);
    // One missing level is made (its parent must exist); the folder is the
    // post office's alone, like the file.
    if (!usable)
        usable = ::mkdir(directory.c_str(), 0700) == 0;
    // An empty entry is tested on m_strLocation, the text as typed, and shares one message with a
    // folder that is neither there nor could be made. If /srv exists, /srv/a/main.po passes
    // because /srv/a is made; /srv/a/b/main.po fails when /srv/a is missing too, as mkdir makes a
    // single level.
    if (m_strLocation.empty() || !usable) {
        ShowMessageBox(tw::LoadString(IDS_CANNOT_CREATE_PO), MB_ICONSTOP, this);
        return -1;
    }
    const std::string withExtension = AddExtension(location, tw::LoadString(IDS_EXT_POSTOFFICE), false);
    g_pWizardData->location = GetUncFullPath(withExtension, true);
    // The final path is copied back into the edit, so a user who returns with Back sees the file
    // that was really chosen, and a second Next starts from it.
    m_strLocation = g_pWizardData->location;
    UpdateData(false);
    return 0;
}

// ---- confirmation -------------------------------------------------------------------

namespace {
// Used twice: as the label's first text and again in OnSetActive, which must put it back after the
// in-use text has replaced it.
const char kExistsText[] = "WARNING! Tarnwick Postoffice with this name already exists. Do you want to delete "
                           "it?\n\nClick Next to confirm, or click Back to change.";
}

CCplPageCreate2::CCplPageCreate2()
{
    setObjectName("CCplPageCreate2");
    m_hIconWarning = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    m_hIconStop = style()->standardIcon(QStyle::SP_MessageBoxCritical);
    auto* layout = new QVBoxLayout(Body());
    AddText(layout, Body(), "", "The new Quorvane Tarnwick postoffice will be created in the following file.");
    m_location = AddEdit(layout, Body(), "1011", "&Postoffice Location:", 0);
    // Read-only, since the path has been checked by the page before; changing it means going Back
    // so that those checks run again.
    m_location->setReadOnly(true);
    m_confirm = AddText(layout, Body(), "1000", "Click Next to confirm, or click Back to change.");
    auto* row = new QHBoxLayout;
    m_icon = new QLabel(Body());
    m_icon->setObjectName("1002");
    m_icon->setFixedSize(36, 36);
    m_warning = new QLabel(kExistsText, Body());
    m_warning->setObjectName("1001");
    m_warning->setWordWrap(true);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_warning, 1);
    layout->addLayout(row);
    layout->addStretch();
}

// Decides afresh on every entry between three states: no such file (plain confirmation), a file
// that may be replaced (warning, Next stays on), and a file in use (stop sign, Back only). It
// relies on CCplPageCreate1::OnWizardNext having filled in the location.
bool CCplPageCreate2::OnSetActive()
{
    if (g_pWizardData->mode != MODE_CREATE)
        return false;
    m_location->setText(QString::fromStdString(g_pWizardData->location));
    // CreateAndConfigurePO passes this type to GetPOManager, so it has to match the file path
    // whatever the record held before.
    g_pWizardData->locationType = PO_LOCATION_FILE;
    if (FileExists(g_pWizardData->location)) {
        // In use means a server holds the post office's lock; Create3 asks
        // again when it creates, and the store refuses then in any case.
        if (IsPOInUse(g_pWizardData->location.c_str())) {
            m_icon->setPixmap(m_hIconStop.pixmap(32, 32));
            // Disabling Next blocks more than the mouse: CPropertySheet::OnNext tests the button's
            // state, so PressButton cannot get past this page either.
            GetParentSheet()->SetWizardButtons(PSWIZB_BACK);
            m_warning->setText(QString::fromStdString(tw::LoadString(IDS_PO_IN_USE)));
        } else {
            m_icon->setPixmap(m_hIconWarning.pixmap(32, 32));
            // The label may still carry the in-use text from an earlier visit, so the question is
            // set again.
            m_warning->setText(kExistsText);
        }
        m_confirm->hide();
        m_warning->show();
        m_icon->show();
    } else {
        // The buttons need no change here: the page before enables both on entry, and this page
        // turns Next off only for a file in use.
        m_confirm->show();
        m_icon->hide();
        m_warning->hide();
    }
    return true;
}

// Undoes the Back-only state of a file in use before the sheet moves, so the disabled Next does
// not carry over to the page shown next.
long CCplPageCreate2::OnWizardBack()
{
    GetParentSheet()->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return 0;
}

// ---- the administrator of the new post office ---------------------------------------

CCplPageCreate3::CCplPageCreate3()
{
    setObjectName("CCplPageCreate3");
    m_strName = tw::LoadString(IDS_DEFAULT_ADMIN);
    auto* layout = new QVBoxLayout(Body());
    AddText(layout, Body(), "", "Please enter a mailbox name and password for the administrator of this new postoffice.");
    // The limits given to the four edits (32, 32, 32 and 128) are repeated in DoDataExchange;
    // change them in both places.
    m_name = AddEdit(layout, Body(), "1000", "&Mailbox name:", 32);
    admin::MakeLowerCaseEdit(m_name);
    m_password = AddEdit(layout, Body(), "1001", "&Password:", 32);
    m_password->setEchoMode(QLineEdit::Password);
    m_confirmEdit = AddEdit(layout, Body(), "1002", "&Confirm Password:", 32);
    m_confirmEdit->setEchoMode(QLineEdit::Password);
    m_displayName = AddEdit(layout, Body(), "1003", "&Display name:", 128);
    layout->addStretch();
    UpdateData(false);
}

bool CCplPageCreate3::DoDataExchange(bool save)
{
    if (save) {
        // All four lengths are checked before any member is assigned, so a failure leaves the
        // members as they were, and the || chain stops at the first, giving one message. The count
        // is in UTF-16 units while the strings stored are UTF-8: 32 letters é pass and become 64
        // bytes.
        if (!CheckMaxChars(m_name->text(), 32) || !CheckMaxChars(m_password->text(), 32) ||
            !CheckMaxChars(m_confirmEdit->text(), 32) || !CheckMaxChars(m_displayName->text(), 128))
            return false;
        m_strName = m_name->text().toStdString();
        m_strPassword = m_password->text().toStdString();
        m_strConfirm = m_confirmEdit->text().toStdString();
        m_strDisplayName = m_displayName->text().toStdString();
    } else {
        m_name->setText(QString::fromStdString(m_strName));
        m_password->setText(QString::fromStdString(m_strPassword));
        m_confirmEdit->setText(QString::fromStdString(m_strConfirm));
        m_displayName->setText(QString::fromStdString(m_strDisplayName));
    }
    return true;
}

bool CCplPageCreate3::OnSetActive()
{
    return g_pWizardData->mode == MODE_CREATE;
}

// Checks the entries, fills the record, then creates the post office and opens its settings. It
// returns -1 on every path: there is no page after this one, and success ends the wizard through
// Cancel.
long CCplPageCreate3::OnWizardNext()
{
    if (!UpdateData(true))
        return -1;
    // The first refusal found is the only one shown, and 0 means none. Two empty passwords are
    // equal and so pass the mismatch test, which is why emptiness has its own test after it.
    unsigned refusal = 0;
    if (m_strName.empty())
        refusal = IDS_NAME_EMPTY;
    else if (m_strDisplayName.empty())
        refusal = IDS_DISPLAY_NAME_EMPTY;
    else if (m_strPassword != m_strConfirm)
        refusal = IDS_PASSWORD_MISMATCH;
    else if (m_strPassword.empty())
        refusal = IDS_PASSWORD_EMPTY; // the store keeps no account without a password
    else if (FileExists(g_pWizardData->location) && IsPOInUse(g_pWizardData->location.c_str()))
        refusal = IDS_PO_IN_USE; // a server took it since the confirmation page
    if (refusal) {
        ShowMessageBox(tw::LoadString(refusal), MB_ICONSTOP, this);
        return -1;
    }
    // The record is written only after all checks pass, and CreateAndConfigurePO reads everything
    // from it.
    g_pWizardData->adminName = m_strName;
    g_pWizardData->displayName = m_strDisplayName;
    g_pWizardData->password = m_strPassword;
    long result = CreateAndConfigurePO(g_pWizardData, GetParentSheet());
    ReportPOError(GetParentSheet(), result);
    // A negative result keeps the page and its entries, so the user can change them and press Next
    // again. Otherwise the sheet is rejected, which ends its modal loop; the page itself lives on
    // until RunAdminWizard deletes the sheet, so returning from here is fine.
    if (result >= 0)
        GetParentSheet()->PressButton(PSBTN_CANCEL);
    return -1;
}

// ---- no TCP/IP ----------------------------------------------------------------------

CNoTcpWarningDlg::CNoTcpWarningDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("CNoTcpWarningDlg");
    setWindowTitle("Network ");
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName("icon143");
    QSvgRenderer renderer(QString(":/admin/network-warning.svg"));
    QPixmap pixmap(48, 48);
    // A new pixmap's contents are undefined until filled; if the picture cannot be loaded, the
    // label just shows an empty 48 x 48 space.
    pixmap.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    icon->setPixmap(pixmap);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(
        "Your computer does not have the installed TCP/IP protocol.\nYou cannot use the connection via Internet.", this);
    row->addWidget(text, 1);
    layout->addLayout(row);
    m_check = new QCheckBox("&Do not show me this message again", this);
    m_check->setObjectName("1006");
    layout->addWidget(m_check);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

// Only OK comes through here. Escape or closing the window goes to reject, which leaves
// m_bDontShowAgain untouched even if the box is ticked. ShowNoTcpWarning reads the member once
// exec has returned.
void CNoTcpWarningDlg::accept()
{
    m_bDontShowAgain = m_check->isChecked();
    QDialog::accept();
}
