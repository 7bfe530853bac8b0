/*
 * Drives the administration wizard page by page through its real buttons and fields, and checks
 * the page reached, the message boxes, the saved settings and the files on disk. A test calls
 * Start, picks a path with Choose on the first page, then goes on with Type, Next and Back. The
 * wizard collects its answers in m_data, which outlives each sheet. Dialogs that open on top must
 * have an action queued before the click that brings them up, since they would otherwise block the
 * test. Finished post offices are read back with Korvopo.
 */
#include "AdminFixture.h"

#include "admin/AdminHelpers.h"
#include "admin/AdminStrings.h"
#include "admin/CplPages.h"
#include "admin/CplWizard.h"
#include "platform/StringTable.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using admintest::AdminFixture;

// Owns one wizard at a time together with the data it works on. The socket probe is global, so it
// is cleared before and after each test to keep one test's answer from reaching the next.
class WizardTest : public AdminFixture {
protected:
    void SetUp() override
    {
        AdminFixture::SetUp();
        admin::SetSocketProbe(nullptr);
    }
    void TearDown() override
    {
        // The sheet is a widget, so it is destroyed before the base class takes its surroundings
        // down.
        m_sheet.reset();
        admin::SetSocketProbe(nullptr);
        AdminFixture::TearDown();
    }
    void Start()
    {
        // The new sheet is built before reset deletes the old one. m_data is not cleared, so a
        // second Start in one test sees the answers of the first.
        m_sheet.reset(admin::BuildAdminWizard(nullptr, &m_data));
        ASSERT_TRUE(m_sheet->Start());
        m_sheet->show();
    }
    QString Page() const { return m_sheet->GetActivePage()->objectName(); }
    // Searches the active page alone, because the ids repeat from page to page: 1004 is a radio
    // button on the first page and a line edit on Create1.
    template <class T>
    T* Control(const char* id) const
    {
        T* control = m_sheet->GetActivePage()->findChild<T*>(id);
        EXPECT_NE(control, nullptr) << id << " on " << Page().toStdString();
        return control;
    }
    void Type(const char* id, const QString& text) { Control<QLineEdit>(id)->setText(text); }
    void Next() { m_sheet->NextButton()->click(); }
    void Back() { m_sheet->BackButton()->click(); }
    // Works on the first page only. The mode is the index into the array, so the ids must stand in
    // the order of the MODE_ constants.
    void Choose(int mode)
    {
        const char* radios[] = {"1003", "1004", "1002"};
        Control<QRadioButton>(radios[mode])->click();
        Next();
    }
    // The texts of the boxes shown since the last call.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> texts;
        for (const auto& box : m_boxes)
            texts.push_back(box.text);
        m_boxes.clear();
        return texts;
    }
    // A non-void helper, so it reports a failure with EXPECT and the test goes on.
    std::string CreatePostOffice(const std::string& path, const std::string& password)
    {
        int status = -1;
        std::string out = Korvopo("create '" + path + "' --name Office --admin admin", password, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // Declared before m_sheet, which holds a pointer to it: members are destroyed in reverse
    // order, so the sheet goes first.
    CCplWizardData m_data;
    std::unique_ptr<CPropertySheet> m_sheet;
};

TEST_F(WizardTest, EachModeWalksItsPathForwardAndBack)
{
    Start();
    EXPECT_EQ(Page(), "CCplPageCommon");
    EXPECT_TRUE(Control<QRadioButton>("1003")->isChecked()) << "create is preselected";
    EXPECT_FALSE(m_sheet->BackButton()->isEnabled());
    EXPECT_EQ(m_sheet->windowTitle(), "Quorvane Tarnwick Postoffice Administration");

    Choose(MODE_CREATE);
    EXPECT_EQ(Page(), "CCplPageCreate1");
    Back();
    EXPECT_EQ(Page(), "CCplPageCommon");

    Choose(MODE_ADMINISTER_HERE);
    EXPECT_EQ(Page(), "CCplPageModify1");
    // No server works with an active post office here: only another file.
    EXPECT_FALSE(Control<QRadioButton>("1000")->isEnabled());
    EXPECT_TRUE(Control<QRadioButton>("1001")->isChecked());
    const std::string file = m_home + "/po.tpo";
    // Modify1 lets Next pass only for a file that exists, so the post office is made first.
    CreatePostOffice(file, "pw");
    Type("1004", QString::fromStdString(file));
    Next();
    EXPECT_EQ(Page(), "CCplPageModify2");
    Back();
    // Modify2 is shared by both ways of administering, so Back must return to the page the user
    // came from: Modify1 here, Modify3 further down.
    EXPECT_EQ(Page(), "CCplPageModify1") << "Modify3 is not on this path";
    Back();

    Choose(MODE_ADMINISTER_REMOTE);
    EXPECT_EQ(Page(), "CCplPageModify3");
    EXPECT_TRUE(Control<QRadioButton>("1001")->isEnabled());
    Control<QRadioButton>("1001")->click();
    // The blanks at the end must be cut off, both in the location and in the remembered host.
    Type("1004", "mail.example  ");
    Next();
    EXPECT_EQ(Page(), "CCplPageModify2");
    EXPECT_EQ(m_data.location, "mail.example");
    EXPECT_EQ(m_data.locationType, int(PO_LOCATION_TCP));
    EXPECT_EQ(GetSettingString(SETTING_TCP_HOST), "mail.example");
    Back();
    EXPECT_EQ(Page(), "CCplPageModify3");
    EXPECT_TRUE(Messages().empty());
}

// Walks all three paths in a single run. After each refused Next the page must be the same, and
// its fields can be corrected and tried again.
TEST_F(WizardTest, EveryCheckKeepsThePageWithItsMessage)
{
    // The expected texts come from the same string table as the wizard's, so a reworded message
    // does not break the test.
    auto text = [](unsigned id) { return tw::LoadString(id); };
    Start();

    // Create1: a folder two levels below a missing one cannot be made.
    Choose(MODE_CREATE);
    Type("1004", QString::fromStdString(m_home + "/missing/deeper/po.tpo"));
    Next();
    EXPECT_EQ(Messages(), std::vector<std::string>{text(IDS_CANNOT_CREATE_PO)});
    EXPECT_EQ(Page(), "CCplPageCreate1");
    // Only the last folder, Tarnwick, is missing here, and that one the wizard makes. The name has
    // no extension, so Office becomes Office.tpo.
    Type("1004", QString::fromStdString(m_home + "/Tarnwick/Office"));
    Next();
    EXPECT_EQ(Page(), "CCplPageCreate2");
    EXPECT_EQ(m_data.location, m_home + "/Tarnwick/Office.tpo");
    Next();

    // Create3, in order: name, display name, the confirmation (case counts),
    // and a password at all.
    struct Case {
        const char *name, *password, *confirm, *display;
        unsigned message;
    };
    // Each row passes the checks before its own. In the last one the two empty passwords agree, so
    // the mismatch check lets them through and the check for an empty password must catch them.
    const Case create[] = {
        {"", "a", "a", "Office", IDS_NAME_EMPTY},
        {"admin", "a", "a", "", IDS_DISPLAY_NAME_EMPTY},
        {"admin", "Secret", "secret", "Office", IDS_PASSWORD_MISMATCH},
        {"admin", "", "", "Office", IDS_PASSWORD_EMPTY},
    };
    for (const Case& c : create) {
        Type("1000", c.name);
        Type("1001", c.password);
        Type("1002", c.confirm);
        Type("1003", c.display);
        Next();
        EXPECT_EQ(Messages(), std::vector<std::string>{text(c.message)}) << c.name << "/" << c.display;
        EXPECT_EQ(Page(), "CCplPageCreate3");
    }
    EXPECT_EQ(m_boxes.size(), 0u);
    // Three steps back, from Create3 through Create2 and Create1 to the first page, where Choose
    // can work again.
    Back();
    Back();
    Back();

    // Modify1: the file that would be opened must exist.
    Choose(MODE_ADMINISTER_HERE);
    Type("1004", QString::fromStdString(m_home + "/none"));
    Next();
    EXPECT_EQ(Messages(), std::vector<std::string>{text(IDS_NEED_FILE)});
    EXPECT_EQ(Page(), "CCplPageModify1");
    // A name without an extension stands for the .tpo file.
    CreatePostOffice(m_home + "/office.tpo", "pw");
    Type("1004", QString::fromStdString(m_home + "/office"));
    Next();
    EXPECT_EQ(Page(), "CCplPageModify2");
    EXPECT_EQ(m_data.location, m_home + "/office.tpo");

    // Modify2: a name of blanks.
    Type("1000", "   ");
    Next();
    EXPECT_EQ(Messages(), std::vector<std::string>{text(IDS_NEED_ADMIN_NAME)});
    Back();
    Back();

    // Modify3: no computer, no host.
    Choose(MODE_ADMINISTER_REMOTE);
    Type("1002", "  ");
    Next();
    EXPECT_EQ(Messages(), std::vector<std::string>{text(IDS_NEED_COMPUTER)});
    Control<QRadioButton>("1001")->click();
    // A tab counts as blank too, so nothing is left of this host.
    Type("1004", " \t ");
    Next();
    EXPECT_EQ(Messages(), std::vector<std::string>{text(IDS_NEED_HOST)});
    EXPECT_EQ(m_boxes.size(), 0u);
    EXPECT_EQ(Page(), "CCplPageModify3");
}

TEST_F(WizardTest, WithoutSocketsTheInternetChoiceIsOffAndTheWarningCanBeSilenced)
{
    // Pretends that the computer has no sockets. It must be set before Start, which asks for it
    // and shows the warning.
    admin::SetSocketProbe([] { return false; });
    bool warned = false;
    OnNextModal([&](QWidget* modal) {
        // The title is compared exactly, with the blank at its end.
        warned = modal->objectName() == "CNoTcpWarningDlg" && modal->windowTitle() == "Network ";
        modal->findChild<QCheckBox*>("1006")->setChecked(true);
        static_cast<QDialog*>(modal)->accept();
    });
    Start();
    EXPECT_TRUE(warned);
    EXPECT_EQ(GetSettingInt(SETTING_NO_TCP_WARNING, 0), 1);
    Choose(MODE_ADMINISTER_REMOTE);
    EXPECT_FALSE(Control<QRadioButton>("1001")->isEnabled());
    // With the Internet choice off, the computer on the local network must be the one selected.
    EXPECT_TRUE(Control<QRadioButton>("1000")->isChecked());

    // Turned off: the next run shows no warning (a dialog would block here).
    m_sheet.reset();
    Start();
    EXPECT_EQ(Page(), "CCplPageCommon");
}

// Tries a wrong password and then the right one on the same page. The first must change nothing,
// the second must close the wizard and remember the file.
TEST_F(WizardTest, OpeningAnswersByTheStoresResult)
{
    const std::string file = m_home + "/po.tpo";
    CreatePostOffice(file, "right");
    Start();
    Choose(MODE_ADMINISTER_HERE);
    Type("1004", QString::fromStdString(file));
    Next();
    Type("1000", "admin");
    Type("1001", "wrong");
    Next();
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The message begins with the wizard's own text and may go on with the store's reason, so only
    // the beginning is compared.
    EXPECT_EQ(messages[0].rfind(tw::LoadString(IDS_NO_RIGHT), 0), 0u) << messages[0];
    EXPECT_EQ(Page(), "CCplPageModify2");
    EXPECT_TRUE(m_sheet->isVisible());
    EXPECT_EQ(GetSettingString(SETTING_POSTOFFICE), "") << "remembered only once it opened";

    Type("1001", "right");
    // Once the post office opens, a further dialog comes up; it is closed at once so that the
    // click on Next can return.
    OnNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    Next();
    EXPECT_TRUE(Messages().empty()) << "a post office that opened closes the wizard silently";
    EXPECT_FALSE(m_sheet->isVisible());
    EXPECT_EQ(GetSettingString(SETTING_POSTOFFICE), file);
}

TEST_F(WizardTest, AnotherComputerThatDoesNotAnswerKeepsThePage)
{
    Start();
    Choose(MODE_ADMINISTER_REMOTE);
    Control<QRadioButton>("1001")->click();
    Type("1004", "127.0.0.1:1"); // nothing listens there
    // Modify3 checks merely that a host was given. The connection is tried from Modify2, after the
    // name and password, so the failure shows up there.
    Next();
    Type("1000", "admin");
    Type("1001", "pw");
    Next();
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(tw::LoadString(IDS_NO_SERVER), 0), 0u) << messages[0];
    EXPECT_GT(messages[0].size(), tw::LoadString(IDS_NO_SERVER).size()) << "the store's reason follows";
    EXPECT_EQ(Page(), "CCplPageModify2");
}

TEST_F(WizardTest, AServerOnTheLanThatDoesNotRunKeepsThePage)
{
    Start();
    Choose(MODE_ADMINISTER_REMOTE);
    Control<QRadioButton>("1000")->click();
    // A single dot stands for this computer, so the test needs no network and still gets the
    // answer that no server runs.
    Type("1002", "."); // this computer, where no server runs
    Next();
    Type("1000", "admin");
    Type("1001", "pw");
    Next();
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(tw::LoadString(IDS_NO_SERVER), 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("no Tarnwick server runs on this computer"), std::string::npos) << messages[0];
    EXPECT_EQ(Page(), "CCplPageModify2");
}

TEST_F(WizardTest, CreatesAPostOfficeThatKorvopoOpens)
{
    // The suggested path is built from this variable, so it must be set before the page is shown.
    // The data folder is made by hand, because the wizard makes just one missing level, here
    // Tarnwick.
    setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
    ASSERT_EQ(::mkdir((m_home + "/data").c_str(), 0700), 0);
    Start();
    Choose(MODE_CREATE);
    const std::string expected = m_home + "/data/Tarnwick/Postoffice.tpo";
    EXPECT_EQ(Control<QLineEdit>("1004")->text().toStdString(), expected) << "the default place";
    Next();
    EXPECT_EQ(Page(), "CCplPageCreate2");
    // Create2 has one label for a new file and one for a file that is already there; for a new
    // file just the first may show.
    EXPECT_TRUE(Control<QLabel>("1000")->isVisible());
    EXPECT_FALSE(Control<QLabel>("1001")->isVisible());
    Next();
    EXPECT_EQ(Control<QLineEdit>("1000")->text(), "admin");
    Type("1001", "s3cret");
    Type("1002", "s3cret");
    Type("1003", "Main Office");
    OnNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    Next();
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(m_sheet->isVisible());

    int status = -1;
    std::string shown = Korvopo("--po '" + expected + "' config show", "", &status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find("name: Main Office\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("admin: admin\n"), std::string::npos) << shown;
    // Creating a post office also makes it the active one on this computer.
    EXPECT_EQ(GetActivePOPath(), expected);
}

TEST_F(WizardTest, AFolderTypedWithItsSlashHoldsTheNewPostOffice)
{
    Start();
    Choose(MODE_CREATE);
    const std::string folder = m_home + "/Branch";
    // The blank at the end is cut first, and the slash that then ends the path marks a folder, so
    // the default file name is added to it.
    Type("1004", QString::fromStdString(folder + "/ "));
    Next();
    ASSERT_EQ(Page(), "CCplPageCreate2") << Messages().size();
    const std::string expected = folder + "/Postoffice.tpo";
    EXPECT_EQ(m_data.location, expected);
    EXPECT_EQ(Control<QLineEdit>("1011")->text().toStdString(), expected);
    EXPECT_TRUE(IsExistingDirectory(folder)) << "the missing folder is made";
    Next();
    Type("1001", "pw");
    Type("1002", "pw");
    Type("1003", "Branch Office");
    OnNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    Next();
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(m_sheet->isVisible());
    std::string shown = Korvopo("--po '" + expected + "' config show");
    EXPECT_NE(shown.find("name: Branch Office\n"), std::string::npos) << shown;
    // The folder and the file hold everyone's mail: their owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, so an extra
    // set-group or sticky bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The lock is looked at twice: on entering Create2, and again when the file is about to be
// replaced, since a server may start in between.
TEST_F(WizardTest, AnExistingPostOfficeIsReplacedOnlyWhenNoServerHoldsIt)
{
    const std::string file = m_home + "/po.tpo";
    CreatePostOffice(file, "old");
    const int lock = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file, not to the process. The wizard opens the lock file for
    // itself, so it meets this lock as it would another program's, though both run in the same
    // process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0); // what a running server holds

    Start();
    Choose(MODE_CREATE);
    Type("1004", QString::fromStdString(file));
    Next();
    EXPECT_EQ(Control<QLabel>("1001")->text().toStdString(), tw::LoadString(IDS_PO_IN_USE));
    EXPECT_FALSE(m_sheet->NextButton()->isEnabled());
    EXPECT_TRUE(m_sheet->BackButton()->isEnabled());
    Back();
    // Create2 had turned Next off, and leaving that page must turn it on again, or the user would
    // be stuck on Create1.
    EXPECT_TRUE(m_sheet->NextButton()->isEnabled());

    ::close(lock); // the server ended
    // Entering Create2 again repeats the test of the lock. It is free now, so the label warns of
    // the existing file and Next is allowed.
    Next();
    EXPECT_NE(Control<QLabel>("1001")->text().toStdString().find("already exists"), std::string::npos);
    EXPECT_TRUE(m_sheet->NextButton()->isEnabled());
    Next();

    // A server took it again before Next was pressed: refused, and kept.
    const int again = ::open((file + ".lock").c_str(), O_RDWR);
    ASSERT_EQ(::flock(again, LOCK_EX), 0);
    Type("1001", "new");
    Type("1002", "new");
    Type("1003", "New Office");
    Next();
    // Nothing has been replaced at this point. The page keeps what was typed, so once the lock is
    // gone a plain Next is enough.
    EXPECT_EQ(Messages(), std::vector<std::string>{tw::LoadString(IDS_PO_IN_USE)});
    EXPECT_EQ(Page(), "CCplPageCreate3");
    ::close(again);

    OnNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    Next();
    EXPECT_TRUE(Messages().empty());
    std::string shown = Korvopo("--po '" + file + "' config show");
    // The first post office was named Office, so the new name proves that the file was replaced.
    EXPECT_NE(shown.find("name: New Office\n"), std::string::npos) << shown;
}

} // namespace
