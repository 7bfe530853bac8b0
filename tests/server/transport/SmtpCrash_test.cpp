// A message acknowledged with "250 Data Ok" is on disk: the server process
// is killed with SIGKILL while a client sends message after message, and
// every message that was acknowledged is in the incoming queue, once.
#include "tests/server/transport/SmtpServerFixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Set only in the environment handed to the child. Its value is the scratch directory, and its
// absence makes Serve skip itself in an ordinary run of the tests.
const char* kChildDir = "TW_SMTP_CRASH_DIR";

// Parent and child both call this with the same directory, so both resolve the XDG paths to the
// same place. Only the run directory is created here.
void UseHome(const std::string& dir)
{
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    std::filesystem::create_directories(dir + "/run");
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// The server side, run in a child process of the test below; it serves
// until it is killed.
TEST(SmtpCrashChild, Serve)
{
    const char* dir = getenv(kChildDir);
    if (!dir)
        GTEST_SKIP() << "runs only as the child of SmtpCrash";
    UseHome(dir);
    RegisterServerStrings();
    CServerContext app;
    app.m_strMyHostName = "mail.test";
    app.m_strMyInternetAddress = "127.0.0.1";
    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    ASSERT_EQ(GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
    ASSERT_EQ(manager->Open(nullptr, nullptr, nullptr, po), PO_OK);
    SetMessagePostOffice(po);
    CStorage storage;
    CIMailBox* box = nullptr;
    ASSERT_EQ(po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, box), PO_OK);
    app.m_pSmtpInBox = new CMailBox(storage, box, "SmtpIn");
    RegisterSmtpServer();
    std::unique_ptr<SmtpTestListener> listener(StartThread<SmtpTestListener>());
    ASSERT_TRUE(listener);
    unsigned port = 0;
    // The lambda writes to the local port by reference, so the code below relies on Call having
    // run it before returning.
    ASSERT_TRUE(listener->CallTarget()->Call([&] {
        std::string address;
        listener->m_pListener->GetSockName(address, port);
    }));
    {
        // The inner block closes the stream, and so flushes the number, before the rename.
        std::ofstream out(std::string(dir) + "/port.tmp");
        out << port << "\n";
    }
    // A rename within one directory is atomic: the parent, which polls for "port", finds either no
    // file or the complete number.
    std::filesystem::rename(std::string(dir) + "/port.tmp", std::string(dir) + "/port");
    for (;;)
        pause();
}

TEST(SmtpCrash, AcknowledgedMessagesSurviveSigkill)
{
    char pattern[] = "/tmp/twsmtp-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    UseHome(dir);
    {
        CIPOManager* manager = nullptr;
        ASSERT_EQ(GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
        ASSERT_EQ(manager->Create((dir + "/po.tpo").c_str(), "admin", "admin-pass", "Crash Office", 0), PO_OK);
        manager->Release();
    }

    // Everything the child needs is made before the fork: only exec after it.
    std::vector<std::string> env;
    // Copied after UseHome, so the child inherits the XDG settings as well.
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildDir) + "=" + dir);
    std::vector<char*> envp;
    // envp points into the strings held by env, so env must not grow or change from here until the
    // exec.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Runs this same test binary again, with the filter picking out the serving test. If exec
        // fails the child leaves with 127, no port file appears, and the wait below fails after 60
        // seconds.
        execle("/proc/self/exe", "transport_tests", "--gtest_filter=SmtpCrashChild.Serve", nullptr, envp.data());
        _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir + "/port"); }, std::chrono::seconds(60)));
    unsigned port = unsigned(std::stoul(ReadFile(dir + "/port")));

    // Messages one after another; the kill falls while one is on its way.
    std::set<int> acknowledged;
    {
        SmtpPeer peer(port);
        ASSERT_TRUE(peer.Connected());
        // Two greeting lines are consumed first, or the reply to HELO would be compared with one
        // of them.
        ASSERT_FALSE(peer.Line().empty());
        ASSERT_FALSE(peer.Line().empty());
        ASSERT_TRUE(peer.Say("HELO c\r\n", "250 mail.test Hello c, pleased to meet you\r\n"));
        const int killAt = 25;
        for (int n = 1; n <= killAt; ++n) {
            ASSERT_TRUE(peer.Say("MAIL FROM:<a@b>\r\n", "250 a@b Sender Ok\r\n"));
            ASSERT_TRUE(peer.Say("RCPT TO:<bob>\r\n", "250 bob Recipient Ok\r\n"));
            ASSERT_TRUE(peer.Say("DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
            // The number in the subject identifies the message when the queue is read back.
            std::string text = "Subject: " + std::to_string(n) + "\r\n\r\n" + std::string(2000, 'x') + "\r\n.\r\n";
            ASSERT_TRUE(peer.Send(text));
            // Message 25 is sent whole but its reply is never read, so acknowledged ends up
            // holding 1 to 24 and 25 may or may not be stored.
            if (n == killAt) {
                kill(child, SIGKILL);
                break;
            }
            ASSERT_TRUE(peer.Expect("250 Data Ok\r\n"));
            acknowledged.insert(n);
        }
    }
    int status = 0;
    // Reaps the child, so it is gone before the post office is opened again; the status shows that
    // a signal ended it rather than an exit of its own.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opened again, as a restarted server would.
    RegisterServerStrings();
    CServerContext app;
    CIPOManager* manager = nullptr;
    CIPostOffice* po = nullptr;
    ASSERT_EQ(GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
    ASSERT_EQ(manager->Open(nullptr, nullptr, nullptr, po), PO_OK);
    SetMessagePostOffice(po);
    // A multiset, because a plain set would hide a message stored twice.
    std::multiset<int> queued;
    {
        CStorage storage;
        CIMailBox* box = nullptr;
        ASSERT_EQ(po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, box), PO_OK);
        CMailBox inbox(storage, box, "SmtpIn");
        box->Release();
        inbox.Rewind();
        while (CMessage* m = inbox.GetNextMessage()) {
            // Frees the message on each pass, also when an ASSERT returns early.
            std::unique_ptr<CMessage> hold(m);
            COleStream s;
            ASSERT_EQ(po->OpenStream(s, m->GetBodyName().c_str(), 0), PO_OK);
            std::string text(size_t(s.GetLength()), '\0');
            text.resize(s.Read(text.data(), text.size()));
            po->CloseStream(s);
            ASSERT_EQ(text.compare(0, 9, "Subject: "), 0) << text;
            // Skips the nine characters of "Subject: "; stoi stops at the line end, so "Subject:
            // 7" followed by CRLF gives 7.
            queued.insert(std::stoi(text.substr(9)));
        }
    }
    // A count of 0 is a lost message, 2 a duplicate.
    for (int n : acknowledged)
        EXPECT_EQ(queued.count(n), 1u) << "message " << n;
    // Also covers message 25, which is not in acknowledged.
    for (int n : queued)
        EXPECT_EQ(queued.count(n), 1u) << "message " << n << " stored twice";
    // At most 24 + 1 = 25 entries: only the message in flight may be there without an
    // acknowledgement.
    EXPECT_LE(queued.size(), acknowledged.size() + 1);
    SetMessagePostOffice(nullptr);
    po->Release();
    manager->Release();
    std::error_code ec;
    // With the error code, a failed cleanup does not throw and fail the test.
    std::filesystem::remove_all(dir, ec);
}
