/*
 * Runs the session framework end to end over loopback sockets. A listener thread accepts
 * connections and gives each its own thread with a CEchoServer, while outgoing CTestClient
 * sessions live on a shared thread that imitates the dispatcher. The registry of running
 * processors links the tests: they watch its counts, the status lines and the log to see that
 * sessions end by command, time-out, lost connection, exception or shut-down. Time-outs are
 * shortened by a global time scale, and several results are polled with WaitFor because sessions
 * end on other threads.
 */
#include "platform/CallTarget.h"
#include "platform/Exceptions.h"
#include "platform/TimeScale.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/MsgThread.h"
#include "server/core/Processor.h"
#include "server/core/ProcessorContext.h"
#include "server/core/ProcessorEntry.h"
#include "server/core/StatusLines.h"
#include "tests/platform/WaitFor.h"
#include "tests/server/core/TestPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A small line protocol: a greeting, then one reply per line.
//   "quit"   -> "+OK bye" and the end of the session
//   "boom"   -> an exception out of OnInput
//   "thread" -> a number naming the session's thread
//   other    -> "echo: <line>"
class CEchoServer : public CProcessor {
public:
    // The cap applies to input that has not been consumed yet, so it also limits how long a single
    // line may be.
    explicit CEchoServer(CProcessorContext* ctx) : CProcessor(ctx) { m_nMaxReceiveBuffer = 4096; }
    int GetKind() override { return PROC_KIND_TW_SERVER; }

    bool Start() override
    {
        // The accept happens on the session's own thread. On failure the status is set before
        // returning false, so that whoever started the session can tell the reason.
        if (!m_pContext->m_pListeningSocket->AcceptInto(*this)) {
            m_pContext->m_nStatus = CTX_STATUS_ACCEPT_FAILED;
            return false;
        }
        m_pContext->m_nStatus = CTX_STATUS_RUNNING;
        Reply("+OK ready");
        SetTimeout(60000);
        return true;
    }

    void OnInput() override
    {
        if (!HasLine())
            return;
        size_t at;
        // One read may bring several lines. IsEnded is asked before each one, so lines behind a
        // "quit" are not answered, and an unfinished line stays in the buffer until its LF
        // arrives.
        while (!IsEnded() && (at = m_strBuffer.find('\n')) != std::string::npos) {
            std::string line = m_strBuffer.substr(0, at);
            // The line leaves the buffer before it is handled, so it is not seen again even when
            // Handle throws.
            m_strBuffer.erase(0, at + 1);
            // The CR is removed only once the LF is there, so a CR LF pair split over two reads
            // works like a whole one.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            Handle(line);
        }
    }

    void OnTimeout() override { EndSession(); }
    int Destroy() override { return DestroyWithContext(); }

private:
    // The idle timer is restarted by an echoed line only; "thread" leaves it running. "quit"
    // replies first, because nothing can be sent after the session has ended.
    void Handle(const std::string& line)
    {
        if (line == "quit") {
            Reply("+OK bye");
            EndSession();
        } else if (line == "boom") {
            throw CFileException(CFileException::generic, -1, "boom");
        } else if (line == "thread") {
            Reply(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
        } else {
            Reply("echo: " + line);
            SetTimeout(60000);
        }
    }
    void Reply(const std::string& text)
    {
        std::string out = text + "\r\n";
        // A partly sent reply counts as an error too. The exception leaves OnInput and ends the
        // session in the same way as "boom".
        if (Send(out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
            throw CFileException(CFileException::generic, GetLastError(), "Winsock: Send");
    }
};

// Globals, because the registered factory passes nothing but the context to the client's
// constructor. SetUp stores the port the system chose, and one test clears the flag to make Start
// fail.
unsigned g_nPort = 0;
bool g_bClientConnects = true;

// An outgoing session in the way the dispatcher window thread runs them.
class CTestClient : public CProcessor {
public:
    explicit CTestClient(CProcessorContext* ctx) : CProcessor(ctx) {}
    int GetKind() override { return PROC_KIND_SMTP_DELIVERY; }
    bool Start() override
    {
        if (!g_bClientConnects || !ConnectTo("127.0.0.1", g_nPort))
            return false;
        // Handle and status are set only after the connection stands, so a failed start leaves the
        // context without them.
        m_pContext->m_hHandle = m_done.Handle();
        m_pContext->m_nStatus = CTX_STATUS_RUNNING;
        SetTimeout(300000);
        return true;
    }
    void OnInput() override
    {
        if (HasLine())
            m_strBuffer.clear();
    }
    void OnTimeout() override { EndSession(); }
    // Destroys the session at once only on the thread it lives on. From another thread it merely
    // sets the mark, since the owning thread may be using the object at that moment. After Destroy
    // no member may be touched.
    void EndSession() override
    {
        if (m_pContext->m_pThread && m_pContext->m_pThread->IsCurrentThread())
            Destroy();
        else
            m_bEnded = true; // the dispatcher window destroys it
    }
    int Destroy() override { return DestroyWithContext(); }

private:
    // Manual reset and not signalled at first. The event is a member, so its handle is valid only
    // as long as the session exists.
    CEvent m_done{false, true};
};

class CTestListener : public CListenerThread {
public:
    // Port 0 lets the system pick a free port, so test runs do not collide.
    explicit CTestListener(unsigned port = 0) : CListenerThread("TW", CTX_TW_SERVER), m_nPort(port) {}
    // The thread calls the virtual functions of this class, so it has to stop here, before the
    // base destructor takes the overrides and m_nPort away.
    ~CTestListener() override { StopThread("CTestListener"); }
    std::string ListenAddress() override { return "127.0.0.1"; }
    unsigned ListenPort() override { return m_nPort; }
    unsigned m_nPort;
};

// A thread that outgoing sessions live on, as on the SMTP dispatcher
// window's: when it ends, the sessions still on it are destroyed there.
class CSessionThread : public CMsgThread {
public:
    // Stopping in this destructor, and not in the base class, makes sure the ExitInstance below
    // still runs and clears the thread's sessions.
    ~CSessionThread() override { StopThread("CSessionThread"); }
    bool InitInstance() override { return true; }
    int ExitInstance() override
    {
        DestroyProcessorsOfThread(this);
        return 0;
    }
};

class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scale is global to the process, so the old value is kept and put back by TearDown.
        m_savedScale = tw::TimeScale();
        tw::SetTimeScale(0.01); // a minute of idle time is 0.6 s
        // mkdtemp writes the final name into its argument, which therefore has to be an array and
        // not a literal.
        char tmpl[] = "/tmp/twframeworkXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        ASSERT_TRUE(KORVOLogInit((m_dir + "/server.log").c_str(), LOG_INET | LOG_UNEXPERROR));
        // The view is called from session and listener threads while the test thread reads the
        // list, so both sides take the mutex. It captures this, so it must be removed before the
        // fixture goes.
        SetStatusLineView([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status.push_back(line);
        });
        // Both classes are registered before the listener starts, because a connection may come in
        // as soon as the port is open.
        RegisterProcessorClass(
            CTX_TW_SERVER, [](CProcessorContext* c) -> CProcessor* { return new CEchoServer(c); },
            [](CListeningSocket* l) { AcceptConnection(l, CTX_TW_SERVER); });
        RegisterProcessorClass(CTX_SMTP_CLIENT, [](CProcessorContext* c) -> CProcessor* { return new CTestClient(c); });
        m_listener.reset(StartThread<CTestListener>());
        ASSERT_TRUE(m_listener);
        // The socket belongs to the listener's thread, so it is asked there. Call returns after
        // the function has run, which makes g_nPort usable by the tests.
        ASSERT_TRUE(m_listener->CallTarget()->Call([this] {
            std::string address;
            ASSERT_TRUE(m_listener->m_pListener->GetSockName(address, g_nPort));
        }));
    }

    void TearDown() override
    {
        // Sessions end first, then the listener, so that the count can be checked. Only then are
        // the view and the log taken away, as ending threads may still write to them, and the
        // directory goes after the log is closed.
        EndAllProcessors();
        m_listener.reset();
        EXPECT_EQ(GetProcessorCount(), 0);
        SetStatusLineView(nullptr);
        LogDone();
        std::system(("rm -rf '" + m_dir + "'").c_str());
        tw::SetTimeScale(m_savedScale);
    }

    bool StatusSeen(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_status)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool LogHas(const std::string& text)
    {
        // Opens the file anew on each call, so lines written since the last call are found.
        std::ifstream in(m_dir + "/server.log", std::ios::binary);
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<CTestListener> m_listener;
    std::mutex m_mutex;
    std::vector<std::string> m_status;
    std::string m_dir;
    double m_savedScale = 1;
};

TEST_F(Framework, ManyConcurrentConnectionsEachRunOnTheirOwnThreadAndAreCountedByKind)
{
    tw::SetTimeScale(1); // no idle time-out while the peers line up
    constexpr int kPeers = 40;
    std::vector<std::unique_ptr<TestPeer>> peers;
    // One after the other (the listen backlog is 5), all open at once.
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<TestPeer>(g_nPort));
        ASSERT_TRUE(peers.back()->Connected());
        // The greeting proves that the connection was accepted, which frees its place in the
        // backlog before the next peer connects.
        ASSERT_EQ(peers.back()->ReadLine(), "+OK ready");
    }
    std::set<std::string> threads;
    for (auto& peer : peers) {
        ASSERT_TRUE(peer->Send("thread\r\n"));
        threads.insert(peer->ReadLine());
    }
    // All sessions are still open, so no thread id can have been reused: 40 different values mean
    // 40 threads.
    EXPECT_EQ(threads.size(), static_cast<size_t>(kPeers));
    EXPECT_EQ(GetProcessorCount(), kPeers);

    // The caller sets the size member and zeroes the counters. Two calls add up to 2 * 40 = 80.
    PROCESSOR_COUNTS counts{sizeof(PROCESSOR_COUNTS), {}};
    CountProcessorsByKind(&counts);
    CountProcessorsByKind(&counts); // adds: twice without zeroing counts twice
    EXPECT_EQ(counts.anCount[PROC_KIND_TW_SERVER], 2u * kPeers);
    for (int kind = 0; kind < 10; ++kind)
        if (kind != PROC_KIND_TW_SERVER) {
            EXPECT_EQ(counts.anCount[kind], 0u) << kind;
        }

    for (auto& peer : peers) {
        ASSERT_TRUE(peer->Send("quit\r\n"));
        EXPECT_EQ(peer->ReadLine(), "+OK bye");
        EXPECT_TRUE(peer->WaitClosed());
    }
    // A peer can see its connection closed before the session has left the registry, so the count
    // is polled.
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 0; }));
    // Ended on its own thread: the socket is closed first, so the line's id
    // is the invalid handle.
    EXPECT_TRUE(StatusSeen("ID=-1 > EndSession ID="));
    EXPECT_TRUE(StatusSeen("ExitInstance ID="));
    EXPECT_TRUE(LogHas(", End Session"));
}

TEST_F(Framework, LinesEndWithCrLfOrALoneLfAndPartialLinesWaitInTheBuffer)
{
    struct Case {
        std::vector<std::string> pieces;
        std::string reply;
    } cases[] = {
        {{"crlf\r\n"}, "echo: crlf"},
        {{"lf\n"}, "echo: lf"},
        {{"spl", "it\r", "\n"}, "echo: split"},
        {{"t", "r", "i", "c", "k", "l", "e", "\n"}, "echo: trickle"},
    };
    TestPeer peer(g_nPort);
    ASSERT_EQ(peer.ReadLine(), "+OK ready");
    for (const Case& c : cases) {
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(peer.Send(piece));
            // The longest row has 8 pieces, about 160 ms in all, well inside the 0.6 s idle limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // separate reads
        }
        EXPECT_EQ(peer.ReadLine(), c.reply);
    }
    // Nothing more was answered: each partial piece only waited.
    ASSERT_TRUE(peer.Send("last\n"));
    EXPECT_EQ(peer.ReadLine(), "echo: last");
}

TEST_F(Framework, AnIdleSessionTimesOutOnTheTimeScale)
{
    TestPeer peer(g_nPort);
    ASSERT_EQ(peer.ReadLine(), "+OK ready");
    // The peer stays silent, so the 60000 ms set in Start pass in 60000 * 0.01 = 600 ms.
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 0; }));
    EXPECT_TRUE(StatusSeen("TIMEOUT, processor will be destroyed"));
    EXPECT_TRUE(LogHas(", TIMEOUT, processor will be destroyed"));
    // A tick for a timer that is no longer anybody's does nothing.
    CProcessor::TimerProc(0xFFFFFFF0u);
}

TEST_F(Framework, AClosedPeerEndsItsSession)
{
    {
        TestPeer peer(g_nPort);
        ASSERT_EQ(peer.ReadLine(), "+OK ready");
        // Waits until the session is registered; otherwise the count of 0 below might be reached
        // before the session had begun.
        ASSERT_TRUE(WaitFor([] { return GetProcessorCount() == 1; }));
    }
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 0; }));
    EXPECT_TRUE(StatusSeen("Connection lost, client will be destroyed"));
    EXPECT_TRUE(LogHas(", Connection lost, client will be destroyed"));
}

TEST_F(Framework, AnExceptionInInputEndsOnlyItsOwnSession)
{
    TestPeer a(g_nPort), b(g_nPort);
    ASSERT_EQ(a.ReadLine(), "+OK ready");
    ASSERT_EQ(b.ReadLine(), "+OK ready");
    ASSERT_TRUE(a.Send("boom\r\n"));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(LogHas("THREAD_CATCH:CClientSocket::OnReceive: File-specific exception"));
    ASSERT_TRUE(b.Send("still here\r\n"));
    EXPECT_EQ(b.ReadLine(), "echo: still here");
    TestPeer c(g_nPort);
    EXPECT_EQ(c.ReadLine(), "+OK ready") << "the listener goes on";
    // The session of a is gone, those of b and c remain.
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 2; }));
}

TEST_F(Framework, EndAllProcessorsEndsEverySessionEvenWhileSomeAreEndingThemselves)
{
    constexpr int kPeers = 12;
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<TestPeer>(g_nPort));
        ASSERT_EQ(peers.back()->ReadLine(), "+OK ready");
    }
    ASSERT_EQ(GetProcessorCount(), kPeers);
    // Six of the twelve sessions get a "quit". The result of Send is ignored, since either side
    // may win the race.
    for (int i = 0; i < kPeers; i += 2)
        peers[i]->Send("quit\r\n"); // these race with the shut-down
    EXPECT_TRUE(EndAllProcessors());
    // Checked without polling: a true result means that the sessions have already left the
    // registry.
    EXPECT_EQ(GetProcessorCount(), 0);
    for (auto& peer : peers)
        EXPECT_TRUE(peer->WaitClosed());
}

// A session that never ends holds EndAllProcessors for its 100 s only, and
// the log names what was left, by kind.
TEST_F(Framework, EndAllProcessorsNamesTheSessionsThatNeverEnd)
{
    // Creating the entry is enough to register it, without thread or socket. Its empty EndSession
    // ignores the request to stop.
    struct Stuck : CProcessorEntry {
        int GetKind() override { return PROC_KIND_SMTP_SERVER; }
        void EndSession() override {}
    };
    auto stuck = std::make_unique<Stuck>();
    // At this scale the wait of 100 s takes 0.1 s.
    tw::SetTimeScale(0.001);
    EXPECT_FALSE(EndAllProcessors());
    EXPECT_EQ(DescribeProcessors(), "1 SMTP server");
    EXPECT_TRUE(LogHas("EndAllProcessors: sessions still running after 100 s: 1 SMTP server; the shut-down goes on "
                       "without them"));
    // Destroying the entry removes it from the registry, so the EndAllProcessors in TearDown does
    // not wait for it again.
    stuck.reset();
    EXPECT_EQ(DescribeProcessors(), "none");
}

TEST_F(Framework, ALineLongerThanTheReceiveBufferCapEndsTheSession)
{
    TestPeer fits(g_nPort);
    ASSERT_EQ(fits.ReadLine(), "+OK ready");
    // 3000 characters and the CR LF stay below the cap of 4096; the 10000 sent further down exceed
    // it.
    std::string line(3000, 'x');
    ASSERT_TRUE(fits.Send(line + "\r\n"));
    EXPECT_EQ(fits.ReadLine(), "echo: " + line);

    TestPeer flood(g_nPort);
    ASSERT_EQ(flood.ReadLine(), "+OK ready");
    flood.Send(std::string(10000, 'y')); // no line end, more than the cap
    EXPECT_TRUE(flood.WaitClosed());
    EXPECT_TRUE(LogHas("Input line too long"));
    EXPECT_TRUE(WaitFor([] { return GetProcessorCount() == 1; }));
}

TEST_F(Framework, OutgoingSessionsLiveOnTheDispatcherThreadAndEndHarmlesslyWhenItIsGone)
{
    std::unique_ptr<CSessionThread> dispatcher(StartThread<CSessionThread>());
    ASSERT_TRUE(dispatcher);
    HANDLE handle = nullptr;
    CProcessorContext* context = nullptr;
    // The context is made and started on the dispatcher's thread, which is how the session comes
    // to belong to that thread. Call waits, so the captured locals can be read right after it.
    ASSERT_TRUE(dispatcher->CallTarget()->Call([&] {
        context = NewClientContext(nullptr);
        handle = context->StartSmtpClient(nullptr);
    }));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(context->m_pThread, dispatcher.get());
    ASSERT_TRUE(WaitFor([] { return GetProcessorCount() == 2; })); // client and server side

    // No peer to reach: no session, the context stays with the caller.
    g_bClientConnects = false;
    // Starts with a value other than null, so the null checked below must come from
    // StartSmtpClient.
    HANDLE none = INVALID_HANDLE_VALUE;
    CProcessorContext* failed = nullptr;
    ASSERT_TRUE(dispatcher->CallTarget()->Call([&] {
        failed = NewClientContext(nullptr);
        none = failed->StartSmtpClient(nullptr);
    }));
    g_bClientConnects = true;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(failed->m_pProcessor, nullptr);
    // After a failed start the caller still owns the context. The successful one belongs to its
    // session and is not deleted here.
    delete failed;
    EXPECT_EQ(GetProcessorCount(), 2);

    // The dispatcher thread ends: the session still on it goes with it.
    dispatcher.reset();
    PROCESSOR_COUNTS counts{sizeof(PROCESSOR_COUNTS), {}};
    CountProcessorsByKind(&counts);
    EXPECT_EQ(counts.anCount[PROC_KIND_SMTP_DELIVERY], 0u);
    EXPECT_TRUE(EndAllProcessors());
}

TEST_F(Framework, AListenerThatCannotBindReportsAndStopsAtOnce)
{
    std::unique_ptr<CTestListener> second(new CTestListener(g_nPort));
    // Created suspended so that automatic deletion can be switched off before the thread runs.
    // Otherwise the thread object could delete itself at its end and the unique_ptr would free it
    // a second time.
    ASSERT_TRUE(second->CreateThread(CREATE_SUSPENDED));
    second->m_bAutoDelete = false;
    second->ResumeThread();
    EXPECT_TRUE(second->WaitForThread(20000)) << "the start step failed, the thread ended";
    // 98 is the Linux error for an address already in use: the fixture's listener has the port.
    EXPECT_TRUE(StatusSeen("Windows sockets for TW wasn't created, error #98"));
    EXPECT_TRUE(LogHas("Windows sockets for TW wasn't created, error #98"));
    second.reset(); // returns at once
    TestPeer peer(g_nPort);
    EXPECT_EQ(peer.ReadLine(), "+OK ready") << "the first listener is untouched";
}

} // namespace
