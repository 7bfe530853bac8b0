// Creating over an existing file: only a post office that no server holds,
// and only when asked to replace.
#include "StoreFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Both tests call Create on a path that already exists, then look at what is left there. The
// fixture has made a post office at m_path but not opened it, so the test itself does not hold it.
class ReplaceTest : public StoreTest {
protected:
    bool OpenOnSetUp() const override { return false; }
    PORESULT CreateAgain(const std::string& path, int flags)
    {
        return m_manager->Create(path.c_str(), "boss", "new-pass", "New Office", flags);
    }
};

TEST_F(ReplaceTest, ReplacesAFreePostOfficeOnlyWhenAsked)
{
    EXPECT_EQ(CreateAgain(m_path, 0), PO_E_FAILED);
    EXPECT_EQ(IsPOInUse(m_path.c_str()), 0);
    ASSERT_EQ(CreateAgain(m_path, PO_CREATE_REPLACE), PO_OK) << GetLastPOError();
    CIPostOffice* po = nullptr;
    // The fixture created the file with admin's login, so boss getting in shows the new one took
    // its place.
    ASSERT_EQ(m_manager->Open(m_path.c_str(), "boss", "new-pass", po), PO_OK) << GetLastPOError();
    char name[260];
    po->GetName(name, sizeof name);
    EXPECT_STREQ(name, "New Office");
    po->Release();
}

TEST_F(ReplaceTest, NeverReplacesWhatAServerHoldsOrWhatIsNoPostOffice)
{
    // flock belongs to the open file description, so this lock conflicts even within one process.
    int lock = ::open((m_path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_EQ(IsPOInUse(m_path.c_str()), 1);
    EXPECT_EQ(CreateAgain(m_path, PO_CREATE_REPLACE), PO_E_ACCESS);
    ::close(lock);
    // Closing the descriptor dropped the lock, so opening can succeed.
    CIPostOffice* po = nullptr;
    ASSERT_EQ(m_manager->Open(m_path.c_str(), "admin", "admin-pass", po), PO_OK) << "the old one is intact";
    po->Release();

    const std::string other = m_dir + "/notes.txt";
    // The temporary stream closes at the semicolon, putting the text on disk before Create runs.
    std::ofstream(other) << "someone's notes\n";
    EXPECT_EQ(CreateAgain(other, PO_CREATE_REPLACE), PO_E_FAILED);
    std::ifstream in(other);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "someone's notes");
}

} // namespace
