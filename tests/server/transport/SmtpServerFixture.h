/*
 * Tests derive from the fixture, whose SetUp builds a post office in a temporary directory, points
 * the server's global settings at it and starts the listener. Connect returns a client that has
 * already consumed the greeting, so the first Say lines up with the first reply. Messages a
 * session accepts are read back with TakeQueue, through the same mailbox object the server uses.
 * TearDown has to end the sessions and the listener before it frees the objects they work on.
 */
#pragma once
// A real SMTP session on a loopback port: the application object with a
// fixed host name, a fresh post office with its incoming queue, the log,
// and a listener thread that starts one CSmtpServer per connection. The
// client reads bytes exactly as the server sent them.
#include "platform/CallTarget.h"
#include "platform/TimeScale.h"
#include "postoffice/PostOffice.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/core/StatusLines.h"
#include "server/transport/SmtpServer.h"
#include "tests/platform/LoopbackClient.h"
#include "tests/platform/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SmtpTestListener : public CListenerThread {
public:
    SmtpTestListener() : CListenerThread("SMTP", CTX_SMTP_SERVER) {}
    // Stopped here, while the object is still an SmtpTestListener: once the base destructor runs,
    // virtual calls no longer reach the overrides below.
    ~SmtpTestListener() override { StopThread("SmtpTestListener"); }
    std::string ListenAddress() override { return "127.0.0.1"; }
    // Port 0 lets the system pick a free port; SetUp reads the real number back from the socket.
    unsigned ListenPort() override { return 0; }
};

// The client side of a transcript.
class SmtpPeer : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // The next line with its end as sent; "" on time-out or close.
    std::string Line()
    {
        std::string line;
        TakeUntil("\n", std::chrono::steady_clock::now() + std::chrono::seconds(30), line);
        return line;
    }
    // Exactly these bytes come next.
    ::testing::AssertionResult Expect(const std::string& exact)
    {
        std::string got;
        // Whole lines are joined until enough bytes are in, so a multi-line reply is compared as
        // one string. An empty expectation reads nothing and succeeds at once; silence is what
        // Quiet tests.
        while (got.size() < exact.size()) {
            std::string line = Line();
            if (line.empty())
                break;
            got += line;
        }
        if (got == exact)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected\n[" << exact << "]\ngot\n[" << got << "]";
    }
    // Sends one command and expects exactly this reply.
    ::testing::AssertionResult Say(const std::string& command, const std::string& reply)
    {
        if (!Send(command))
            return ::testing::AssertionFailure() << "send failed: " << command;
        return Expect(reply);
    }
    // True when nothing arrives within the time given.
    bool Quiet(std::chrono::milliseconds limit)
    {
        // Bytes left over from an earlier read also make this false, as does a close.
        Fill(std::chrono::steady_clock::now() + limit);
        return m_buffer.empty() && !m_bClosed;
    }
};

class SmtpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/twsmtp-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        std::filesystem::create_directories(m_dir + "/run");
        RegisterServerStrings();
        m_app = std::make_unique<CServerContext>();
        m_app->m_strMyHostName = "mail.test";
        m_app->m_strMyInternetAddress = "127.0.0.1";
        // The callback captures the fixture, so TearDown must unset it before the fixture goes.
        SetStatusLineView([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_statusMutex);
            m_status.push_back(line);
        });
        ASSERT_EQ(GetPOManager(m_manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
        ASSERT_EQ(m_manager->Create((m_dir + "/po.tpo").c_str(), "admin", "admin-pass", "Test Office", 0), PO_OK);
        ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK);
        ASSERT_EQ(m_po->GetServerConfig(m_config), PO_OK);
        m_app->m_pPostOffice = m_po;
        // One reference goes to the context through Adopt; this extra one backs the Release of
        // m_config in TearDown.
        m_config->AddRef();
        m_app->SetServerConfig(CServerConfigRef::Adopt(m_config));
        SetMessagePostOffice(m_po);
        CStorage storage;
        CIMailBox* box = nullptr;
        ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, storage, box), PO_OK);
        m_app->m_pSmtpInBox = new CMailBox(storage, box, "SmtpIn");
        box->Release();
        ASSERT_TRUE(KORVOLogInit((m_dir + "/server.log").c_str(), LOG_MAIL | LOG_INET | LOG_UNEXPERROR));
        RegisterSmtpServer();
        // Started last, since a session may use the post office, the incoming queue and the log as
        // soon as a client connects.
        m_listener.reset(StartThread<SmtpTestListener>());
        ASSERT_TRUE(m_listener);
        // A failing ASSERT in the lambda leaves only the lambda, but the fatal failure it records
        // still keeps the test body from running.
        ASSERT_TRUE(m_listener->CallTarget()->Call([this] {
            std::string address;
            ASSERT_TRUE(m_listener->m_pListener->GetSockName(address, m_port));
        }));
    }

    void TearDown() override
    {
        EndAllProcessors();
        m_listener.reset();
        SetStatusLineView(nullptr);
        // The free-space hook and the time scale are process-wide; left changed, they would carry
        // over into the next test.
        CSmtpServer::s_freeSpace = m_savedFreeSpace;
        tw::SetTimeScale(1);
        LogDone();
        delete m_app->m_pSmtpInBox;
        m_app->m_pSmtpInBox = nullptr;
        SetMessagePostOffice(nullptr);
        // TearDown also runs after an ASSERT has cut SetUp short, so these pointers may still be
        // null.
        if (m_config)
            m_config->Release();
        if (m_po)
            m_po->Release();
        if (m_manager)
            m_manager->Release();
        m_app.reset();
        // With an error code remove_all reports a failure instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // A connected client that has read the two greeting lines.
    std::unique_ptr<SmtpPeer> Connect()
    {
        auto peer = std::make_unique<SmtpPeer>(m_port);
        EXPECT_TRUE(peer->Connected());
        // Each call replaces the greeting, so with several clients m_greeting holds the latest
        // one's.
        m_greeting = peer->Line();
        m_greeting += peer->Line();
        return peer;
    }

    // Every message of the incoming queue, in order, with its text.
    struct Queued {
        std::unique_ptr<CMessage> message;
        std::string text;
    };
    // Messages are removed as they are read, so a second call returns only what was queued since.
    // One without a body name gets an empty text.
    std::vector<Queued> TakeQueue()
    {
        std::vector<Queued> out;
        CMailBox* box = m_app->m_pSmtpInBox;
        box->Rewind();
        while (CMessage* m = box->GetNextMessage()) {
            Queued q;
            q.message.reset(m);
            if (!m->GetBodyName().empty()) {
                COleStream s;
                EXPECT_EQ(m_po->OpenStream(s, m->GetBodyName().c_str(), 0), PO_OK);
                q.text.resize(size_t(s.GetLength()));
                // Cuts the text to what was really read: with a length of 100 and 60 bytes read,
                // 60 remain instead of 40 trailing NULs.
                q.text.resize(s.Read(q.text.data(), q.text.size()));
                m_po->CloseStream(s);
            }
            box->RemoveCurrentMessage();
            out.push_back(std::move(q));
        }
        return out;
    }

    // Looks once for a substring and doesn't wait; a line that may still be on its way needs
    // WaitFor around the call.
    bool StatusSeen(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        for (const std::string& line : m_status)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Reads the file afresh on each call, so it can be polled.
    std::string Log()
    {
        std::ifstream in(m_dir + "/server.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_dir;
    std::unique_ptr<CServerContext> m_app;
    CIPOManager* m_manager = nullptr;
    CIPostOffice* m_po = nullptr;
    CIServerConfig* m_config = nullptr;
    std::unique_ptr<SmtpTestListener> m_listener;
    unsigned m_port = 0;
    std::string m_greeting;
    std::mutex m_statusMutex;
    std::vector<std::string> m_status;
    // Saved when the fixture is constructed, before a test body can replace the hook.
    std::function<bool(uint64_t&, uint64_t)> m_savedFreeSpace = CSmtpServer::s_freeSpace;
};
