// Users, aliases, passwords, activation and opening post offices.
#include "StoreFixture.h"

#include "platform/Exceptions.h"
#include "postoffice/Password.h"
#include "postoffice/Records.h"

#include <algorithm>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The caller owns the returned mailbox and must release it. A failed open is reported with the
// name and gives a null pointer.
CIMailBox* OpenUser(CIPostOffice* po, const char* name)
{
    CIMailBox* box = nullptr;
    EXPECT_EQ(po->OpenUser(name, box), PO_OK) << name;
    return box;
}

// Returns a marker instead of failing, so that a mailbox that cannot give its name shows up in the
// comparison itself.
std::string NameOf(CIMailBox* box)
{
    char name[32];
    return box->GetName(name, sizeof name) == PO_OK ? name : "<error>";
}

} // namespace

// Names and aliases share one set, compared without regard to case. The test follows alice from
// creation through her aliases to removal, and then creates her again under the same name.
TEST_F(StoreTest, UsersAliasesAndNamesShareOneNamespace)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw-a", "Alice A.", "cn=alice", 0), PO_OK) << GetLastPOError();
    ASSERT_EQ(m_po->CreateUser("bob", "pw-b", "", "", 0), PO_OK);
    EXPECT_EQ(m_po->CreateUser("ALICE", "pw", "", "", 0), PO_E_FAILED); // names ignore case
    // Besides empty, overlong and broken texts, the list holds names that would act as paths, and
    // names with a dot at either end or two in a row. A single dot inside is fine, as the alias
    // "ali.ce" shows below.
    const char* badNames[] = {"",      "has space", "at@sign", "a\r\nb", "0123456789012345678901234567890123",
                              "..",    ".",         "a/b",     "../../x", ".hidden",
                              "end.", "a..b",      "a\\b"};
    for (const char* bad : badNames)
        EXPECT_EQ(m_po->CreateUser(bad, "pw", "", "", 0), PO_E_FAILED) << bad;
    EXPECT_EQ(m_po->CreateUser("carol", "", "", "", 0), PO_E_FAILED); // no empty password
    // A line break is refused in the display name as well, although every other argument is valid.
    EXPECT_EQ(m_po->CreateUser("carol", "pw", "line\nbreak", "", 0), PO_E_FAILED);

    CIMailBox* alice = OpenUser(m_po, "Alice");
    ASSERT_NE(alice, nullptr);
    // Lookup ignores case, but the mailbox reports the name as it was created.
    EXPECT_EQ(NameOf(alice), "alice");
    EXPECT_EQ(alice->AddAlias("al"), PO_OK);
    EXPECT_EQ(alice->AddAlias("ali.ce"), PO_OK);
    EXPECT_LT(alice->AddAlias("BOB"), 0); // another user's name
    EXPECT_LT(alice->AddAlias("AL"), 0);  // already an alias
    std::string aliases, text;
    EXPECT_EQ(alice->GetAliases(aliases), PO_OK);
    // The aliases come back as one text with a line break after each, the last one included.
    EXPECT_EQ(aliases, "al\nali.ce\n");
    EXPECT_EQ(alice->GetDisplayName(text), PO_OK);
    EXPECT_EQ(text, "Alice A.");
    EXPECT_EQ(alice->GetDistinguishedName(text), PO_OK);
    EXPECT_EQ(text, "cn=alice");
    EXPECT_EQ(m_po->CreateUser("al", "pw", "", "", 0), PO_E_FAILED); // taken by an alias

    // Mail reaches a user by an alias; logons take only the name.
    CIMailBox* byAlias = nullptr;
    ASSERT_EQ(m_po->OpenMailBox("AL", byAlias), PO_OK);
    EXPECT_EQ(NameOf(byAlias), "alice");
    byAlias->Release();
    CIMailBox* none = nullptr;
    EXPECT_EQ(m_po->OpenUser("al", none), PO_E_USER_NOT_FOUND);
    EXPECT_EQ(m_po->OpenMailBox("nobody", none), PO_E_USER_NOT_FOUND);
    // None of the failed opens may leave a pointer behind, since a caller would then release
    // something it never got.
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(alice->RemoveAlias("al"), PO_OK);
    // Removing an alias that is already gone is an error and does not pass as done.
    EXPECT_EQ(alice->RemoveAlias("al"), PO_E_FAILED);

    // Enumeration: in name order, 0 goes on, non-zero stops.
    std::vector<std::string> seen;
    // A lambda without captures converts to a plain function pointer, so the result list travels
    // through ctx. The callback does not release the mailbox it is handed.
    auto collect = [](CIMailBox* box, void* ctx) -> int {
        static_cast<std::vector<std::string>*>(ctx)->push_back(NameOf(box));
        return 0;
    };
    EXPECT_EQ(m_po->EnumMailBoxes(collect, &seen), PO_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"admin", "alice", "bob"}));
    seen.clear();
    auto first = [](CIMailBox* box, void* ctx) -> int {
        static_cast<std::vector<std::string>*>(ctx)->push_back(NameOf(box));
        return 1;
    };
    // Stopping early is a normal end: the call still returns PO_OK, and only the number of visited
    // mailboxes tells the difference.
    EXPECT_EQ(m_po->EnumMailBoxes(first, &seen), PO_OK);
    EXPECT_EQ(seen.size(), 1u);

    // A removed user: its mailbox objects answer "not found", its name is free.
    CStorage storage;
    // The storage is opened while alice still exists and is kept across her removal, to see what
    // an old handle can do afterwards.
    ASSERT_EQ(alice->GetStorage(storage), PO_OK);
    PutElement(storage, "mail for alice");
    EXPECT_EQ(m_po->RemoveUser("alice"), PO_OK);
    EXPECT_EQ(m_po->RemoveUser("alice"), PO_E_USER_NOT_FOUND);
    EXPECT_EQ(alice->AddAlias("x"), PO_E_USER_NOT_FOUND);
    EXPECT_EQ(alice->CheckPassword("pw-a"), PO_E_USER_NOT_FOUND);
    EXPECT_EQ(alice->Activate(1), PO_E_USER_NOT_FOUND);
    // The aliases go with their user, so mail addressed to "ali.ce" no longer finds anybody.
    EXPECT_EQ(m_po->OpenMailBox("ali.ce", none), PO_E_USER_NOT_FOUND);
    EXPECT_TRUE(Names(storage).empty());
    COleStream s;
    // Creating the stream still succeeds. The missing mailbox is noticed only when Close stores
    // the element, so a writer has to treat Close as the step that can fail.
    EXPECT_EQ(storage.CreateStream(s, nullptr, STGM_WRITE_EXCLUSIVE, nullptr), PO_OK);
    EXPECT_THROW(s.Close(), CFileException); // no mail into a mailbox that is gone
    alice->Release();

    ASSERT_EQ(m_po->CreateUser("alice", "new", "", "", 0), PO_OK);
    CIMailBox* again = OpenUser(m_po, "alice");
    CStorage fresh;
    again->GetStorage(fresh);
    EXPECT_TRUE(Names(fresh).empty()); // the old mailbox does not come back
    again->Release();
}

TEST_F(StoreTest, PasswordsAreCheckedAndNeverStoredInTheClear)
{
    // Both passwords are long and unusual, so that a hit in the raw file bytes below could not be
    // chance.
    const char* secret = "Zebra-Secret-42xyz";
    const char* changed = "Quokka-Other-99abc";
    ASSERT_EQ(m_po->CreateUser("alice", secret, "", "", 0), PO_OK);
    CIMailBox* alice = OpenUser(m_po, "alice");
    EXPECT_EQ(alice->CheckPassword(secret), PO_OK);
    // Unlike user names, passwords are compared with regard to case.
    EXPECT_EQ(alice->CheckPassword("zebra-secret-42xyz"), PO_E_ACCESS);
    EXPECT_EQ(alice->CheckPassword(""), PO_E_ACCESS);
    // A null password counts as a wrong one and does not crash the check.
    EXPECT_EQ(alice->CheckPassword(nullptr), PO_E_ACCESS);
    EXPECT_EQ(alice->SetPassword(""), PO_E_FAILED);
    // The refused empty password must leave the old one in force.
    EXPECT_EQ(alice->CheckPassword(secret), PO_OK);
    ASSERT_EQ(alice->SetPassword(changed), PO_OK);
    EXPECT_EQ(alice->CheckPassword(secret), PO_E_ACCESS);
    EXPECT_EQ(alice->CheckPassword(changed), PO_OK);
    alice->Release();

    // Neither text is anywhere in the file or its journal.
    m_po->Release();
    // The post office is let go before its file is read, and clearing the pointer keeps the
    // released object from being used again.
    m_po = nullptr;
    // SQLite's write-ahead log can hold pages that have not reached the main file yet, so a
    // password could show up there alone.
    std::string bytes = FileBytes(m_path) + FileBytes(m_path + "-wal");
    EXPECT_NE(bytes.find("alice"), std::string::npos); // the search itself works
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(changed), std::string::npos);
    EXPECT_EQ(bytes.find("admin-pass"), std::string::npos);
}

// A check hashes with some 13 MB: however many sessions check at once, only
// the gate's few hashes run together, and every check gets its answer.
TEST_F(StoreTest, OnlyAFewPasswordHashesRunAtOnce)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw-a", "", "", 0), PO_OK);
    po::SetPasswordHashSlots(2);
    // Resets the limit even when the test leaves early, since the slots are a setting of the whole
    // process and would slow down later tests.
    struct Restore {
        ~Restore() { po::SetPasswordHashSlots(0); }
    } restore;
    po::PasswordHashPeak(true);
    std::atomic<int> right {0}, wrong {0};
    std::vector<std::thread> checks;
    for (int i = 0; i < 12; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        checks.emplace_back([&, i] {
            CIMailBox* alice = nullptr;
            // A thread that cannot open the user counts on neither side, so the two sums below
            // would fall short of 12.
            if (m_po->OpenUser("alice", alice) != PO_OK)
                return;
            // The conditional picks the counter to increment. Odd indexes use the right password,
            // so 12 threads give six right and six wrong answers.
            ++(alice->CheckPassword(i % 2 ? "pw-a" : "guess") == PO_OK ? right : wrong);
            alice->Release();
        });
    }
    for (std::thread& t : checks)
        t.join();
    EXPECT_EQ(right.load(), 6);
    EXPECT_EQ(wrong.load(), 6);
    // Exactly two: more would mean the gate leaks, and one would mean the hashes ran one after
    // another despite two slots.
    EXPECT_EQ(po::PasswordHashPeak(), 2u);
    po::SetPasswordHashSlots(0);
    // Zero asks for the default number of slots, which has to lie between one and eight.
    EXPECT_GE(po::PasswordHashSlots(), 1u);
    EXPECT_LE(po::PasswordHashSlots(), 8u);
}

TEST_F(StoreTest, RenameFollowsTheAdministrator)
{
    CIMailBox* admin = OpenUser(m_po, "admin");
    ASSERT_EQ(m_po->CreateUser("bob", "pw", "", "", 0), PO_OK);
    // Another user already has the name "bob", so the rename fails and the administrator stays as
    // before.
    EXPECT_EQ(admin->ChangeName("bob", nullptr), PO_E_FAILED);
    ASSERT_EQ(admin->ChangeName("boss", "The Boss"), PO_OK);
    char name[32];
    ASSERT_EQ(m_po->GetAdminName(name, sizeof name), PO_OK);
    EXPECT_STREQ(name, "boss");
    std::string text;
    admin->GetDisplayName(text);
    EXPECT_EQ(text, "The Boss");
    // The password must survive the rename, so its check cannot depend on the user's name.
    EXPECT_EQ(admin->CheckPassword("admin-pass"), PO_OK);
    admin->Release();
    char small[3];
    EXPECT_EQ(m_po->GetAdminName(small, sizeof small), PO_E_FAILED);
    // Three bytes hold "bo" and the terminator. The call fails, but the buffer still contains a
    // properly ended string.
    EXPECT_STREQ(small, "bo");
    ASSERT_EQ(m_po->GetName(name, sizeof name), PO_OK);
    EXPECT_STREQ(name, "Test Office");
}

// Activation belongs to one mailbox object and not to the user's name or the thread: a second
// object for alice is refused, and so is a second activation by the holder.
TEST_F(StoreTest, ActivationIsExclusiveAcrossThreadsAndObjects)
{
    ASSERT_EQ(m_po->CreateUser("alice", "pw", "", "", 0), PO_OK);
    CIMailBox* one = OpenUser(m_po, "alice");
    // The different spelling leads to the same user, so it must also meet the same activation.
    CIMailBox* two = OpenUser(m_po, "ALICE");
    EXPECT_EQ(one->Activate(1), PO_OK);
    EXPECT_EQ(two->Activate(1), PO_E_ACCESS);
    EXPECT_EQ(one->Activate(1), PO_E_ACCESS);
    EXPECT_EQ(two->Activate(0), PO_E_ACCESS); // only the holder gives it back
    EXPECT_EQ(one->Activate(0), PO_OK);
    EXPECT_EQ(one->Activate(0), PO_E_ACCESS);
    // A holder that goes away gives the user back.
    EXPECT_EQ(one->Activate(1), PO_OK);
    one->Release();
    EXPECT_EQ(two->Activate(1), PO_OK);
    EXPECT_EQ(two->Activate(0), PO_OK);

    // Racing threads, each with its own object: never two holders at once.
    std::atomic<int> holders{0}, maxHolders{0}, wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            CIMailBox* box = OpenUser(m_po, "alice");
            for (int i = 0; i < 2000; i++) {
                if (box->Activate(1) != PO_OK)
                    continue;
                // The counter goes up only after a successful activation, so a value above one
                // would mean two holders at the same moment.
                int now = ++holders;
                int seen = maxHolders.load();
                // Raises the maximum without a lock. A failed exchange reloads seen with the
                // current value, and the loop ends once that is at least as high as now.
                while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
                }
                wins++;
                // This has to come before the activation is given back. Otherwise the next holder
                // could count itself while this one is still counted, and the test would report
                // two holders that never existed.
                --holders;
                EXPECT_EQ(box->Activate(0), PO_OK);
            }
            box->Release();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(maxHolders.load(), 1);
    EXPECT_GT(wins.load(), 0);
    two->Release();
}

// Covers the record sizes, the values of settings never made, a round trip of a record of variable
// length, and refused writes, which must leave both the record and its revision alone.
TEST_F(StoreTest, ConfigRecordsHaveTheirSizesAndAreChecked)
{
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
    const std::pair<uint32_t, unsigned long> sizes[] = {
        {POPROP_NOMAILBOX, 520}, {POPROP_DIALUP, 260}, {POPROP_ROUTING, 520}, {POPROP_LOCALDOMAINS, 770}, {POPROP_LOG, 288}};
    for (auto [id, size] : sizes) {
        unsigned long got = 0;
        // A null buffer asks only for the size, so a caller can allocate before fetching the
        // record.
        ASSERT_EQ(cfg->GetProperty(id, nullptr, &got), PO_OK);
        EXPECT_EQ(got, size) << id;
        // The buffer starts out filled with ones, so a call that returned PO_OK without writing
        // anything would fail the count below.
        std::vector<char> zeros(size, 1);
        ASSERT_EQ(cfg->GetProperty(id, zeros.data(), &got), PO_OK);
        // Never set: zeros, but for the no-mailbox policy of a new post
        // office, which returns mail to its sender (mode 2).
        if (id == POPROP_NOMAILBOX) {
            EXPECT_EQ(zeros[0], PO_NOMAILBOX_REPORT);
        }
        // The no-mailbox record has one byte that is not zero, so 519 of its 520 bytes count. The
        // other records must be zero throughout.
        EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), long(size) - (id == POPROP_NOMAILBOX));
    }
    unsigned long size = 0;
    EXPECT_EQ(cfg->GetProperty(5, nullptr, &size), PO_E_FAILED);
    uint64_t revision = 0, before = 0;
    EXPECT_EQ(cfg->GetPropertyRevision(POPROP_ROUTING, revision), PO_E_FAILED); // never set

    // A routing record with two exceptions.
    std::vector<char> routing(sizeof(PO_ROUTING_INFO) + 2 * sizeof(PO_ROUTING_EXCEPTION), 0);
    auto* head = reinterpret_cast<PO_ROUTING_INFO*>(routing.data());
    head->bFlags = PO_ROUTING_USE_DNS;
    head->nRetryMinutes = 15;
    head->nExceptions = 2;
    ASSERT_TRUE(po::SetField(head->szDnsServer, sizeof head->szDnsServer, "127.0.0.53"));
    auto* ex = reinterpret_cast<PO_ROUTING_EXCEPTION*>(routing.data() + sizeof(PO_ROUTING_INFO));
    // Only the second exception is filled in. The first stays all zeros, and the record is
    // accepted and returned with it.
    po::SetField(ex[1].szDomain, 256, "example.org");
    po::SetField(ex[1].szHost, 256, "mx.example.org");
    ASSERT_EQ(cfg->SetProperty(POPROP_ROUTING, routing.data(), routing.size()), PO_OK);
    size = 0;
    ASSERT_EQ(cfg->GetProperty(POPROP_ROUTING, nullptr, &size), PO_OK);
    EXPECT_EQ(size, 1544u);
    std::vector<char> back(size);
    ASSERT_EQ(cfg->GetProperty(POPROP_ROUTING, back.data(), &size), PO_OK);
    EXPECT_EQ(back, routing);
    ASSERT_EQ(cfg->GetPropertyRevision(POPROP_ROUTING, before), PO_OK);
    ASSERT_EQ(cfg->SetProperty(POPROP_ROUTING, routing.data(), routing.size()), PO_OK);
    ASSERT_EQ(cfg->GetPropertyRevision(POPROP_ROUTING, revision), PO_OK);
    EXPECT_NE(revision, before); // set again, even to the same bytes
    before = revision;

    // Records whose size or texts do not hold together are refused.
    EXPECT_EQ(cfg->SetProperty(POPROP_ROUTING, routing.data(), routing.size() - 512), PO_E_FAILED);
    PO_LOG_INFO log{};
    memset(log.szPath, 'x', sizeof log.szPath); // no terminator
    EXPECT_EQ(cfg->SetProperty(POPROP_LOG, &log, sizeof log), PO_E_FAILED);
    EXPECT_EQ(cfg->SetProperty(POPROP_LOG, &log, sizeof log - 1), PO_E_FAILED);
    EXPECT_EQ(cfg->SetProperty(7, &log, sizeof log), PO_E_FAILED);
    // The size is set to the buffer's real capacity before the call, as the variable passes
    // through GetProperty again.
    size = sizeof back[0] * back.size();
    ASSERT_EQ(cfg->GetProperty(POPROP_ROUTING, back.data(), &size), PO_OK);
    EXPECT_EQ(back, routing); // unchanged by the refused writes
    ASSERT_EQ(cfg->GetPropertyRevision(POPROP_ROUTING, revision), PO_OK);
    EXPECT_EQ(revision, before);
    cfg->Release();
}

// Here the tests do the opening themselves, so the fixture is told not to open the post office
// first.
class OpenTest : public StoreTest {
protected:
    bool OpenOnSetUp() const override { return false; }
    // Opens without user and password and releases at once, since these tests care only about the
    // result code and the message.
    PORESULT OpenAt(const std::string& path)
    {
        CIPostOffice* po = nullptr;
        PORESULT rc = m_manager->Open(path.c_str(), nullptr, nullptr, po);
        if (po)
            po->Release();
        return rc;
    }
};

TEST_F(OpenTest, OpenTellsWhatIsWrong)
{
    EXPECT_EQ(GetActivePOPath(), m_path);
    EXPECT_EQ(OpenAt(m_dir + "/missing.tpo"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("missing.tpo"), std::string::npos);

    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the open is tried.
    std::ofstream(m_dir + "/text.tpo") << "just some text, not a post office\n";
    EXPECT_EQ(OpenAt(m_dir + "/text.tpo"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("not a post office"), std::string::npos);
    // A file that is refused must stay as it was, byte for byte.
    EXPECT_EQ(FileBytes(m_dir + "/text.tpo"), "just some text, not a post office\n");

    sqlite3* db = nullptr;
    // This one is a valid SQLite database, so the refusal has to come from its contents and not
    // from a failure to read it.
    ASSERT_EQ(sqlite3_open((m_dir + "/other.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(OpenAt(m_dir + "/other.db"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("not a post office"), std::string::npos);

    // A post office from a newer version of the store.
    const std::string newer = m_dir + "/newer.tpo";
    // A copy of a real post office differs from an accepted file only in the version number set
    // next, which isolates the version check.
    std::filesystem::copy_file(m_path, newer);
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(OpenAt(newer), PO_E_VERSION);

    // The wizard's way: as the administrator, with the password.
    CIPostOffice* po = nullptr;
    EXPECT_EQ(m_manager->Open(nullptr, "admin", "wrong", po), PO_E_ACCESS);
    // The right password under another name must fail too: both have to match the administrator.
    EXPECT_EQ(m_manager->Open(nullptr, "bob", "admin-pass", po), PO_E_ACCESS);
    EXPECT_EQ(po, nullptr);
    ASSERT_EQ(m_manager->Open(nullptr, "admin", "admin-pass", po), PO_OK);
    po->Release();

    // Create never writes over an existing file, and leaves the active one.
    const std::string before = FileBytes(m_path);
    EXPECT_EQ(m_manager->Create(m_path.c_str(), "admin", "pw", "Again", 0), PO_E_FAILED);
    EXPECT_EQ(m_manager->Create((m_dir + "/text.tpo").c_str(), "admin", "pw", "Again", 0), PO_E_FAILED);
    EXPECT_EQ(m_manager->Create((m_dir + "/bad.tpo").c_str(), "bad name", "pw", "x", 0), PO_E_FAILED);
    // The administrator's name is refused, and no half-made file may remain, because it would
    // block a later Create at the same path.
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/bad.tpo"));
    EXPECT_EQ(FileBytes(m_path), before);
    EXPECT_EQ(GetActivePOPath(), m_path);

    // No location: the default place, which becomes the active one.
    ASSERT_EQ(m_manager->Create(nullptr, "root", "pw", "Default", 0), PO_OK) << GetLastPOError();
    EXPECT_EQ(GetActivePOPath(), m_dir + "/data/Tarnwick/Postoffice.tpo");
    EXPECT_EQ(GetDefaultPOPath(), GetActivePOPath());

    // With no active post office at all, Open says so.
    std::filesystem::remove(m_dir + "/config/Quorvane/KORVOPOSTOFFICE.ini");
    // Removing the ini file takes effect at once, so the active path is not remembered from the
    // earlier calls.
    EXPECT_EQ(GetActivePOPath(), "");
    CIPostOffice* none = nullptr;
    EXPECT_EQ(m_manager->Open(nullptr, nullptr, nullptr, none), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("no active post office"), std::string::npos);

    CIPOManager* other = nullptr;
    EXPECT_EQ(GetPOManager(other, PO_LOCATION_FILE, 0x80000008), PO_E_VERSION);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(GetPOManager(other, 7, PO_INTERFACE_VERSION), PO_E_FAILED);
    EXPECT_EQ(other, nullptr);
}

TEST_F(OpenTest, TheServerLockMarksTheActivePostOffice)
{
    EXPECT_EQ(IsActivePOWorks(), 0);
    ASSERT_EQ(SetActivePOWorks(1), PO_OK);
    EXPECT_NE(IsActivePOWorks(), 0);
    // Seen from outside: the lock file beside the post office is held.
    int fd = ::open((m_path + ".lock").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The lock belongs to an open file and not to the process, so this second descriptor is turned
    // away even within the same program. LOCK_NB makes it fail at once where it would otherwise
    // wait.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(SetActivePOWorks(0), PO_OK);
    EXPECT_EQ(IsActivePOWorks(), 0);

    // Another process (here: another open file) holds it: a second server
    // is refused.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The query notices a lock it did not take itself, so it reports a running server in another
    // process as well.
    EXPECT_NE(IsActivePOWorks(), 0);
    EXPECT_EQ(SetActivePOWorks(1), PO_E_ACCESS);
    ::close(fd); // as when that process dies
    // The kernel drops the lock when its last descriptor closes, so a server that dies leaves no
    // stale mark, even though the lock file itself may remain.
    EXPECT_EQ(IsActivePOWorks(), 0);
}
