#include "server/app/ServerApp.h"
#include "tests/server/app/AppHome.h"

#include "platform/MessageBox.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/OutgoingQueueLock.h"
#include "server/core/StatusLines.h"
#include "platform/TimeScale.h"
#include "tests/platform/WaitFor.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Holds the outgoing queue from a thread of its own, as a long delivery
// would, until Release (or its end); the output worker's turn waits for it.
class OutgoingQueueHolder {
public:
    OutgoingQueueHolder()
        : m_thread([this] {
              std::lock_guard<std::timed_mutex> queue(OutgoingQueueLock());
              m_held.set_value();
              m_release.get_future().wait();
          })
    {
        m_held.get_future().wait();
    }
    ~OutgoingQueueHolder() { Join(); }
    void Release() { std::call_once(m_released, [this] { m_release.set_value(); }); }
    // Releases the queue and waits until the holder has let it go.
    void Join()
    {
        Release();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::promise<void> m_held, m_release;
    std::once_flag m_released;
    std::thread m_thread;
};

class ServerCommandsTest : public AppHomeTest {
protected:
    void SetUp() override
    {
        AppHomeTest::SetUp();
        Capture();
        CIPOManager* manager = nullptr;
        ASSERT_EQ(GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), 0);
        ASSERT_EQ(manager->Create((dir + "/po.tpo").c_str(), "admin", "secret", "Unit PO", 0), 0);
        CIPostOffice* po = nullptr;
        ASSERT_EQ(manager->Open(nullptr, nullptr, nullptr, po), 0);
        ASSERT_EQ(po->CreateUser("IMPORT", "pw", "Imports", "", 0), 0);
        po->Release();
        manager->Release();
    }

    std::string WriteFile(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static std::map<unsigned, bool> Enabled(CServerApp& app)
    {
        std::map<unsigned, bool> out;
        for (unsigned id : {ID_CONFIGURATION, ID_STATUS_DISPLAY, ID_START_SERVER, ID_STOP_SERVER, ID_SHUT_DOWN,
                            ID_HELP_FINDER, ID_APP_ABOUT, ID_EMPTY_OUTPUT, ID_IMPORT_MESSAGE})
            out[id] = app.IsCommandEnabled(id);
        return out;
    }

};

// An application whose TW listener thread cannot be made.
class NoTwListenerApp : public CServerApp {
public:
    bool m_bFail = false;

protected:
    bool StartTarnwickListener() override
    {
        if (m_bFail)
            AfxThrowResourceException();
        return CServerApp::StartTarnwickListener();
    }
};

TEST_F(ServerCommandsTest, MenuItemsFollowTheServersState)
{
    CServerApp app;
    ASSERT_TRUE(app.InitServer());
    using E = std::map<unsigned, bool>;
    E running{{ID_CONFIGURATION, true}, {ID_STATUS_DISPLAY, true}, {ID_START_SERVER, false},
              {ID_STOP_SERVER, true},   {ID_SHUT_DOWN, true},      {ID_HELP_FINDER, true},
              {ID_APP_ABOUT, true},     {ID_EMPTY_OUTPUT, true},   {ID_IMPORT_MESSAGE, true}};
    EXPECT_EQ(Enabled(app), running);

    app.m_bConfigOpen = true;
    E configuring = running;
    configuring[ID_CONFIGURATION] = configuring[ID_STATUS_DISPLAY] = configuring[ID_SHUT_DOWN] = false;
    EXPECT_EQ(Enabled(app), configuring);
    // A disabled command does nothing, however it arrives.
    app.OnCommand(ID_STATUS_DISPLAY);
    EXPECT_TRUE(boxes.empty());
    app.m_bConfigOpen = false;

    // Stop Server (answered OK), then Start Server is the one offered.
    app.OnCommand(ID_STOP_SERVER);
    EXPECT_EQ(boxes, std::vector<std::string>{"Do you want to Stop Server ?"});
    EXPECT_TRUE(app.m_bServerStopped);
    EXPECT_EQ(lines.back(), "Server stopped");
    E stopped = running;
    stopped[ID_START_SERVER] = true;
    stopped[ID_STOP_SERVER] = false;
    EXPECT_EQ(Enabled(app), stopped);
    app.OnCommand(ID_START_SERVER);
    EXPECT_FALSE(app.m_bServerStopped);
    EXPECT_EQ(lines.back(), "Server started");
    app.StopServer();
}

TEST_F(ServerCommandsTest, ImportQueuesTheFileWholeWhileStoppedAndItIsDeliveredOnStart)
{
    CServerApp app;
    ASSERT_TRUE(app.InitServer());
    app.StopServices();
    const std::string big = "Subject: big\r\n\r\n" + std::string(8192 - 16, 'b');
    ASSERT_EQ(big.size(), 8192u);
    struct Case {
        std::string text;
    } cases[] = {{""}, {big}};
    for (const Case& c : cases) {
        const std::string path = WriteFile("m.txt", c.text);
        const uint32_t before = app.m_nMessagesReceived;
        ASSERT_TRUE(app.ImportMessage(path.c_str()));
        EXPECT_EQ(lines.back(), "Import message from '" + path + "' ok");
        EXPECT_EQ(app.m_nMessagesReceived, before + 1);
    }
    // Both wait in the incoming queue as the import left them.
    CMailBox* in = app.m_pSmtpInBox;
    in->Rewind();
    std::vector<uint32_t> ends;
    while (CMessage* raw = in->GetNextMessage()) {
        CMessagePtr m(raw);
        EXPECT_EQ(m->m_strOriginProtocol, "IMPORT");
        EXPECT_EQ(m->m_sender.m_strAddress, "IMPORT");
        ASSERT_EQ(m->m_rcpts.GetSize(), 1);
        EXPECT_EQ(m->m_rcpts[0]->m_strAddress, "IMPORT@" + app.m_strMyHostName);
        EXPECT_EQ(m->m_rcpts[0]->m_nClass, 0);
        EXPECT_FALSE(m->GetMessageId().empty());
        ends.push_back(m->m_nEnd);
    }
    EXPECT_EQ(ends, (std::vector<uint32_t>{0, 8192}));

    if (!app.m_bTcpIp) {
        app.StopServer();
        GTEST_SKIP() << "the host name has no IPv4 address here";
    }
    // Started again, the worker delivers both to the IMPORT mailbox.
    app.StartServices();
    EXPECT_TRUE(WaitFor([&] {
        CMailBoxPtr box(CMailBox::Open("IMPORT"));
        return box && box->GetMessageCount() == 2;
    }));
    app.StopServer();
}

TEST_F(ServerCommandsTest, ImportRefusesWhatCannotBeRead)
{
    CServerApp app;
    ASSERT_TRUE(app.InitServer());
    EXPECT_FALSE(app.ImportMessage((dir + "/missing.txt").c_str()));
    EXPECT_EQ(lines.back(), "Import message: file open error '" + dir + "/missing.txt'");
    EXPECT_FALSE(app.ImportMessage(dir.c_str())); // a folder is no message
    EXPECT_EQ(lines.back(), "Import message: file open error '" + dir + "'");
    // A file whose reads fail (this one at its first byte) is no message,
    // not an empty one.
    EXPECT_FALSE(app.ImportMessage("/proc/self/mem"));
    EXPECT_EQ(lines.back(), "Import message: read error '/proc/self/mem'");
    // A host name that would break an SMTP command line makes no envelope.
    const std::string host = app.m_strMyHostName;
    app.m_strMyHostName = "mail\r\nRset";
    EXPECT_FALSE(app.ImportMessage(WriteFile("m.txt", "Subject: x\r\n\r\nx\r\n").c_str()));
    EXPECT_EQ(lines.back(), "Import message: the host name 'mail\\x0D\\x0ARset' cannot be used in an address");
    app.m_strMyHostName = host;
    EXPECT_EQ(app.m_nMessagesReceived, 0u);
    app.StopServer();
}

TEST_F(ServerCommandsTest, TheStopWaitsWithoutEndNeitherForWorkNorForTheWindow)
{
    CServerApp app;
    const double scale = tw::TimeScale();
    tw::SetTimeScale(0.01); // the 100 s limit becomes one second
    // The user-interface thread keeps running its events meanwhile.
    bool ran = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    // The work outlives the call: what it looks at must too.
    auto release = std::make_shared<std::atomic<bool>>(false);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(app.RunOffUiThread(
        [release] {
            while (!*release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        100000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_TRUE(ran);
    *release = true;
    EXPECT_TRUE(app.RunOffUiThread([] {}, 100000));
    tw::SetTimeScale(scale);
}

TEST_F(ServerCommandsTest, EmptyOutgoingQueueRemovesEveryQueuedMessage)
{
    CServerApp app;
    ASSERT_TRUE(app.InitServer());
    app.StopServices();
    for (int i = 0; i < 3; ++i) {
        CMessage m;
        m.CreateStream(true);
        m.Write("x\r\n");
        m.EndWrite();
        m.m_rcpts.Add(new CRcpt("a@example.net"));
        app.m_pSmtpOutBox->PutMessage(&m);
    }
    ASSERT_EQ(app.m_pSmtpOutBox->GetMessageCount(), 3);
    app.OnCommand(ID_EMPTY_OUTPUT);
    EXPECT_EQ(boxes, std::vector<std::string>{"All messages in the output que will delete!!! \n You are sure?"});
    EXPECT_EQ(app.m_pSmtpOutBox->GetMessageCount(), 0);
    EXPECT_FALSE(app.m_bDeleteAllOutput);
    app.StopServer();
}

// The output worker's turn waits for the outgoing queue, which the test
// holds: Stop Server gives up waiting while the stop goes on.
TEST_F(ServerCommandsTest, AStopThatOutlivesItsWaitHoldsBackStartStopAndShutDownUntilItEnds)
{
    OutgoingQueueHolder holder;
    CServerApp app;
    ASSERT_TRUE(app.InitServer());
    if (!app.m_bTcpIp) {
        holder.Join();
        app.StopServer();
        GTEST_SKIP() << "the host name has no IPv4 address here";
    }
    const double scale = tw::TimeScale();
    tw::SetTimeScale(0.01); // the stop's 100 s become one second
    app.OnCommand(ID_STOP_SERVER);
    tw::SetTimeScale(scale);
    EXPECT_EQ(lines.back(),
              "Stop Server: the mail workers (Input SMTP Mail, Input MAPI Mail, Output SMTP Mail) still running after "
              "100 seconds");
    EXPECT_TRUE(app.IsStopRunning());
    EXPECT_FALSE(app.IsCommandEnabled(ID_START_SERVER));
    EXPECT_FALSE(app.IsCommandEnabled(ID_STOP_SERVER));
    boxes.clear();
    app.OnCommand(ID_STOP_SERVER); // refused: not even asked
    app.OnCommand(ID_START_SERVER);
    EXPECT_TRUE(boxes.empty());

    // Shut Down waits for the stop that runs; nothing is stopped twice.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Release();
    });
    app.StopServer();
    later.join();
    holder.Join();
    EXPECT_FALSE(app.IsStopRunning());
    EXPECT_TRUE(app.m_bServerStopped);
    EXPECT_EQ(app.m_pOutputSmtpMail, nullptr);
    EXPECT_EQ(app.m_pPostOffice, nullptr);
}

// SIGTERM while Stop Server, or the undoing of a failed Start Server, is
// still waiting: the shut-down takes over, and the command that waited says
// nothing after "Server now will be shutdown" (no "Server stopped", no
// failure line, no box).
TEST_F(ServerCommandsTest, ASigtermDuringStopOrAFailedStartLeavesTheCommandSilent)
{
    for (bool start : {false, true}) {
        SCOPED_TRACE(start ? "failed Start Server" : "Stop Server");
        NoTwListenerApp app;
        ASSERT_TRUE(app.InitServer());
        if (!app.m_bTcpIp) {
            app.StopServer();
            GTEST_SKIP() << "the host name has no IPv4 address here";
        }
        if (start) {
            app.OnCommand(ID_STOP_SERVER);
            app.m_bFail = true;
        }
        // The output worker waits for the outgoing queue, which is held, so
        // the stop waits; the signal comes while it does, and lets it go.
        OutgoingQueueHolder holder;
        bool signalled = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                signalled = true;
                holder.Release();
                app.ShutDownNow(); // what SIGTERM and SIGINT run
            },
            Qt::QueuedConnection);
        boxes.clear();
        lines.clear();
        app.OnCommand(start ? ID_START_SERVER : ID_STOP_SERVER);
        holder.Join();
        EXPECT_TRUE(signalled);
        EXPECT_EQ(boxes.size(), 1u) << "only the question";
        ASSERT_FALSE(lines.empty());
        auto shutdown = std::find(lines.begin(), lines.end(), "Server now will be shutdown");
        ASSERT_NE(shutdown, lines.end());
        for (auto it = shutdown; it != lines.end(); ++it) {
            EXPECT_NE(*it, "Server stopped");
            EXPECT_EQ(it->rfind("Start Server failed", 0), std::string::npos) << *it;
            EXPECT_EQ(it->rfind("Stop Server:", 0), std::string::npos) << *it;
        }
        EXPECT_EQ(app.m_pPostOffice, nullptr); // the shut-down ran whole
        // The shut-down asked the event loop to end; that request must not
        // reach the next test's loops.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                  Qt::QueuedConnection);
        QCoreApplication::exec();
    }
}

TEST_F(ServerCommandsTest, AStartServerThatFailsSaysSoAndLeavesNothingRunning)
{
    NoTwListenerApp app;
    ASSERT_TRUE(app.InitServer());
    if (!app.m_bTcpIp) {
        app.StopServer();
        GTEST_SKIP() << "the host name has no IPv4 address here";
    }
    app.OnCommand(ID_STOP_SERVER);
    app.m_bFail = true;
    boxes.clear();
    app.OnCommand(ID_START_SERVER);
    const std::string failed = "Start Server failed: Windows resource not found or not createable";
    EXPECT_EQ(boxes, (std::vector<std::string>{"Do you want to Start Server ?", failed}));
    EXPECT_EQ(lines.back(), failed);
    EXPECT_TRUE(app.m_bServerStopped);
    EXPECT_TRUE(app.IsCommandEnabled(ID_START_SERVER));
    for (const void* left : {static_cast<const void*>(app.m_pInputSmtpMail), static_cast<const void*>(app.m_pInputMapiMail),
                             static_cast<const void*>(app.m_pOutputSmtpMail), static_cast<const void*>(app.m_pSmtpThread),
                             static_cast<const void*>(app.m_pPop3Thread), static_cast<const void*>(app.m_pDispatcher.load())})
        EXPECT_EQ(left, nullptr);

    // The next start makes the one set of services.
    app.m_bFail = false;
    app.OnCommand(ID_START_SERVER);
    EXPECT_EQ(lines.back(), "Server started");
    EXPECT_FALSE(app.m_bServerStopped);
    app.StopServer();
}

} // namespace
