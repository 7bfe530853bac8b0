// A post office holds everyone's mail: its files are its owner's alone.
#include "StoreFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FileAccessTest : public StoreTest {
protected:
    bool OpenOnSetUp() const override { return false; }
};

// Whether a process of user nobody can open path for reading.
bool NobodyCanRead(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t Mode(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(FileAccessTest, ANewPostOfficeAndItsSideFilesAreTheOwnersAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's view needs root";
    // Only the files' own modes keep others out: the folder lets them in.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const mode_t mask = ::umask(022);
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    ASSERT_EQ(SetActivePOWorks(1), PO_OK) << GetLastPOError(); // the server's lock file
    MakeBody("Subject: private\r\n\r\nfor alice only\r\n");

    for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
        const std::string path = m_path + suffix;
        EXPECT_EQ(Mode(path), 0600u) << path;
        EXPECT_FALSE(NobodyCanRead(path)) << path;
    }
    EXPECT_EQ(SetActivePOWorks(0), PO_OK);

    // A post office made without a path goes into a folder made for it,
    // which is its owner's alone too.
    const std::string folder = m_dir + "/data/Tarnwick";
    ASSERT_EQ(m_manager->Create(nullptr, "admin", "admin-pass", "Default Office", 0), PO_OK) << GetLastPOError();
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder + "/Postoffice.tpo"), 0600u);
    ::umask(mask);
}

} // namespace
