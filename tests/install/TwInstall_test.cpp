#include "install/TwInstall.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string ReadFile(const std::string& path)
{
    // Binary, so that the CRLF line ends are compared exactly. A file that cannot be opened reads
    // as an empty string, so a test that must tell missing from empty uses Exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // library call or a child process reads it. Existing contents are replaced.
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What a Windows messaging installation has before ours is added: a comment,
// the personal address book's service and its own section, in CRLF lines.
const char kBefore[] = "; MAPI services of this computer\r\n"
                       "[Services]\r\n"
                       "MSPST AB=Personal Address Book\r\n"
                       "\r\n"
                       "[MSPST AB]\r\n"
                       "PR_DISPLAY_NAME=Personal Address Book\r\n"
                       "; keep me\r\n";

class TwInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tw-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_inf = m_dir + "/MAPISVC.INF";
        m_install = m_dir + "/Tarnwick/";
        ASSERT_EQ(::mkdir(m_install.c_str(), 0755), 0);
        // Calls made in the test process read this variable directly, and programs they start
        // inherit it. A test may point it elsewhere, since TearDown removes it and the next SetUp
        // sets it anew.
        setenv("TW_MAPISVC_INF", m_inf.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TW_MAPISVC_INF");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Runs one export in a child process, with MAPISVC.INF and the extra
    // variables given; the exit status, or 128 + the signal that ended it.
    int Probe(const char* function, uint32_t value, const std::string& text,
              const std::map<std::string, std::string>& extra)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; e++)
            env.push_back(*e);
        env.push_back("TW_MAPISVC_INF=" + m_inf);
        for (const auto& [k, v] : extra)
            env.push_back(k + "=" + v);
        // Pointers into the strings of env are taken only once env is complete: a later push_back
        // could move the strings and leave these pointers dangling.
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string v = std::to_string(value);
        // The probe's own order: library, export, number, text. The text argument is passed even
        // when empty, so the export receives "" and not a null pointer.
        std::vector<char*> argv = {const_cast<char*>(TWINSTALL_PROBE), const_cast<char*>(TWINSTALL_PATH),
                                   const_cast<char*>(function), v.data(), const_cast<char*>(text.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, TWINSTALL_PROBE, nullptr, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by SIGKILL (9) gives 128 + 9 = 137, which cannot be mistaken for the 0 or
        // 1 the exports answer. The probe's own failures are 100 to 102, and a failed spawn is -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::map<std::string, std::string> WithMapi(const char* mode = "record")
    {
        return {{"LD_LIBRARY_PATH", FAKE_MAPI_DIR}, {"TW_FAKE_MAPI_MODE", mode},
                {"TW_FAKE_MAPI_RECORD", m_dir + "/during.txt"}};
    }

    std::string m_dir, m_inf, m_install;
};

TEST_F(TwInstallTest, EditMapisvcRegistersTheServiceAndKeepsEverythingElse)
{
    WriteFile(m_inf, kBefore);
    ASSERT_EQ(EditMapisvc(nullptr, nullptr, m_install.c_str()), 1);
    const std::string dll = m_install + "korvo.dll";
    // The new entry goes after the last one of [Services], before the blank line, and the three
    // new sections go to the end of the file. The comments and the foreign section keep their
    // places.
    const std::string expected = std::string("; MAPI services of this computer\r\n"
                                             "[Services]\r\n"
                                             "MSPST AB=Personal Address Book\r\n"
                                             "KORVO=Quorvane Tarnwick\r\n"
                                             "\r\n"
                                             "[MSPST AB]\r\n"
                                             "PR_DISPLAY_NAME=Personal Address Book\r\n"
                                             "; keep me\r\n"
                                             "[KORVO]\r\n"
                                             "PR_DISPLAY_NAME=Quorvane Tarnwick\r\n"
                                             "PR_RESOURCE_FLAGS=SERVICE_SINGLE_COPY\r\n"
                                             "Providers=KORVO_AB, KORVO_XP\r\n") +
                                 "PR_SERVICE_DLL_NAME=" + dll + "\r\n" + "PR_SERVICE_SUPPORT_FILES=" + dll + "\r\n" +
                                 "PR_SERVICE_DELETE_FILES=" + dll + "\r\n" +
                                 "PR_SERVICE_ENTRY_NAME=ServiceEntry\r\n"
                                 "WIZARD_ENTRY_NAME=TarnwickWizard\r\n"
                                 "[KORVO_AB]\r\n"
                                 "PR_RESOURCE_TYPE=MAPI_AB_PROVIDER\r\n"
                                 "PR_RESOURCE_FLAGS=STATUS_PRIMARY_IDENTITY\r\n"
                                 "PR_PROVIDER_DLL_NAME=" + dll + "\r\n" +
                                 "PR_PROVIDER_DISPLAY=Tarnwick address book\r\n"
                                 "PR_DISPLAY_NAME=Tarnwick address book\r\n"
                                 "[KORVO_XP]\r\n"
                                 "PR_RESOURCE_TYPE=MAPI_TRANSPORT_PROVIDER\r\n"
                                 "PR_RESOURCE_FLAGS=STATUS_PRIMARY_IDENTITY\r\n"
                                 "PR_PROVIDER_DLL_NAME=" + dll + "\r\n" +
                                 "PR_PROVIDER_DISPLAY=Tarnwick courier\r\n"
                                 "PR_DISPLAY_NAME=Tarnwick courier\r\n";
    EXPECT_EQ(ReadFile(m_inf), expected);

    // Again, and with the directory written without its final '/': the same.
    const std::string noSlash = m_install.substr(0, m_install.size() - 1);
    ASSERT_EQ(EditMapisvc(nullptr, nullptr, noSlash.c_str()), 1);
    EXPECT_EQ(ReadFile(m_inf), expected);

    // A setup that registers before it copies its files names a folder that
    // does not exist yet.
    const std::string later = m_dir + "/not/yet/Tarnwick/";
    ASSERT_EQ(EditMapisvc(nullptr, nullptr, later.c_str()), 1);
    // The leading and trailing line breaks in the pattern make it match a whole line, so a path
    // with anything before or after it would not pass.
    EXPECT_NE(ReadFile(m_inf).find("\r\nPR_PROVIDER_DLL_NAME=" + later + "korvo.dll\r\n"), std::string::npos)
        << ReadFile(m_inf);
    // Registering writes the path as text and must not create the folder.
    EXPECT_FALSE(Exists(m_dir + "/not"));
}

TEST_F(TwInstallTest, EditMapisvcRefusesABadDirectoryAndLeavesTheFileAlone)
{
    WriteFile(m_inf, kBefore);
    const std::string withBreak = m_install + "\nX=1";
    const std::string withReturn = m_install + "\rX=1";
    // In order: no directory, an empty one, a relative one, and two with a line break. A break
    // inside the path would start a line of its own, here X=1, in MAPISVC.INF.
    const char* bad[] = {nullptr, "", "Tarnwick/", withBreak.c_str(), withReturn.c_str()};
    for (const char* directory : bad) {
        EXPECT_EQ(EditMapisvc(nullptr, nullptr, directory), 0) << (directory ? directory : "(null)");
        EXPECT_EQ(ReadFile(m_inf), kBefore);
    }
    // MAPISVC.INF in a folder that does not exist: nothing can be written.
    setenv("TW_MAPISVC_INF", (m_dir + "/missing/MAPISVC.INF").c_str(), 1);
    EXPECT_EQ(EditMapisvc(nullptr, nullptr, m_install.c_str()), 0);
}

TEST_F(TwInstallTest, ProfileWizardHasThePersonalAddressBookTakenOutOnlyForItsCall)
{
    // The second round has no address book entry to take out, so the call must neither add one nor
    // leave a side file behind.
    for (bool withEntry : {true, false}) {
        const std::string before = withEntry ? kBefore : "[Services]\r\nOther=1\r\n";
        WriteFile(m_inf, before);
        ASSERT_EQ(Probe("RunWizard", 0, m_install, WithMapi()), 1);
        const std::string during = ReadFile(m_dir + "/during.txt");
        EXPECT_NE(during.find("flags=10\nbufferMax=255\nservice=Quorvane Tarnwick\n---\n"), std::string::npos)
            << during;
        // The equals sign matters: the section header [MSPST AB] may stay during the call, and
        // only the entry under [Services] must be gone.
        EXPECT_EQ(during.find("MSPST AB="), std::string::npos) << during;
        EXPECT_EQ(ReadFile(m_inf), before) << "the wizard cancelled: the file is as it was";
        EXPECT_FALSE(Exists(m_inf + ".mspst-ab"));
    }
}

TEST_F(TwInstallTest, APersonalAddressBookTakenOutByADeadProcessIsPutBackByTheNextCall)
{
    WriteFile(m_inf, kBefore);
    // SIGKILL cannot be caught, so no code in the dying process can put the entry back. The file
    // beside MAPISVC.INF is what the next call has to recover from.
    ASSERT_EQ(Probe("RunWizard", 0, m_install, WithMapi("die")), 128 + SIGKILL);
    EXPECT_EQ(ReadFile(m_inf).find("MSPST AB=Personal"), std::string::npos);
    EXPECT_TRUE(Exists(m_inf + ".mspst-ab"));

    // The next profile wizard run puts it back first, and it stays.
    ASSERT_EQ(Probe("RunWizard", 0, m_install, WithMapi()), 1);
    EXPECT_EQ(ReadFile(m_inf), kBefore);
    EXPECT_FALSE(Exists(m_inf + ".mspst-ab"));

    // So does EditMapisvc.
    ASSERT_EQ(Probe("RunWizard", 0, m_install, WithMapi("die")), 128 + SIGKILL);
    ASSERT_EQ(EditMapisvc(nullptr, nullptr, m_install.c_str()), 1);
    // The recovered entry stands in its old place and KORVO follows it, so the recovery and the
    // registration both ended up in the same file.
    EXPECT_NE(ReadFile(m_inf).find("[Services]\r\nMSPST AB=Personal Address Book\r\nKORVO=Quorvane Tarnwick\r\n"),
              std::string::npos)
        << ReadFile(m_inf);
    EXPECT_FALSE(Exists(m_inf + ".mspst-ab"));
}

TEST_F(TwInstallTest, WithoutMapiOrItsWizardNothingRunsAndNothingChanges)
{
    WriteFile(m_inf, kBefore);
    EXPECT_EQ(Probe("CheckMapi", 0, "", {}), 0);
    EXPECT_EQ(Probe("RunWizard", 0, m_install, {}), 0);
    EXPECT_EQ(Probe("CheckMapi", 0, "", WithMapi()), 1);
    const std::map<std::string, std::string> noWizard = {{"LD_LIBRARY_PATH", FAKE_MAPI_NOWIZARD_DIR}};
    // CheckMapi is content with a library that loads, even one without LAUNCHWIZARD, while
    // RunWizard needs that function and answers 0.
    EXPECT_EQ(Probe("CheckMapi", 0, "", noWizard), 1);
    EXPECT_EQ(Probe("RunWizard", 0, m_install, noWizard), 0);
    EXPECT_EQ(ReadFile(m_inf), kBefore);
    EXPECT_EQ(Probe("RunWizard", 2, m_install, WithMapi()), 0);
    EXPECT_FALSE(Exists(m_dir + "/during.txt"));
}

TEST_F(TwInstallTest, RunWizardOneStartsKorvoAdminInTheDirectoryAndWaitsForIt)
{
    const std::string program = m_install + "KORVOAdmin";
    // The pause comes before the output, so a RunWizard that did not wait would return before
    // ran.txt is written. The script reports its working directory through pwd.
    WriteFile(program, "#!/bin/sh\nsleep 0.3\npwd > \"$TW_STANDIN_OUT\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    setenv("TW_STANDIN_OUT", (m_dir + "/ran.txt").c_str(), 1);
    uint32_t one = 1;
    EXPECT_EQ(RunWizard(nullptr, &one, m_install.c_str()), 1);
    EXPECT_EQ(ReadFile(m_dir + "/ran.txt"), m_install.substr(0, m_install.size() - 1) + "\n")
        << "it ran in the installation directory and had ended when RunWizard returned";

    // Without the program: the box (standard error without a display) and 0.
    ::unlink(program.c_str());
    const std::string errors = m_dir + "/stderr.txt";
    // Standard error is redirected at descriptor level, which also catches text not written
    // through stdio. It is flushed before each switch so that buffered text lands on the side it
    // belongs to.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDERR_FILENO);
    const int result = RunWizard(nullptr, &one, m_install.c_str());
    // Nor in a folder that is not there (yet): the same box.
    const int resultMissing = RunWizard(nullptr, &one, (m_dir + "/not-yet/").c_str());
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(resultMissing, 0);
    // The two lines must follow each other directly, one from each failing call. Error 2 is
    // ENOENT, for the missing program as well as for the missing folder.
    EXPECT_NE(ReadFile(errors).find("RunWizard GetLastError: Error : 2\nRunWizard GetLastError: Error : 2\n"),
              std::string::npos)
        << ReadFile(errors);
    // A relative directory and a missing value pointer are both answered with 0.
    EXPECT_EQ(RunWizard(nullptr, &one, "relative/"), 0);
    EXPECT_EQ(RunWizard(nullptr, nullptr, m_install.c_str()), 0);
    unsetenv("TW_STANDIN_OUT");
}

TEST(TwInstallExports, OnlyTheFiveCallsAreExported)
{
    // nm prints address, type and name; awk keeps the names whose type letter marks a global or
    // weak definition. The sort makes the result independent of symbol table order.
    const std::string command = std::string("nm -D --defined-only '") + TWINSTALL_PATH + "' | awk '$2 ~ /[TWDBRV]/ {print $3}' | sort";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string names;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
        names += buffer;
    pclose(pipe);
    EXPECT_EQ(names, "CheckMapi\nEditMapisvc\nHideBitmap\nRunWizard\nShowBitmap\n");
}

TEST(TwInstallIllustrations, ShowReplaceAndHide)
{
    QWidget setup;
    setup.resize(640, 480);
    auto* next = new QPushButton("Next", &setup);
    next->setGeometry(500, 20, 100, 30);
    setup.show();

    // Searched afresh each time, because showing and hiding replace the labels. The test runs no
    // event loop of its own, so an old label has to be gone from the children when the call
    // returns.
    auto illustrations = [&] { return setup.findChildren<QLabel*>(); };
    uint32_t index = 0;
    ASSERT_EQ(ShowBitmap(&setup, &index, nullptr), 1);
    EXPECT_EQ(next->geometry(), QRect(500, 480 - 30 - 2, 100, 30)) << "the setup's controls go to the bottom";
    ASSERT_EQ(illustrations().size(), 1);
    QLabel* first = illustrations().front();
    // Centred, then raised by 50: x is 320 - 245 = 75 and y is 240 - 141 - 50 = 49. The centring
    // uses a height of 283, while the label is 281 high.
    EXPECT_EQ(first->geometry(), QRect(640 / 2 - 490 / 2, 480 / 2 - 283 / 2 - 50, 490, 281));
    EXPECT_FALSE(first->pixmap().isNull());

    index = 4;
    ASSERT_EQ(ShowBitmap(&setup, &index, nullptr), 1);
    ASSERT_EQ(illustrations().size(), 1) << "a second picture replaces the first";
    EXPECT_EQ(illustrations().front()->objectName(), "twinstall-illustration-4");

    // An index without a picture also takes away the one on display, here number 4.
    index = 7;
    EXPECT_EQ(ShowBitmap(&setup, &index, nullptr), 0) << "no such picture: nothing shown";
    EXPECT_TRUE(illustrations().isEmpty());

    index = 2;
    ASSERT_EQ(ShowBitmap(&setup, &index, nullptr), 1);
    // Hiding gets no window and no index, so the library itself has to know which picture is up.
    // Hiding again with nothing shown still answers 1.
    EXPECT_EQ(HideBitmap(nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(illustrations().isEmpty());
    EXPECT_EQ(HideBitmap(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ShowBitmap(nullptr, &index, nullptr), 0);
}

} // namespace
