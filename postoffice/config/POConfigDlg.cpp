// The settings dialog: its users and administrator tabs, the small dialogs
// of the user actions, and ConfigurePO.
#include "postoffice/config/POConfigDlg.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "platform/MessageBox.h"
#include "postoffice/Database.h"
#include "postoffice/DistinguishedName.h"
#include "postoffice/Records.h"
#include "postoffice/config/ConfigChecks.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <strings.h>

namespace po::config {

namespace {

// The text is taken as UTF-8, as on the settings pages.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// For names and other texts where blanks at the ends mean nothing. Passwords are read from their
// edits directly, so their blanks count.
std::string S(const QLineEdit* edit)
{
    return edit->text().trimmed().toStdString();
}

// Room a window frame takes beside the title: its icon and three buttons.
constexpr int kTitleFrameAllowance = 160;
// What a distinguished name's edit shows at once, and the room the edit's
// frame and margins take beside its text.
const char kTypicalName[] = "C=GB,O=Example Corporation,OU=Sales Department,CN=Alice Smith-Jones";
constexpr int kEditMargins = 16;

// A small dialog of labelled edits with OK and Cancel; check runs on OK and
// keeps the dialog open (with its message) while it answers a reason.
class CFormDlg : public QDialog {
public:
    // The form is placed above the buttons while still empty; the rows that Add makes later appear
    // there.
    CFormDlg(QWidget* parent, const char* name, const QString& title) : QDialog(parent)
    {
        setObjectName(name);
        setWindowTitle(title);
        // Wide enough for its title beside the frame's icon and buttons,
        // which a window manager cuts otherwise (the form alone is narrow).
        setMinimumWidth(fontMetrics().horizontalAdvance(title) + kTitleFrameAllowance);
        m_form = new QFormLayout;
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(m_form);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        // accept is virtual, so this connection reaches the override below, and OK cannot get past
        // check.
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }
    // The dialog owns the edit, so the returned pointer is good as long as the dialog lives.
    // Callers read it in check and again after exec has returned.
    QLineEdit* Add(const char* name, const QString& label, int maxLength, bool secret = false)
    {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(name);
        edit->setMaxLength(maxLength);
        if (secret)
            edit->setEchoMode(QLineEdit::Password);
        m_form->addRow(label, edit);
        return edit;
    }
    // An empty answer lets OK through, as does leaving check unset. The callers' lambdas capture
    // their local variables by reference, which holds because they run only while exec does.
    std::function<std::string()> check;
    void accept() override
    {
        if (check) {
            if (std::string why = check(); !why.empty()) {
                ShowError(this, why);
                return;
            }
        }
        QDialog::accept();
    }

private:
    QFormLayout* m_form;
};

// Answers the first reason found, or an empty string. Both texts are compared untrimmed, so a
// blank typed at the end of only one of them counts as a difference.
std::string CheckNewPassword(const QLineEdit* password, const QLineEdit* confirm)
{
    const std::string text = password->text().toStdString();
    if (text.empty())
        return "The password must not be empty.";
    if (text != confirm->text().toStdString())
        return "The password and its confirmation differ.";
    return CheckPlain(text, 255, "The password");
}

// Stores the records in one step: the settings form loaded into the
// configuration is one transaction in a file, and one command that the
// server stores in one transaction over TCP and over the LAN. So a failure
// or a refusal half-way leaves every record as it was, where storing them
// one by one would keep the ones before it.
bool StoreRecords(CIServerConfig* config, const SettingsForm& records, std::string& why)
{
    // All records are validated before the first byte is written, so one bad record stops the
    // whole set.
    for (const auto& [id, record] : records)
        if (!ValidateRecord(id, record.data(), record.size(), why))
            return false;
    // The form goes through memory: WriteSettingsForm writes it here in the shape that
    // config->Serialize reads.
    CMemFile bytes;
    {
        // The storing archive is closed and gone before the Seek, so all it wrote is in the file
        // when reading starts.
        CArchive out(&bytes, CArchive::store);
        WriteSettingsForm(out, records);
        out.Close();
    }
    // Writing left the position at the end, where the loading archive would find nothing to read.
    bytes.Seek(0, CFile::begin);
    PORESULT rc = PO_E_FAILED;
    try {
        CArchive in(&bytes, CArchive::load);
        // The archive is a loading one, which makes this call take the settings in rather than
        // write them out.
        rc = config->Serialize(in);
    } catch (const CException&) {
        why = "the store refused the settings";
        return false;
    }
    if (rc != PO_OK)
        why = GetLastPOError();
    return rc == PO_OK;
}

} // namespace

// The parent is not used; the box comes from AfxMessageBox.
void ShowError(QWidget*, const std::string& text)
{
    AfxMessageBox(text, MB_ICONSTOP);
}

CPOConfigDlg::CPOConfigDlg(CIPostOffice* postOffice, bool isNew, bool isLocal, QWidget* parent)
    : QDialog(parent), m_po(postOffice), m_isLocal(isLocal)
{
    // The constructor builds the tabs but fills none of them. Load must follow and succeed before
    // the dialog is shown, since accept needs the configuration that Load fetches.
    setObjectName("CPOConfigDlg");
    // The dialog holds its own reference to the post office until the destructor gives it back.
    m_po->AddRef();
    char name[260] = "";
    m_po->GetName(name, sizeof name);
    // Both values are put in by one arg call, so a post office whose name contains "%1" is shown
    // as it is instead of having that part replaced.
    setWindowTitle(QString("%1Postoffice \"%2\"").arg(isNew ? "New " : "", Q(name)));
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("tabs");
    // These two tabs are not in m_pages: their buttons act on the post office at once, while the
    // record pages wait for OK.
    m_tabs->addTab(BuildUsersTab(), "&Users");
    m_tabs->addTab(BuildAdministratorTab(), "&Administrator");
    // The order must match titles below. It is also the order in which accept checks the pages, so
    // it decides whose message comes first.
    m_pages = {new CRoutingPage, new CLocalDomainsPage, new CLogPage(isLocal), new CNoMailboxPage(isLocal),
               new CDialUpPage};
    const char* titles[] = {"&Routing", "Local &domains", "&Log", "&No mailbox", "D&ial-up"};
    for (size_t i = 0; i < m_pages.size(); i++)
        m_tabs->addTab(m_pages[i], titles[i]);
    layout->addWidget(m_tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 460);
}

CPOConfigDlg::~CPOConfigDlg()
{
    // The configuration is still null if Load was not called or could not get it.
    if (m_config)
        m_config->Release();
    m_po->Release();
}

QWidget* CPOConfigDlg::BuildUsersTab()
{
    auto* tab = new QWidget;
    tab->setObjectName("usersPage");
    auto* layout = new QHBoxLayout(tab);
    m_users = new QTreeWidget(tab);
    m_users->setObjectName("users");
    m_users->setHeaderLabels({"Mailbox", "Display name", "Aliases"});
    m_users->setRootIsDecorated(false);
    layout->addWidget(m_users, 1);
    auto* buttons = new QVBoxLayout;
    // The two arrays run in parallel: handlers[i] is the action of actions[i]. A new button needs
    // an entry at the same place in both, as the loop counts only actions.
    const std::pair<const char*, const char*> actions[] = {
        {"addUser", "&Add..."},         {"removeUser", "Re&move"},
        {"password", "&Password..."},   {"aliases", "A&liases..."},
        {"distinguishedName", "Distinguished &name..."}, {"rename", "R&ename..."},
    };
    void (CPOConfigDlg::*handlers[])() = {&CPOConfigDlg::OnAddUser, &CPOConfigDlg::OnRemoveUser,
                                          &CPOConfigDlg::OnPassword, &CPOConfigDlg::OnAliases,
                                          &CPOConfigDlg::OnDistinguishedName, &CPOConfigDlg::OnRename};
    for (size_t i = 0; i < std::size(actions); i++) {
        auto* button = new QPushButton(actions[i].second, tab);
        button->setObjectName(actions[i].first);
        // Copied so that the lambda can hold it by value; the handlers array is gone by the time a
        // button is clicked.
        auto handler = handlers[i];
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    return tab;
}

QWidget* CPOConfigDlg::BuildAdministratorTab()
{
    auto* tab = new QWidget;
    tab->setObjectName("administratorPage");
    auto* form = new QFormLayout(tab);
    // The label shows the administrator as stored, and OnAdministrator compares the choice in the
    // box with it.
    m_admin = new QLabel(tab);
    m_admin->setObjectName("currentAdmin");
    form->addRow("The administrator's mailbox:", m_admin);
    m_newAdmin = new QComboBox(tab);
    m_newAdmin->setObjectName("newAdmin");
    form->addRow("&Make administrator:", m_newAdmin);
    auto* button = new QPushButton("&Change", tab);
    button->setObjectName("changeAdmin");
    connect(button, &QPushButton::clicked, this, [this] { OnAdministrator(); });
    form->addRow(button);
    return tab;
}

// Fetches the configuration, which is kept for accept, and lets each page read its record from it.
// The first failure is shown here and ends the loading, so the caller need not report it again.
bool CPOConfigDlg::Load()
{
    std::string why;
    if (m_po->GetServerConfig(m_config) != PO_OK) {
        ShowError(this, "The settings cannot be read: " + GetLastPOError());
        return false;
    }
    for (CRecordPage* page : m_pages) {
        if (!page->Load(m_config, why)) {
            ShowError(this, "The settings cannot be read: " + why);
            return false;
        }
    }
    LoadUsers();
    return true;
}

// Fills the users tab and the administrator tab from the post office. It runs at the start and
// again after each user action, by way of Done.
void CPOConfigDlg::LoadUsers()
{
    // The selection is remembered by name because clear() destroys the items. After a user is
    // renamed or removed no row matches, and nothing is selected again.
    const std::string selected = SelectedUser();
    m_users->clear();
    m_newAdmin->clear();
    std::vector<UserRow> rows;
    if (ListUsers(m_po, rows) != PO_OK)
        ShowError(this, "The users cannot be listed: " + GetLastPOError());
    for (const UserRow& row : rows) {
        auto* item = new QTreeWidgetItem(m_users, {Q(row.name), Q(row.display), Q(row.aliases)});
        if (row.name == selected)
            m_users->setCurrentItem(item);
        m_newAdmin->addItem(Q(row.name));
    }
    char admin[64] = "";
    m_po->GetAdminName(admin, sizeof admin);
    m_admin->setText(Q(admin));
    // The box cannot be edited, so this selects the row with that name and changes nothing if
    // there is none.
    m_newAdmin->setCurrentText(Q(admin));
}

// The mailbox name stands in column 0. An empty string means that no user is selected.
std::string CPOConfigDlg::SelectedUser() const
{
    QTreeWidgetItem* item = m_users->currentItem();
    return item ? item->text(0).toStdString() : std::string();
}

// The caller must Release the mailbox it gets. A null answer means that the user has already been
// told why, so callers just return.
CIMailBox* CPOConfigDlg::OpenSelected()
{
    const std::string name = SelectedUser();
    if (name.empty()) {
        ShowError(this, "Choose a user first.");
        return nullptr;
    }
    CIMailBox* box = nullptr;
    if (m_po->OpenUser(name.c_str(), box) != PO_OK) {
        ShowError(this, "The user '" + name + "' cannot be opened: " + GetLastPOError());
        return nullptr;
    }
    return box;
}

// The common end of the user actions. rc is the result of the action, and the post office is saved
// only if that was PO_OK; a failed save is reported as a failure of the action.
bool CPOConfigDlg::Done(PORESULT rc, const std::string& what)
{
    if (rc == PO_OK)
        rc = m_po->Save();
    // The lists are read again after a failure too, so they show what is really there before the
    // message comes up.
    LoadUsers();
    if (rc != PO_OK) {
        ShowError(this, what + " failed: " + GetLastPOError());
        return false;
    }
    return true;
}

void CPOConfigDlg::OnAddUser()
{
    CFormDlg dialog(this, "addUserDlg", "Add a user");
    QLineEdit* name = dialog.Add("userName", "&Mailbox name:", 63);
    QLineEdit* display = dialog.Add("displayName", "&Display name:", 255);
    QLineEdit* password = dialog.Add("password", "&Password:", 255, true);
    QLineEdit* confirm = dialog.Add("confirm", "&Confirm password:", 255, true);
    // Runs at each OK and gives one reason at a time: first the mailbox name, then the display
    // name, then the password.
    dialog.check = [&] {
        const std::string user = S(name);
        if (user.empty())
            return std::string("The mailbox name must not be empty.");
        // Opening a mailbox of that name is the test for a taken name. If it opens, the reference
        // must be given back before the refusal.
        CIMailBox* existing = nullptr;
        if (m_po->OpenMailBox(user.c_str(), existing) == PO_OK) {
            existing->Release();
            return "The name '" + user + "' is taken.";
        }
        std::string why = CheckPlain(S(display), 255, "The display name");
        return why.empty() ? CheckNewPassword(password, confirm) : why;
    };
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Read from the edit again, since the copy inside check is gone once check returns.
    const std::string user = S(name);
    // The temporary strings behind the c_str() pointers live until the whole statement ends, so
    // they are still there during CreateUser.
    Done(m_po->CreateUser(user.c_str(), password->text().toStdString().c_str(), S(display).c_str(), "", 0),
         "Adding '" + user + "'");
}

void CPOConfigDlg::OnRemoveUser()
{
    const std::string name = SelectedUser();
    if (name.empty()) {
        ShowError(this, "Choose a user first.");
        return;
    }
    char admin[64] = "";
    m_po->GetAdminName(admin, sizeof admin);
    // Case is ignored, so with "Admin" as the administrator a row named "admin" is refused as
    // well.
    if (strcasecmp(admin, name.c_str()) == 0) {
        ShowError(this, "The administrator's mailbox cannot be removed; make another user the administrator first.");
        return;
    }
    // Any answer but Yes leaves the user alone.
    if (AfxMessageBox("Remove the user '" + name + "' with its mailbox and aliases?", MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
        return;
    Done(m_po->RemoveUser(name.c_str()), "Removing '" + name + "'");
}

void CPOConfigDlg::OnPassword()
{
    // Opened before the dialog is shown, so a missing selection is reported before anything is
    // typed.
    CIMailBox* box = OpenSelected();
    if (!box)
        return;
    CFormDlg dialog(this, "passwordDlg", QString("Password of %1").arg(Q(SelectedUser())));
    QLineEdit* password = dialog.Add("password", "&New password:", 255, true);
    QLineEdit* confirm = dialog.Add("confirm", "&Confirm password:", 255, true);
    dialog.check = [&] { return CheckNewPassword(password, confirm); };
    // Changed only when the dialog was accepted. A cancelled one releases the mailbox but neither
    // saves nor reloads the lists.
    PORESULT rc = PO_OK;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (accepted)
        rc = box->SetPassword(password->text().toStdString().c_str());
    // Released on both paths, and before Done lists the users again.
    box->Release();
    if (accepted)
        Done(rc, "Setting the password");
}

// Unlike the other user dialogs this one has no OK: each click on Add or Remove is carried out and
// saved at once by Done, so Close has nothing to undo.
void CPOConfigDlg::OnAliases()
{
    CIMailBox* box = OpenSelected();
    if (!box)
        return;
    QDialog dialog(this);
    dialog.setObjectName("aliasesDlg");
    dialog.setWindowTitle(QString("Aliases of %1").arg(Q(SelectedUser())));
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName("aliasList");
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName("newAlias");
    edit->setMaxLength(63);
    auto* add = new QPushButton("&Add", &dialog);
    add->setObjectName("addAlias");
    auto* remove = new QPushButton("&Remove", &dialog);
    remove->setObjectName("removeAlias");
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    auto* row = new QHBoxLayout;
    row->addWidget(edit, 1);
    row->addWidget(add);
    row->addWidget(remove);
    layout->addWidget(list);
    layout->addLayout(row);
    layout->addWidget(close);
    // The aliases come as one text with a line for each; empty parts are skipped, so a newline at
    // the end adds no blank row. The references held by this and the other lambdas stay good
    // because exec returns before these variables go.
    auto reload = [&] {
        std::string lines;
        box->GetAliases(lines);
        list->clear();
        for (const QString& alias : Q(lines).split('\n', Qt::SkipEmptyParts))
            list->addItem(alias);
    };
    reload();
    // A Close button has the reject role, so its click arrives as rejected.
    connect(close, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(add, &QPushButton::clicked, &dialog, [&] {
        const std::string alias = S(edit);
        if (alias.empty())
            return;
        // AddAlias reports failure by a negative number, which is turned into the PORESULT that
        // Done expects. The edit is cleared only on success, so a refused alias stays there to be
        // corrected.
        if (Done(box->AddAlias(alias.c_str()) < 0 ? PO_E_FAILED : PO_OK, "Adding the alias '" + alias + "'"))
            edit->clear();
        reload();
    });
    connect(remove, &QPushButton::clicked, &dialog, [&] {
        QListWidgetItem* item = list->currentItem();
        if (!item)
            return;
        // Copied out first, because reload clears the list and destroys the item.
        const std::string alias = item->text().toStdString();
        Done(box->RemoveAlias(alias.c_str()), "Removing the alias '" + alias + "'");
        reload();
    });
    dialog.exec();
    // Released only now, since the buttons use the mailbox for as long as the dialog runs.
    box->Release();
}

void CPOConfigDlg::OnDistinguishedName()
{
    CIMailBox* box = OpenSelected();
    if (!box)
        return;
    std::string current;
    box->GetDistinguishedName(current);
    CFormDlg dialog(this, "distinguishedNameDlg", QString("Distinguished name of %1").arg(Q(SelectedUser())));
    QLineEdit* edit = dialog.Add("distinguishedName", "&Distinguished name:", 4096);
    // A name of a few parts with their long values is read whole.
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(kTypicalName) + kEditMargins);
    edit->setText(Q(current));
    dialog.check = [&] {
        // Parsed into a throwaway object only to see whether the text is valid; what gets stored
        // is the text as typed.
        DistinguishedName name;
        return name.FromText(edit->text().toStdString()) ? std::string()
                                                         : std::string("This is not a distinguished name.");
    };
    PORESULT rc = PO_OK;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (accepted)
        rc = box->SetDistinguishedName(edit->text().toStdString());
    box->Release();
    if (accepted)
        Done(rc, "Setting the distinguished name");
}

void CPOConfigDlg::OnRename()
{
    CIMailBox* box = OpenSelected();
    if (!box)
        return;
    std::string display;
    box->GetDisplayName(display);
    CFormDlg dialog(this, "renameDlg", QString("Rename %1").arg(Q(SelectedUser())));
    QLineEdit* name = dialog.Add("newName", "&Mailbox name:", 63);
    // Both edits start with the present values, because ChangeName takes both: changing only the
    // display name passes the mailbox name on as it was.
    name->setText(Q(SelectedUser()));
    QLineEdit* text = dialog.Add("displayName", "&Display name:", 255);
    text->setText(Q(display));
    // Only the form of the texts is checked here. If ChangeName itself fails, Done reports it
    // after the dialog has closed.
    dialog.check = [&] {
        if (S(name).empty())
            return std::string("The mailbox name must not be empty.");
        return CheckPlain(S(text), 255, "The display name");
    };
    PORESULT rc = PO_OK;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (accepted)
        rc = box->ChangeName(S(name).c_str(), S(text).c_str());
    box->Release();
    if (accepted)
        Done(rc, "Renaming");
}

void CPOConfigDlg::OnAdministrator()
{
    const std::string name = m_newAdmin->currentText().toStdString();
    // With an empty list, or with the present administrator chosen, there is nothing to change, so
    // nothing is saved either.
    if (name.empty() || name == m_admin->text().toStdString())
        return;
    Done(m_po->SetAdminName(name.c_str()), "Making '" + name + "' the administrator");
}

// OK runs in four steps: check all pages, collect the changed records, store them together, save
// the post office. A failure in any step shows its reason and leaves the dialog open. Actions on
// the users and administrator tabs were saved when they were made and do not wait for this.
void CPOConfigDlg::accept()
{
    // Every record is checked before any is stored, so a refused one leaves
    // all of them as they were.
    for (CRecordPage* page : m_pages) {
        if (std::string why = page->Check(m_po); !why.empty()) {
            // The page is brought to the front before the message, so the user sees which settings
            // it is about.
            m_tabs->setCurrentWidget(page);
            ShowError(this, why);
            return;
        }
    }
    std::string why;
    // Filled by the pages through KeepIfChanged, so it holds only records that differ from the
    // stored ones.
    SettingsForm records;
    for (CRecordPage* page : m_pages) {
        // Collect only adds to records and stores nothing, so a page failing here leaves the
        // configuration untouched.
        if (!page->Collect(m_config, records, why)) {
            m_tabs->setCurrentWidget(page);
            ShowError(this, "The settings cannot be stored: " + why);
            return;
        }
    }
    // With no changed record the store step is skipped, but the post office is still saved below.
    if (!records.empty() && !StoreRecords(m_config, records, why)) {
        ShowError(this, "The settings cannot be stored: " + why);
        return;
    }
    if (m_po->Save() != PO_OK) {
        ShowError(this, "The post office cannot be saved: " + GetLastPOError());
        return;
    }
    QDialog::accept();
}

} // namespace po::config

// PO_OK means that the dialog was shown and closed, by OK or by Cancel alike. parent must be null
// or a pointer that was a QWidget* when it became void*, since it is cast back without a check.
PORESULT ConfigurePO(CIPostOffice* postOffice, int isNew, void* parent, int isLocal)
{
    if (!postOffice) {
        po::SetLastError("no post office to configure");
        return PO_E_FAILED;
    }
    // Widgets need a QApplication. The cast gives null both when there is no application object
    // and when it is a plain QCoreApplication, as in a console program.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        po::SetLastError("the settings dialogs need a window system; use korvopo");
        return PO_E_FAILED;
    }
    po::config::CPOConfigDlg dialog(postOffice, isNew != 0, isLocal != 0, static_cast<QWidget*>(parent));
    // Load has already shown the reason, so only the result is passed on.
    if (!dialog.Load())
        return PO_E_FAILED;
    dialog.exec();
    return PO_OK;
}
