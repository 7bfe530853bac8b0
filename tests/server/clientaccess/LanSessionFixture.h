#pragma once
// The post-office LAN sessions and the dispatcher on this computer, against
// a real post office, with the protocol's times shrunk 25-fold (a client has
// 2 x 160 ms to acknowledge its "Ready"); the status lines are kept for the
// tests to look at.
#include "server/clientaccess/DispatcherSession.h"
#include "server/clientaccess/ServerSession.h"
#include "lan/LanClient.h"
#include "lan/SessionRegistry.h"

#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "platform/TimeScale.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"
#include "tests/postoffice/StoreFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace lansession {

using namespace std::chrono_literals;

class LanSessionTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The mailslots live in this test's own runtime directory.
        std::filesystem::create_directories(m_dir + "/run");
        chmod((m_dir + "/run").c_str(), 0700);
        tw::SetTimeScale(0.04);
        SetMessagePostOffice(m_po);
        ASSERT_EQ(m_po->CreateUser("alice", "secret", "Alice", "", 0), PO_OK);
        ASSERT_EQ(m_po->CreateUser("bob", "b0b", "Bob", "", 0), PO_OK);
        CStorage storage;
        CIMailBox* box = nullptr;
        ASSERT_EQ(m_po->OpenSystemMailBox(0, storage, box), PO_OK);
        m_context.m_pMapiToSmtpBox = new CMailBox(storage, box, "MailBox: MapiToSmtp");
        box->Release();
        SetStatusLineView([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        m_dispatcher = new CDispatcherSession;
        if (!m_dispatcher->InitDispatcherSession()) {
            delete m_dispatcher;
            m_dispatcher = nullptr;
            FAIL() << "no dispatcher";
        }
    }
    void TearDown() override
    {
        if (m_dispatcher)
            m_dispatcher->DoneSession(1);
        CloseAllSessions();
        // Sessions that ended on their own may still be letting go of their
        // messages.
        while (CServerSession::LiveSessions() > 0)
            std::this_thread::sleep_for(10ms);
        SetStatusLineView(nullptr);
        delete m_context.m_pMapiToSmtpBox;
        SetMessagePostOffice(nullptr);
        tw::SetTimeScale(1);
        StoreTest::TearDown();
    }

    bool SawLine(const std::string& part)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_linesMutex);
                for (const auto& line : m_lines)
                    if (line.find(part) != std::string::npos)
                        return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static bool WaitGone(const std::string& key)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (FindSession(key.c_str())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // A message of text straight into a user's mailbox.
    void Deliver(const std::string& user, const std::string& text, const std::string& prefix = {})
    {
        CIMailBox* box = nullptr;
        ASSERT_EQ(m_po->OpenUser(user.c_str(), box), PO_OK);
        CMailBoxPtr folder(CMailBox::Create(box, user.c_str()));
        box->Release();
        CMessage message;
        message.CreateStream(true);
        message.Write(text);
        message.EndWrite();
        message.m_nBodyStart = static_cast<uint32_t>(text.find("\r\n\r\n") == std::string::npos
                                                         ? 0
                                                         : text.find("\r\n\r\n") + 4);
        message.m_strMessageId = "<" + std::to_string(++m_nIds) + "@test>";
        message.m_strHeaderPrefix = prefix;
        folder->PutMessage(&message);
    }

    // Connects client as alice and ends its session while a command of the
    // session's own still runs: the session stays registered, ending, until
    // its command lock, held here for the caller to let go, is unlocked.
    // nullptr when the session could not be set up.
    CServerSession* EndAliceWhileACommandRuns(CLanClient& client)
    {
        if (client.Connect("", "alice", "secret") != NETCMD_READY)
            return nullptr;
        auto* session = dynamic_cast<CServerSession*>(FindSession("alice"));
        if (!session)
            return nullptr;
        session->m_csCommand.lock();
        client.Close();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
            CSectionLock lock(session->m_csSession);
            done = session->m_bDone;
        }
        return session;
    }
    uint32_t Count(CLanClient& c)
    {
        c.CommandOnly(NETCMD_GET_COUNT);
        EXPECT_EQ(c.Next(), NETCMD_COUNT);
        return c.Value();
    }
    // The text of message index, or "" for NETCMD_NO_MESSAGE.
    std::string Fetch(CLanClient& c, int index, uint32_t code = NETCMD_GET_MESSAGE)
    {
        c.CommandIndex(code, index);
        uint32_t reply = c.Next();
        if (reply == NETCMD_NO_MESSAGE)
            return "";
        EXPECT_EQ(reply, code == NETCMD_GET_MESSAGE ? NETCMD_MESSAGE : NETCMD_TOP);
        // The test's client shares the server's post office: what it reads
        // must hold no body of the server's.
        std::unique_ptr<CMessage> object;
        c.ReceiveObjectWith([&](CArchive& ar) { object.reset(CMessage::LoadFromClient(ar)); });
        EXPECT_TRUE(object);
        CMemFile file;
        c.ReceiveFile(&file);
        return file.Data();
    }

    CServerContext m_context;
    CDispatcherSession* m_dispatcher = nullptr;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
    int m_nIds = 0;
};

} // namespace lansession
