// korvopo, run as the program it is.
#include "StoreFixture.h"

#include "platform/TimeScale.h"
#include "postoffice/Records.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs korvopo as a separate process and checks its exit code, its output and what it left in the
// post office. StartKorvopo forks and executes it with its input and output in files, and
// FinishKorvopo waits for it and gathers a Result. Both use fixed file names inside dir, so two
// runs at the same time need two folders. KorvopoTest creates the post office with the program
// itself, and tests that also need the library open it afterwards. The last tests keep it open or
// locked in this process while korvopo tries to write.
struct Result {
    int code = -1;
    std::string out, err;
};

// korvopo started with args and input in dir; FinishKorvopo waits for it.
pid_t StartKorvopo(const std::vector<std::string>& args, const std::string& input, const std::string& dir)
{
    const std::string outPath = dir + "/korvopo.out", errPath = dir + "/korvopo.err", inPath = dir + "/korvopo.in";
    // The stream is a temporary, destroyed at the end of this statement, so the input is flushed
    // and closed before the fork. With files instead of pipes, neither side can block on a full
    // pipe while the other waits.
    std::ofstream(inPath, std::ios::binary) << input;
    pid_t child = fork();
    if (child == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        // O_TRUNC drops what an earlier run in the same folder printed; without it, a shorter
        // output would keep the old tail.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The pointers lead into KORVOPO_PATH and the strings of args, which stay alive in the
        // child until execv replaces it. The list must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(KORVOPO_PATH)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KORVOPO_PATH, argv.data());
        // Reached just when execv fails. 127 is also what a shell returns for a command it cannot
        // run, and it differs from the 0 and 1 the tests expect.
        _exit(127);
    }
    return child;
}

// Reads the two output files after waitpid has returned, when the process can write no more. A
// process ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137 and cannot pass
// for an ordinary failure.
Result FinishKorvopo(pid_t child, const std::string& dir)
{
    Result r;
    int status = 0;
    waitpid(child, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream o(dir + "/korvopo.out"), e(dir + "/korvopo.err");
    std::stringstream so, se;
    so << o.rdbuf();
    se << e.rdbuf();
    r.out = so.str();
    r.err = se.str();
    return r;
}

// Runs to the end before returning, so consecutive calls may share dir. A test that must act while
// korvopo runs calls the two halves itself.
Result Korvopo(const std::vector<std::string>& args, const std::string& input, const std::string& dir)
{
    return FinishKorvopo(StartKorvopo(args, input, dir), dir);
}

class KorvopoTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_file = m_dir + "/k.tpo";
        // The password goes in as a line of standard input, not as an argument.
        Result r = Run({"create", m_file, "--name", "Korvo Office", "--admin", "postmaster"}, "admin-secret\n");
        ASSERT_EQ(r.code, 0) << r.err;
    }
    bool OpenOnSetUp() const override { return false; }
    Result Run(const std::vector<std::string>& args, const std::string& input = "")
    {
        return Korvopo(args, input, m_dir);
    }
    std::string m_file;
};

} // namespace

TEST_F(KorvopoTest, RoundTripOfUsersAliasesAndEveryRecord)
{
    // Creating the post office also made it the active one. That is why the commands below need no
    // --po, and why Open with null arguments finds this file.
    EXPECT_EQ(GetActivePOPath(), m_file);
    // The order matters: an alias needs its user, and the forward address "al" is an alias added a
    // few steps earlier. Removing robert again leaves bob's alias column empty in the list below.
    // Bob's first password ends in \r\n and is replaced later, so the final check is against
    // "bob-new".
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"user", "add", "alice", "--display", "Alice Smith"}, "alice-pw\n"},
        {{"user", "add", "bob"}, "bob-pw\r\n"},
        {{"alias", "add", "alice", "al"}, ""},
        {{"alias", "add", "alice", "a.smith"}, ""},
        {{"alias", "add", "bob", "robert"}, ""},
        {{"alias", "remove", "bob", "robert"}, ""},
        {{"user", "passwd", "bob"}, "bob-new\n"},
        {{"config", "log", "--path", "/var/log/tw.log", "--enabled", "1", "--mask", "0x1f"}, ""},
        {{"config", "routing", "--use-dns", "1", "--use-relay", "1", "--dns", "127.0.0.53", "--relay",
          "relay.example.net", "--retry-minutes", "15", "--exception", "example.org=mx.example.org",
          "--exception=b.example=10.0.0.2"}, ""},
        {{"config", "localdomains", "example.com", "mail.example.com"}, ""},
        {{"config", "nomailbox", "--mode", "0", "--forward", "al", "--folder", "/tmp"}, ""},
        {{"config", "dialup", "--enabled", "1", "--entry", "My Provider"}, ""},
    };
    // Each step is a process of its own, so whatever one step leaves for the next has to come from
    // disk.
    for (const auto& [args, input] : steps) {
        Result r = Run(args, input);
        EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(r.err, "");
    }
    Result show = Run({"config", "show"});
    ASSERT_EQ(show.code, 0) << show.err;
    // The mask was given as 0x1f and is shown in decimal, 1 * 16 + 15 = 31.
    EXPECT_EQ(show.out, "file: " + m_file + "\n"
                        "name: Korvo Office\n"
                        "admin: postmaster\n"
                        "log.path: /var/log/tw.log\n"
                        "log.enabled: 1\n"
                        "log.mask: 31\n"
                        "routing.use-dns: 1\n"
                        "routing.use-relay: 1\n"
                        "routing.dns: 127.0.0.53\n"
                        "routing.relay: relay.example.net\n"
                        "routing.retry-minutes: 15\n"
                        "routing.exception: example.org=mx.example.org\n"
                        "routing.exception: b.example=10.0.0.2\n"
                        "localdomain: example.com\n"
                        "localdomain: mail.example.com\n"
                        "nomailbox.mode: 0\n"
                        "nomailbox.forward: al\n"
                        "nomailbox.folder: /tmp\n"
                        "dialup.enabled: 1\n"
                        "dialup.entry: My Provider\n");
    // Name, display name and aliases are separated by tabs, and the aliases are joined by commas.
    // Users and aliases are sorted: a.smith stands before al though it was added after it.
    Result list = Run({"user", "list"});
    EXPECT_EQ(list.out, "alice\tAlice Smith\ta.smith,al\nbob\t\t\npostmaster\t\t\n");

    // Options left out keep their values; an empty exception list clears.
    ASSERT_EQ(Run({"config", "routing", "--use-relay", "0", "--clear-exceptions"}).code, 0);
    // Without names the command stores an empty list; it is not refused for lack of arguments, as
    // "config log" is.
    ASSERT_EQ(Run({"config", "localdomains"}).code, 0);
    show = Run({"config", "show"});
    // Searching for three adjacent lines proves that the relay switch changed while the values on
    // both sides of it stayed.
    EXPECT_NE(show.out.find("routing.use-dns: 1\nrouting.use-relay: 0\nrouting.dns: 127.0.0.53\n"), std::string::npos);
    EXPECT_EQ(show.out.find("routing.exception"), std::string::npos);
    EXPECT_EQ(show.out.find("localdomain:"), std::string::npos);

    // What the server reads: the same records through the library.
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
    PO_LOG_INFO log{};
    unsigned long size = sizeof log;
    ASSERT_EQ(cfg->GetProperty(POPROP_LOG, &log, &size), PO_OK);
    EXPECT_STREQ(log.szPath, "/var/log/tw.log");
    EXPECT_EQ(log.dwEnabled, 1u);
    EXPECT_EQ(log.dwMask, 0x1fu);
    PO_DIALUP_INFO dial{};
    // The call takes the buffer's size through this variable, so it is set anew for a record of
    // another type.
    size = sizeof dial;
    ASSERT_EQ(cfg->GetProperty(POPROP_DIALUP, &dial, &size), PO_OK);
    EXPECT_EQ(dial.nEnabled, 1);
    EXPECT_STREQ(dial.szEntry, "My Provider");
    cfg->Release();
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    EXPECT_EQ(bob->CheckPassword("bob-new"), PO_OK);
    bob->Release();
    CIMailBox* admin = nullptr;
    ASSERT_EQ(m_po->OpenUser("postmaster", admin), PO_OK);
    EXPECT_EQ(admin->CheckPassword("admin-secret"), PO_OK);
    admin->Release();
}

TEST_F(KorvopoTest, BadInputFailsClearlyAndChangesNothing)
{
    ASSERT_EQ(Run({"user", "add", "alice"}, "pw\n").code, 0);
    ASSERT_EQ(Run({"config", "log", "--path", "/var/log/a", "--enabled", "0", "--mask", "7"}).code, 0);
    const std::string longText(300, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string says; // a piece of the message
    };
    // The case with korvopo.in opens the very file StartKorvopo writes the input to. That run has
    // no input, so the file exists but is empty, which is a different failure from the missing
    // file above it.
    const Case cases[] = {
        {{"user", "add", "alice"}, "pw\n", "taken"},
        {{"user", "add", "ALICE"}, "pw\n", "taken"},
        {{"user", "add", "carol"}, "", "no password"},
        {{"user", "add", "carol"}, "\n", "must not be empty"},
        {{"user", "add", "bad name"}, "pw\n", "not allowed"},
        {{"user", "add", "../../x"}, "pw\n", "not allowed"},
        {{"user", "add", ".."}, "pw\n", "a dot may stand only between"},
        {{"alias", "add", "alice", "a/b"}, "", "not allowed"},
        {{"user", "add", "carol", "--display", longText}, "pw\n", "too long"},
        {{"user", "add", "carol", "--shoe", "1"}, "pw\n", "unknown option"},
        {{"user", "remove", "nobody"}, "", "no user named 'nobody'"},
        {{"user", "passwd", "nobody"}, "pw\n", "no user named 'nobody'"},
        {{"alias", "add", "nobody", "x"}, "", "no user named 'nobody'"},
        {{"alias", "add", "alice", "postmaster"}, "", "taken"},
        {{"alias", "remove", "alice", "zz"}, "", "no alias"},
        {{"config", "log", "--path", longText}, "", "too long"},
        {{"config", "log", "--enabled", "2"}, "", "0 or 1"},
        {{"config", "log", "--mask", "-1"}, "", "number"},
        {{"config", "log"}, "", "nothing to change"},
        {{"config", "routing", "--exception", "example.org"}, "", "DOMAIN=HOST"},
        {{"config", "routing", "--retry-minutes", "0"}, "", "number"},
        {{"config", "routing", "--use-dns", "1"}, "", "needs --dns"},
        {{"config", "routing", "--dns", "bad host!"}, "", "not a host"},
        {{"config", "localdomains", "a.example", "bad domain"}, "", "not a host"},
        {{"config", "localdomains", "a.example", "A.EXAMPLE"}, "", "twice"},
        {{"config", "nomailbox", "--mode", "3"}, "", "number"},
        {{"config", "nomailbox", "--mode", "0", "--forward", "nobody"}, "", "no mailbox"},
        {{"config", "nomailbox", "--mode", "1", "--folder", "/nonexistent/dir"}, "", "not a folder"},
        {{"config", "dialup", "--entry", longText}, "", "too long"},
        {{"config", "dialup", "--enabled", "1"}, "", "needs --entry"},
        {{"config", "frob"}, "", "unknown config command"},
        {{"frob"}, "", "unknown command"},
        {{"create", m_file, "--name", "Again", "--admin", "x"}, "pw\n", "already exists"},
        {{"--po", m_dir + "/missing.tpo", "user", "list"}, "", "missing.tpo"},
        {{"--po", m_dir + "/korvopo.in", "user", "list"}, "", "not a post office"},
    };
    const std::string before = Run({"config", "show"}).out + Run({"user", "list"}).out;
    // Passwords do not appear in what the two commands print, so the file's bytes are compared as
    // well.
    const std::string bytes = FileBytes(m_file);
    for (const Case& c : cases) {
        Result r = Run(c.args, c.input);
        // Exactly 1 is wanted: a crash would give 128 or more, and a program that could not be
        // started 127.
        EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.says;
        // rfind from position 0 matches just at the start, so the program's name must be the first
        // thing printed.
        EXPECT_EQ(r.err.rfind("korvopo: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted '" << c.says << "' in: " << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Run({"config", "show"}).out + Run({"user", "list"}).out, before);
    // Written as a comparison inside EXPECT_TRUE, because a failing EXPECT_EQ would print the
    // contents of both files.
    EXPECT_TRUE(FileBytes(m_file) == bytes);

    Result help = Run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("config routing"), std::string::npos);
    EXPECT_EQ(Run({}).code, 1);
}

TEST_F(KorvopoTest, TheLongestListOfLocalDomainsIsTakenAndOneMoreIsNot)
{
    // 65,535 names is what the record can count; checking them for
    // duplicates must not cost the square of that.
    std::vector<std::string> args{"config", "localdomains"};
    // Makes d0.example to d65534.example, which is 65,535 different names.
    for (int i = 0; i < 65535; ++i)
        args.push_back("d" + std::to_string(i) + ".example");
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string show = Run({"config", "show"}).out;
    size_t listed = 0;
    for (size_t at = show.find("localdomain: "); at != std::string::npos; at = show.find("localdomain: ", at + 1))
        ++listed;
    EXPECT_EQ(listed, 65535u);

    args.push_back("one.more.example");
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("too many domains"), std::string::npos) << r.err;
    // Takes the extra name off and replaces the last one, so the count is back at 65,535 and the
    // list is refused for the duplicate alone. The name repeats d17.example in capitals, far from
    // its twin, so neither comparing neighbours nor comparing exact bytes would find it.
    args.pop_back();
    args.back() = "D17.EXAMPLE";
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("'D17.EXAMPLE' is given twice"), std::string::npos) << r.err;
    // Neither refused list replaced the stored one.
    EXPECT_EQ(Run({"config", "show"}).out, show);
}

TEST_F(KorvopoTest, AnOpenPostOfficeSeesChangesMadeMeanwhile)
{
    ASSERT_EQ(Run({"user", "add", "alice"}, "first\n").code, 0);
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(m_po->GetServerConfig(cfg), PO_OK);
    CIMailBox* alice = nullptr;
    ASSERT_EQ(m_po->OpenUser("alice", alice), PO_OK);
    EXPECT_EQ(alice->CheckPassword("first"), PO_OK);

    // The handles cfg and alice were obtained before these three changes and are used again
    // afterwards without reopening. A value kept in memory since then would make the checks below
    // fail.
    ASSERT_EQ(Run({"config", "dialup", "--enabled", "1", "--entry", "Uplink"}).code, 0);
    ASSERT_EQ(Run({"user", "passwd", "alice"}, "second\n").code, 0);
    ASSERT_EQ(Run({"alias", "add", "alice", "ally"}).code, 0);

    PO_DIALUP_INFO dial{};
    unsigned long size = sizeof dial;
    ASSERT_EQ(cfg->GetProperty(POPROP_DIALUP, &dial, &size), PO_OK);
    EXPECT_STREQ(dial.szEntry, "Uplink");
    EXPECT_EQ(alice->CheckPassword("second"), PO_OK);
    CIMailBox* byAlias = nullptr;
    ASSERT_EQ(m_po->OpenMailBox("ally", byAlias), PO_OK);
    byAlias->Release();
    alice->Release();
    cfg->Release();
}

// A server whose writes follow each other without a pause (its delivery
// batches hold the file for a while each) still lets korvopo write: korvopo
// waits its turn and is never refused because the file is locked.
TEST_F(KorvopoTest, KorvopoWritesBesideAServerThatNeverPauses)
{
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CStorage queue;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, queue, box), PO_OK);
    box->Release();
    // Both are used by two threads at once, so they must be atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::thread server([&] {
        // The flag is looked at between batches, so a batch that has begun is also ended before
        // the thread stops. No sleep stands between EndBatch and the next BeginBatch; the one
        // inside the batch lengthens the time the file is held.
        while (!stop) {
            ASSERT_EQ(m_po->BeginBatch(), PO_OK) << GetLastPOError();
            const std::string name = PutElement(queue, "delivered");
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the rest of a long batch
            EXPECT_EQ(queue.DestroyElement(name.c_str()), PO_OK);
            ASSERT_EQ(m_po->EndBatch(1), PO_OK) << GetLastPOError();
            batches++;
        }
    });
    for (int cycle = 0; cycle < 3; cycle++) {
        const std::string user = "user" + std::to_string(cycle);
        Result add = Run({"user", "add", user}, "pw\n");
        EXPECT_EQ(add.code, 0) << cycle << ": " << add.err;
        Result remove = Run({"user", "remove", user});
        EXPECT_EQ(remove.code, 0) << cycle << ": " << remove.err;
        // Leaves the loop but not the test: the thread must still be stopped and joined, since
        // destroying a joinable std::thread ends the whole program.
        if (add.code != 0 || remove.code != 0)
            break;
    }
    stop = true;
    server.join();
    // Without a finished batch korvopo would have had no rival, and the results above would prove
    // nothing.
    EXPECT_GT(batches.load(), 0);
}

// How many writers of other processes say that they wait for the post office
// whose .lock file fd is open: each holds a lock on bytes of it.
static int Waiting(int fd)
{
    // The kernel reports one conflicting lock per question, so each answer splits the range and
    // both remaining sides are asked about in turn. With single bytes locked at 3 and 7, the first
    // answer may be 3, leaving bytes 0 to 2 and everything from 4 on; the second part then yields
    // 7, and the total is 2.
    int found = 0;
    std::vector<std::pair<off_t, off_t>> parts{{0, 0}}; // first byte, length (0: to the end)
    // The limit of 100 keeps the loop finite even if locks come and go while it asks.
    while (!parts.empty() && found < 100) {
        const auto [first, length] = parts.back();
        parts.pop_back();
        // The braces also zero l_pid, which the F_OFD_ commands require.
        struct flock probe {};
        // Asking for a write lock makes shared and exclusive locks both count as conflicts.
        // F_OFD_GETLK just asks; it takes no lock itself.
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = first;
        probe.l_len = length;
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            continue;
        found++;
        // The kernel has overwritten probe with the lock it found, which may begin before this
        // part. Then nothing is left on its lower side.
        if (probe.l_start > first)
            parts.emplace_back(first, probe.l_start - first);
        // A lock of length 0 reaches to the end, so nothing can follow it. Otherwise the rest runs
        // to the part's own end: for a part at 4 of length 6 and a lock on byte 5, after is 6 and
        // 4 + 6 - 6 = 4 bytes remain.
        const off_t after = probe.l_start + probe.l_len;
        if (probe.l_len > 0 && (length == 0 || after < first + length))
            parts.emplace_back(after, length == 0 ? 0 : first + length - after);
    }
    return found;
}

// A korvopo stopped (^Z, SIGSTOP) while it waits for its turn keeps saying
// that it waits. The server lets it go first once, for the longest it lets
// anyone, and not again while that wait lasts; a wait that begins later is
// waited for once in its turn.
TEST_F(KorvopoTest, AStoppedKorvopoCostsTheServerOneWaitForAsLongAsItStaysStopped)
{
    // The longest wait for another's turn is 2 s, so 0.4 s here.
    struct Scale {
        Scale() { tw::SetTimeScale(0.2); }
        // Being a destructor, it also runs when an ASSERT leaves the test early, so later tests in
        // this process get normal time back.
        ~Scale() { tw::SetTimeScale(1); }
    } scale;
    const auto turnWait = tw::Scaled(std::chrono::seconds(2));
    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CStorage queue;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, queue, box), PO_OK);
    box->Release();
    // Adds an element and removes it again, so the queue does not grow, and returns the time for
    // both. The checks compare it with three quarters of turnWait, 0.3 s: a write that let someone
    // go first takes longer, an ordinary one less.
    auto timedWrite = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(queue.DestroyElement(PutElement(queue, "delivered").c_str()), PO_OK) << GetLastPOError();
        return std::chrono::steady_clock::now() - start;
    };

    // A korvopo finds the file held by the server, says that it waits, and
    // is stopped.
    struct Stopped {
        pid_t pid;
        // Each child has its own folder, because two are alive at once and the names of their
        // output files are fixed.
        std::string dir;
    };
    std::vector<Stopped> stopped;
    const int lockFd = open((m_file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    // Cleans up however the test ends. SIGKILL also ends a stopped process, so no SIGCONT is
    // needed first. It holds a reference to the list and so sees children added later; the list is
    // declared before it and therefore outlives it.
    struct Reaper {
        std::vector<Stopped>& children;
        int fd;
        ~Reaper()
        {
            for (const Stopped& child : children) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, nullptr, 0);
            }
            close(fd);
        }
    } reaper{stopped, lockFd};
    // The batch keeps the file busy, so the new korvopo cannot finish and has to announce its
    // wait. It must be stopped before EndBatch; otherwise it could take its turn and be gone.
    auto stopAWaitingKorvopo = [&](const std::string& user) {
        ASSERT_EQ(m_po->BeginBatch(), PO_OK);
        const std::string dir = m_dir + "/" + user;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // During the second call the first korvopo is still counted, so the check is for one more
        // than before, not for one.
        const int before = Waiting(lockFd);
        // Put on the list before anything further can fail, so that Reaper finds it in any case.
        stopped.push_back({StartKorvopo({"user", "add", user}, "pw\n", dir), dir});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Waiting(lockFd) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(Waiting(lockFd), before + 1) << user << " never said that it waits";
        kill(stopped.back().pid, SIGSTOP);
        ASSERT_EQ(m_po->EndBatch(1), PO_OK);
    };
    stopAWaitingKorvopo("first");
    // An ASSERT inside the lambda returns from the lambda alone, so the test has to look for the
    // failure itself.
    if (HasFatalFailure())
        return;

    // The first write lets it go first; none after does, also once the
    // while the server used to ignore it (30 s) is over.
    EXPECT_GE(timedWrite(), turnWait * 3 / 4);
    // Scaled by 0.2 this is 7 s, which passes the 6 s that the 30 s come to.
    const auto until = std::chrono::steady_clock::now() + tw::Scaled(std::chrono::seconds(35));
    std::chrono::steady_clock::duration longest{};
    while (std::chrono::steady_clock::now() < until) {
        // Keeps the slowest write of the whole period, so a single repeated wait is enough to fail
        // the check.
        longest = std::max(longest, timedWrite());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(longest, turnWait * 3 / 4) << "a write waited for the stopped korvopo again";

    // Another korvopo that says it waits, while the first still does, is let
    // go first in its turn (and stopped too, so it takes no turn), once.
    stopAWaitingKorvopo("second");
    if (HasFatalFailure())
        return;
    EXPECT_GE(timedWrite(), turnWait * 3 / 4) << "the second korvopo was not let go first";
    // Both are still stopped and both still say that they wait, yet neither delays this write.
    EXPECT_LT(timedWrite(), turnWait * 3 / 4);

    // Let go, the stopped ones end as they began.
    for (const Stopped& child : std::exchange(stopped, {})) {
        // The exchange emptied the list before the loop began, so Reaper will not signal or wait
        // for a pid that FinishKorvopo has already collected and the system may have given to
        // another process.
        kill(child.pid, SIGCONT);
        Result late = FinishKorvopo(child.pid, child.dir);
        EXPECT_EQ(late.code, 0) << child.dir << ": " << late.err;
    }
}
