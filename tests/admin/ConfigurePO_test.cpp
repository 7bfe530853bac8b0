// The store's settings dialog, driven as an administrator would, and read
// back with korvopo.
#include "AdminFixture.h"

#include "postoffice/FaultInjection.h"
#include "postoffice/Records.h"
#include "postoffice/RemotePostOffice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

namespace {

using admintest::AdminFixture;

// Each test gets a fresh store file under m_home, opened once through m_manager into m_po. The
// dialog changes m_po, while the checks read the file through Korvopo, so a change that stays in
// memory and never reaches the file fails the test.
class ConfigurePOTest : public AdminFixture {
protected:
    // The base class goes first because the path is built from m_home. The file is created and bob
    // is added before Open, so m_po starts with two users, admin and bob, on whom the tests rely.
    void SetUp() override
    {
        AdminFixture::SetUp();
        m_file = m_home + "/po.tpo";
        // Starts at -1 so that a run which sets no status cannot pass for a success.
        int status = -1;
        std::string out = Korvopo("create '" + m_file + "' --name Office --admin admin", "adminpw", &status);
        ASSERT_EQ(status, 0) << out;
        out = Korvopo("--po '" + m_file + "' user add bob --display Bob", "bobpw", &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(GetPOManager(m_manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
        ASSERT_EQ(m_manager->Open(m_file.c_str(), "admin", "adminpw", m_po), PO_OK) << GetLastPOError();
    }
    // GoogleTest runs this even after a failed assertion in SetUp, so either pointer may still be
    // null. The post office is released before the manager that opened it, and both before the
    // base class cleans up.
    void TearDown() override
    {
        if (m_po)
            m_po->Release();
        if (m_manager)
            m_manager->Release();
        AdminFixture::TearDown();
    }
    std::string Show() { return Korvopo("--po '" + m_file + "' config show"); }
    std::string Users() { return Korvopo("--po '" + m_file + "' user list"); }
    // Runs the dialog; action works on it and closes it.
    PORESULT Configure(std::function<void(QDialog*)> action, int isLocal = 1)
    {
        // The action must be queued before ConfigurePO is called, since that call returns only
        // after the dialog has been closed. An action that leaves the dialog open would hang the
        // test.
        OnNextModal([action](QWidget* modal) { action(static_cast<QDialog*>(modal)); });
        return ConfigurePO(m_po, 0, nullptr, isLocal);
    }
    // Looks a control up by its Qt object name, at any depth below the dialog. It uses EXPECT
    // because the ASSERT macros need a function that returns void; the name in the failure tells
    // which control was missing.
    template <class T>
    static T* Find(QWidget* dialog, const char* name)
    {
        T* control = dialog->findChild<T*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    static void Click(QWidget* dialog, const char* name) { Find<QPushButton>(dialog, name)->click(); }
    // Makes the user the current row, which the user buttons then act on. The name must match
    // column 0 exactly and once. A failed assertion leaves only this function, and the calling
    // test goes on.
    static void Select(QWidget* dialog, const char* user)
    {
        auto* users = Find<QTreeWidget>(dialog, "users");
        auto found = users->findItems(user, Qt::MatchExactly, 0);
        ASSERT_EQ(found.size(), 1) << user;
        users->setCurrentItem(found.front());
    }
    // Fills the next form dialog's edits by name and presses its OK.
    void FillNext(std::vector<std::pair<const char*, QString>> fields)
    {
        // The fields are captured by value because the form opens after FillNext has returned.
        // Call FillNext before the click that opens the form.
        OnNextModal([fields](QWidget* form) {
            for (const auto& [name, text] : fields)
                form->findChild<QLineEdit*>(name)->setText(text);
            static_cast<QDialog*>(form)->accept();
        });
    }
    // Returns the boxes recorded since the last call and empties the list, so each check sees just
    // the messages of its own step.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> texts;
        for (const auto& box : m_boxes)
            texts.push_back(box.text);
        m_boxes.clear();
        return texts;
    }

    std::string m_file;
    CIPOManager* m_manager = nullptr;
    CIPostOffice* m_po = nullptr;
};

// Fills the tabs in one pass and saves them with a single OK, then compares with what a separate
// reader finds in the file.
TEST_F(ConfigurePOTest, EveryRecordTabStoresWhatKorvopoReadsBack)
{
    ASSERT_EQ(Configure([](QDialog* d) {
                  Find<QCheckBox>(d, "useDns")->setChecked(true);
                  Find<QLineEdit>(d, "dns")->setText("192.0.2.53");
                  // The relay host is filled in while the use of a relay stays off. The host must
                  // be stored all the same, next to routing.use-relay: 0.
                  Find<QLineEdit>(d, "relay")->setText("relay.example.net");
                  Find<QSpinBox>(d, "retryMinutes")->setValue(15);
                  // Typed with blanks around the equals sign and an empty line at the end. The
                  // stored form is example.com=mx.example.net, so the blanks are dropped and the
                  // empty line makes no exception.
                  Find<QPlainTextEdit>(d, "exceptions")->setPlainText("example.com = mx.example.net\n\n");
                  Find<QPlainTextEdit>(d, "domains")->setPlainText("example.com\nexample.org");
                  Find<QCheckBox>(d, "logEnabled")->setChecked(true);
                  Find<QLineEdit>(d, "logPath")->setText("/var/log/tw.log");
                  // The digits in these control names are the category's bit in hexadecimal: 0x2
                  // is 2 and 0x200 is 512, which together give the 514 expected in log.mask.
                  Find<QCheckBox>(d, "logCategory2")->setChecked(true);
                  Find<QCheckBox>(d, "logCategory200")->setChecked(true);
                  Find<QRadioButton>(d, "noMailboxMode0")->setChecked(true);
                  // The forward target has to be an existing mailbox, which is why SetUp adds bob.
                  Find<QLineEdit>(d, "forwardMailbox")->setText("bob");
                  Find<QCheckBox>(d, "dialUpEnabled")->setChecked(true);
                  Find<QLineEdit>(d, "dialUpEntry")->setText("Provider");
                  Click(d, "ok");
              }),
              PO_OK);
    EXPECT_TRUE(Messages().empty());
    const std::string shown = Show();
    // Each expected text ends with its line break, so a longer value cannot match: log.mask: 5140
    // would not pass for log.mask: 514.
    for (const char* line : {"routing.use-dns: 1\n", "routing.use-relay: 0\n", "routing.dns: 192.0.2.53\n",
                             "routing.relay: relay.example.net\n", "routing.retry-minutes: 15\n",
                             "routing.exception: example.com=mx.example.net\n", "localdomain: example.com\n",
                             "localdomain: example.org\n", "log.path: /var/log/tw.log\n", "log.enabled: 1\n",
                             "log.mask: 514\n", "nomailbox.mode: 0\n", "nomailbox.forward: bob\n",
                             "dialup.enabled: 1\n", "dialup.entry: Provider\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;

    // Opened again, the tabs show what is stored; saving unchanged changes nothing.
    ASSERT_EQ(Configure([](QDialog* d) {
                  EXPECT_EQ(Find<QLineEdit>(d, "dns")->text(), "192.0.2.53");
                  EXPECT_EQ(Find<QPlainTextEdit>(d, "domains")->toPlainText(), "example.com\nexample.org");
                  EXPECT_TRUE(Find<QCheckBox>(d, "logCategory200")->isChecked());
                  Click(d, "ok");
              }),
              PO_OK);
    // The whole output is compared, so a record that is altered merely by being loaded into the
    // dialog and written again is caught too.
    EXPECT_EQ(Show(), shown);
}

// Each case breaks one rule in a newly opened dialog. OK must show that rule's message and leave
// the dialog open, and Cancel then drops the edits, so the next case starts from the same store.
TEST_F(ConfigurePOTest, ARefusedRecordKeepsTheDialogAndStoresNothing)
{
    const std::string before = Show();
    struct Case {
        std::function<void(QDialog*)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {[](QDialog* d) {
             // With the lookup switched on, the DNS field may not be empty. This clears the valid
             // address that the loop has just typed, which works because spoil runs after it.
             Find<QCheckBox>(d, "useDns")->setChecked(true);
             Find<QLineEdit>(d, "dns")->clear();
         },
         "Finding mail exchangers needs a DNS server."},
        {[](QDialog* d) { Find<QLineEdit>(d, "relay")->setText("bad host!"); },
         "The relay host 'bad host!' is not a host or domain name"},
        {[](QDialog* d) { Find<QPlainTextEdit>(d, "domains")->setPlainText("a.example\nA.EXAMPLE"); },
         "The domain 'A.EXAMPLE' is given twice."},
        {[](QDialog* d) { Find<QCheckBox>(d, "logEnabled")->setChecked(true); }, "An enabled log needs a file."},
        {[](QDialog* d) {
             // Mode 0 forwards the mail, so its target is looked up among the store's users. Here
             // those are admin and bob.
             Find<QRadioButton>(d, "noMailboxMode0")->setChecked(true);
             Find<QLineEdit>(d, "forwardMailbox")->setText("nobody");
         },
         "There is no mailbox named 'nobody' to forward to."},
        {[](QDialog* d) {
             // Mode 1 saves to a folder. Configure passes isLocal as 1 here, so the folder is
             // looked for on this computer; with 0 such a path is accepted, as the last test
             // shows.
             Find<QRadioButton>(d, "noMailboxMode1")->setChecked(true);
             Find<QLineEdit>(d, "saveFolder")->setText("/no/such/folder");
         },
         "'/no/such/folder' is not a folder."},
        {[](QDialog* d) { Find<QCheckBox>(d, "dialUpEnabled")->setChecked(true); },
         "Dialling needs the connection's name."},
    };
    for (const Case& c : cases) {
        bool stayed = false;
        Configure([&](QDialog* d) {
            Find<QLineEdit>(d, "dns")->setText("192.0.2.1"); // a valid change that must not be stored alone
            c.spoil(d);
            Click(d, "ok");
            // Read between OK and Cancel, as this is the only moment that tells a refusal from a
            // save: an accepted dialog is already hidden, and Cancel hides it in either case.
            stayed = d->isVisible();
            Click(d, "cancel");
        });
        EXPECT_TRUE(stayed) << c.message;
        // The list must hold exactly this one text, so a second box or a changed wording fails as
        // well.
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
    }
    EXPECT_EQ(Show(), before);
}

TEST_F(ConfigurePOTest, AStoreFailureAtAnyWriteStoresAllTheRecordsOrNone)
{
    // Three records change together; whichever write of the store fails,
    // the dialog either stays with nothing of them stored, or closes with
    // all of them stored.
    std::string stored = Show();
    bool refusedOnce = false;
    for (int nth = 1; nth <= 3; nth++) {
        const std::string dns = "192.0.2." + std::to_string(nth);
        const std::string domain = "d" + std::to_string(nth) + ".example";
        const std::string entry = "Provider " + std::to_string(nth);
        bool stayed = false;
        Configure([&](QDialog* d) {
            Find<QLineEdit>(d, "dns")->setText(QString::fromStdString(dns));
            Find<QPlainTextEdit>(d, "domains")->setPlainText(QString::fromStdString(domain));
            Find<QCheckBox>(d, "dialUpEnabled")->setChecked(true);
            Find<QLineEdit>(d, "dialUpEntry")->setText(QString::fromStdString(entry));
            // Armed just before OK and turned off with 0 right after it, so that the count covers
            // the writes of this save and the following steps write normally.
            FailStoreWritesForTests(nth, false);
            Click(d, "ok");
            FailStoreWritesForTests(0, false);
            stayed = d->isVisible();
            if (stayed)
                Click(d, "cancel");
        });
        const std::string shown = Show();
        const auto messages = Messages();
        // Either outcome is allowed, since the number of writes in a save is not fixed here: a
        // late failure may fall after the records are complete. What is never allowed is a
        // mixture.
        if (stayed) {
            refusedOnce = true;
            EXPECT_EQ(shown, stored) << "write " << nth;
            ASSERT_EQ(messages.size(), 1u) << "write " << nth;
            // rfind with position 0 tests for a prefix. The reason that follows comes from the
            // store, and its wording is left open.
            EXPECT_EQ(messages[0].rfind("The settings cannot be stored: ", 0), 0u) << messages[0];
        } else {
            for (const std::string& line :
                 {"routing.dns: " + dns + "\n", "localdomain: " + domain + "\n", "dialup.entry: " + entry + "\n"})
                EXPECT_NE(shown.find(line), std::string::npos) << "write " << nth << ": " << line << shown;
            EXPECT_TRUE(messages.empty()) << "write " << nth;
        }
        // A round that closed the dialog has changed the store, so the next round must compare
        // with this newer state.
        stored = shown;
    }
    // Without this check the test would also pass if the injected failure never struck, because
    // three plain saves satisfy the other branch.
    EXPECT_TRUE(refusedOnce) << "the first write failing must refuse the settings";
}

namespace {

// A server's post office as a remote link reaches it, whose session refuses
// settings that hold the log record (as a server refuses a record its
// checks do not take).
class RefusingLink : public po::RemoteLink {
public:
    // Both arguments are kept as references, so they must outlive the link. The test declares them
    // before it opens the post office and releases that before they go out of scope.
    RefusingLink(po::PostOfficeForm& server, std::vector<po::SettingsForm>& calls)
        : m_server(server), m_calls(calls) {}

    std::string Where() const override { return "mail.example"; }
    PORESULT GetWhole(po::PostOfficeForm& form) override
    {
        form = m_server;
        return PO_OK;
    }
    // Takes all the records of a call or none: the refusal comes before the first one is copied. A
    // half-stored result can therefore arise only if the dialog sends its records in separate
    // calls.
    PORESULT SetSettings(const po::SettingsForm& records) override
    {
        // Noted before the check, so that refused calls are counted too.
        m_calls.push_back(records);
        if (records.count(POPROP_LOG))
            return po::Refuse("the server refused the log record");
        // Replaces the records that were sent and leaves the server's others as they are.
        for (const auto& [id, record] : records)
            m_server.settings[id] = record;
        return PO_OK;
    }
    // Nothing is left to do here, since SetSettings has already put the records into m_server.
    PORESULT Save() override { return PO_OK; }
    void Close() override {}
    // The operations on users and names all fail. This test needs none of them, so an unexpected
    // call cannot go through unnoticed as a success.
    PORESULT CreateUser(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return PO_E_FAILED;
    }
    PORESULT RemoveUser(const std::string&) override { return PO_E_FAILED; }
    PORESULT SetPassword(const std::string&, const std::string&) override { return PO_E_FAILED; }
    PORESULT AddAlias(const std::string&, const std::string&) override { return PO_E_FAILED; }
    PORESULT RemoveAlias(const std::string&, const std::string&) override { return PO_E_FAILED; }
    PORESULT ChangeName(const std::string&, const std::string&, const std::string&) override { return PO_E_FAILED; }
    PORESULT SetDistinguishedName(const std::string&, const std::string&) override { return PO_E_FAILED; }
    PORESULT SetAdminName(const std::string&) override { return PO_E_FAILED; }

private:
    po::PostOfficeForm& m_server;
    std::vector<po::SettingsForm>& m_calls;
};

} // namespace

// Changes the routing and the log record together on a server that takes the first and refuses the
// second, and expects the server's settings to stay as they were.
TEST_F(ConfigurePOTest, ARemoteServerRefusingOneRecordStoresNoneOfThem)
{
    po::PostOfficeForm server;
    server.name = "Remote Office";
    server.admin = "admin";
    server.users = {{"admin", "", "", {}}};
    PO_NOMAILBOX_INFO returned{}; // as a new post office has it
    returned.nMode = PO_NOMAILBOX_REPORT;
    // A record is the raw bytes of its struct. The length is given explicitly because the bytes
    // may contain zeros, at which a plain C string would end.
    server.settings[POPROP_NOMAILBOX].assign(reinterpret_cast<const char*>(&returned), sizeof returned);
    const po::SettingsForm before = server.settings;
    std::vector<po::SettingsForm> calls;
    CIPostOffice* remote = nullptr;
    ASSERT_EQ(po::OpenRemotePostOffice(std::make_unique<RefusingLink>(server, calls), remote), PO_OK);

    bool stayed = false;
    // Configure cannot be used here, as it is tied to m_po; this dialog has to open on the remote
    // post office with isLocal as 0.
    OnNextModal([&](QWidget* modal) {
        auto* d = static_cast<QDialog*>(modal);
        Find<QLineEdit>(d, "dns")->setText("192.0.2.53"); // routing: taken alone
        Find<QCheckBox>(d, "logEnabled")->setChecked(true);
        Find<QLineEdit>(d, "logPath")->setText("/var/log/tw.log"); // log: refused
        Click(d, "ok");
        stayed = d->isVisible();
        Click(d, "cancel");
    });
    // Closing with Cancel also counts as PO_OK, even after a refused save.
    EXPECT_EQ(ConfigurePO(remote, 0, nullptr, 0), PO_OK);
    remote->Release();

    EXPECT_TRUE(stayed);
    EXPECT_EQ(server.settings, before) << "the routing record must not be stored without the log record";
    ASSERT_EQ(calls.size(), 1u) << "the records go to the server together";
    // The two are routing and log. The no-mailbox record was loaded as well but not edited, so it
    // must not be sent.
    EXPECT_EQ(calls[0].size(), 2u);
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("the server refused the log record"), std::string::npos) << messages[0];
}

TEST_F(ConfigurePOTest, LabelsShowTheirMnemonicsAndTheNameDialogFitsAName)
{
    // A label with a mnemonic needs a buddy, or its '&' shows as it stands.
    Configure([](QDialog* d) {
        for (QLabel* label : d->findChildren<QLabel*>()) {
            // In Qt a doubled ampersand stands for a literal one, so the pairs are removed first.
            // "Save && &Close" still has one left, which marks a mnemonic, while "A && B" has
            // none.
            const QString text = label->text().replace("&&", "");
            if (text.contains('&')) {
                EXPECT_NE(label->buddy(), nullptr) << label->text().toStdString();
            }
        }
        Click(d, "cancel");
    });

    int status = -1;
    // The long user name makes for a long window title, against which the width of the form is
    // measured below.
    const std::string out = Korvopo("--po '" + m_file + "' user add maximiliane-longname --display M", "pw", &status);
    ASSERT_EQ(status, 0) << out;
    const QString name = "C=GB,O=Example Corporation,OU=Sales,CN=Maximiliane Longname";
    Configure([&](QDialog* d) {
        Select(d, "maximiliane-longname");
        // Queued from within the outer action, just before the click that opens this second dialog
        // on top of the first.
        OnNextModal([&](QWidget* form) {
            const QString title = form->windowTitle();
            EXPECT_TRUE(title.endsWith("maximiliane-longname")) << title.toStdString();
            // Its title beside a frame's icon and buttons, and a whole name.
            EXPECT_GE(form->width(), form->fontMetrics().horizontalAdvance(title) + 100);
            auto* edit = form->findChild<QLineEdit*>("distinguishedName");
            // Measured in pixels with the edit's own font. The check runs while the form is open,
            // because a widget gets its final size from the layout when it is shown.
            EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(name)) << edit->width();
            static_cast<QDialog*>(form)->reject();
        });
        Click(d, "distinguishedName");
        Click(d, "cancel");
    });
}

// Takes one user, carol, through every user dialog, with a refusal mixed in at several steps. The
// refusals are compared at the end, in the order in which they appeared.
TEST_F(ConfigurePOTest, UserDialogsChangeTheUsersAndSaveAtOnce)
{
    Configure([&](QDialog* d) {
        FillNext({{"userName", "carol"}, {"displayName", "Carol C"}, {"password", "pw1"}, {"confirm", "pw1"}});
        Click(d, "addUser");
        FillNext({{"userName", "bob"}, {"password", "x"}, {"confirm", "x"}});
        // Two actions serve one click: the first fills in the taken name and accepts, then this
        // one rejects the form, so that the click can return.
        OnNextModal([](QWidget* form) { static_cast<QDialog*>(form)->reject(); }); // after the refusal
        Click(d, "addUser");

        Select(d, "carol");
        // The two differ in case alone, which must count as a mismatch. The password is changed by
        // the second attempt below.
        FillNext({{"password", "pw2"}, {"confirm", "PW2"}});
        OnNextModal([](QWidget* form) { static_cast<QDialog*>(form)->reject(); });
        Click(d, "password");
        FillNext({{"password", "pw2"}, {"confirm", "pw2"}});
        Click(d, "password");

        // The alias dialog stays open after each addition, so one action can add cc, try bob and
        // then close it. An alias may not equal a user's name.
        OnNextModal([](QWidget* aliases) {
            aliases->findChild<QLineEdit*>("newAlias")->setText("cc");
            aliases->findChild<QPushButton*>("addAlias")->click();
            aliases->findChild<QLineEdit*>("newAlias")->setText("bob"); // taken
            aliases->findChild<QPushButton*>("addAlias")->click();
            static_cast<QDialog*>(aliases)->reject();
        });
        Click(d, "aliases");

        FillNext({{"distinguishedName", "CN=Carol"}});
        Click(d, "distinguishedName");
        // Everything carol was given so far must follow her to the new name; the alias, the
        // password and the distinguished name are checked under caroline.
        FillNext({{"newName", "caroline"}, {"displayName", "Caroline"}});
        Click(d, "rename");

        Find<QComboBox>(d, "newAdmin")->setCurrentText("caroline");
        Click(d, "changeAdmin");
        Select(d, "caroline");
        // Refused because caroline became the administrator two steps earlier; bob, an ordinary
        // user, can go.
        Click(d, "removeUser"); // the administrator: refused
        Select(d, "bob");
        Click(d, "removeUser"); // confirmed by the box's default answer
        Click(d, "cancel");     // the user changes are already saved
    });
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "The name 'bob' is taken.");
    EXPECT_EQ(messages[1], "The password and its confirmation differ.");
    EXPECT_EQ(messages[2].rfind("Adding the alias 'bob' failed", 0), 0u) << messages[2];
    EXPECT_EQ(messages[3].rfind("The administrator's mailbox cannot be removed", 0), 0u) << messages[3];
    EXPECT_EQ(messages[4], "Remove the user 'bob' with its mailbox and aliases?");

    // The columns are name, display name and aliases, parted by tabs. admin has the last two
    // empty, and bob is gone.
    EXPECT_EQ(Users(), "admin\t\t\ncaroline\tCaroline\tcc\n");
    EXPECT_NE(Show().find("admin: caroline\n"), std::string::npos);
    CIPostOffice* again = nullptr;
    // Opens the file afresh with the new name and the password set under the old one, which shows
    // that the rename kept the password.
    EXPECT_EQ(m_manager->Open(m_file.c_str(), "caroline", "pw2", again), PO_OK) << GetLastPOError();
    CIMailBox* box = nullptr;
    ASSERT_EQ(again->OpenUser("caroline", box), PO_OK);
    std::string dn;
    box->GetDistinguishedName(dn);
    EXPECT_EQ(dn, "CN=Carol");
    box->Release();
    again->Release();
}

// Works on the same local file but passes isLocal as 0, so the dialog behaves as it would for a
// server's post office.
TEST_F(ConfigurePOTest, OnAnotherComputerThePlacesOnItsDiskCannotBeBrowsed)
{
    Configure(
        [](QDialog* d) {
            for (const char* name : {"folderBrowse", "logBrowse"}) {
                auto* browse = Find<QPushButton>(d, name);
                EXPECT_FALSE(browse->isEnabled()) << name;
                EXPECT_NE(browse->toolTip().indexOf("server's computer"), -1) << name;
            }
            // The folder is the server's: it is stored without a look here.
            Find<QRadioButton>(d, "noMailboxMode1")->setChecked(true);
            // This path need not exist on the computer that runs the test. With isLocal as 1 a
            // missing folder is refused.
            Find<QLineEdit>(d, "saveFolder")->setText("/srv/tw/lost");
            Click(d, "ok");
        },
        0);
    EXPECT_TRUE(Messages().empty());
    EXPECT_NE(Show().find("nomailbox.folder: /srv/tw/lost\n"), std::string::npos);
}

} // namespace
