/*
 * Checks named mutexes, named events and the escaping of their names into lock file names. The
 * fixture points XDG_RUNTIME_DIR at a fresh temporary folder before each test, so the locks taken
 * here cannot meet those of a running program.
 */
#include "platform/NamedLock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/twlocktestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir;
};

} // namespace

TEST_F(NamedLockTest, MutexTellsWhetherItWasFirst)
{
    CNamedMutex a, b, c;
    bool created = false;
    ASSERT_TRUE(a.Create("_?_/var/log/x_korvologmutex", false, &created));
    EXPECT_TRUE(created);
    ASSERT_TRUE(b.Create("_?_/var/log/x_korvologmutex", false, &created));
    EXPECT_FALSE(created); // a holds it open
    ASSERT_TRUE(c.Create("another", false, &created));
    EXPECT_TRUE(created);
    // Both holders must close: while either a or b had the name open, a new Create would still
    // report created as false.
    a.Close();
    b.Close();
    ASSERT_TRUE(a.Create("_?_/var/log/x_korvologmutex", true, &created));
    EXPECT_TRUE(created); // nobody had it open any more
    a.Unlock();
    EXPECT_EQ(tw::LockDirectory(), dir + "/Quorvane/");
}

TEST_F(NamedLockTest, EventRefusesASecondHolderUntilTheFirstCloses)
{
    CNamedEvent first, second;
    bool exists = true;
    ASSERT_TRUE(first.Create("Quorvane Tarnwick Server", &exists));
    EXPECT_FALSE(exists);
    // Create returns true even when the name is taken, so a caller must look at exists; the
    // refused object stays closed and can try again later.
    ASSERT_TRUE(second.Create("Quorvane Tarnwick Server", &exists));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    ASSERT_TRUE(second.Create("Quorvane Tarnwick Server", &exists));
    EXPECT_FALSE(exists);
}

TEST(LockFileName, EscapesEverythingThatCouldLeaveTheDirectory)
{
    EXPECT_EQ(tw::LockFileName("Quorvane Tarnwick Server"), "Quorvane%20Tarnwick%20Server");
    // Slashes become %2F and a leading dot gets a % before it, so the result is one plain file
    // name.
    EXPECT_EQ(tw::LockFileName("../etc/passwd"), "%..%2Fetc%2Fpasswd");
    EXPECT_EQ(tw::LockFileName(""), "%");
    std::string longA(1000, 'a'), longB = longA;
    longB.back() = 'b';
    // The names differ only in their last character, so cutting them at 200 would make two locks
    // share one file.
    EXPECT_LE(tw::LockFileName(longA).size(), 200u);
    EXPECT_NE(tw::LockFileName(longA), tw::LockFileName(longB));
}
