#pragma once
// A post office with users and queued messages for the window tests, and a
// message-box responder that records every box and answers from a script.
#include "platform/MessageBox.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerStrings.h"
#include "tests/postoffice/StoreFixture.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <deque>
#include <string>
#include <vector>

// A shut-down asks the application to quit (a queued call), which would end
// at once every event loop started after it in this process, a dialog's or a
// menu's among them. A turn of the application's own loop takes the request
// and forgets it.
inline void ForgetQuitRequest()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QCoreApplication::exec();
}

class UiStoreTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        RegisterServerStrings();
        SetMessagePostOffice(m_po);
        tw::SetMessageBoxResponder([this](const std::string&, const std::string& text, unsigned type) {
            boxes.push_back(text);
            if (!answers.empty()) {
                int a = answers.front();
                answers.pop_front();
                return a;
            }
            return tw::DefaultMessageBoxAnswer(type);
        });
    }
    void TearDown() override
    {
        tw::SetMessageBoxResponder(nullptr);
        SetMessagePostOffice(nullptr);
        StoreTest::TearDown();
    }

    void AddUser(const std::string& name, const std::string& password = "pw")
    {
        ASSERT_EQ(m_po->CreateUser(name.c_str(), password.c_str(), name.c_str(), "", 0), PO_OK) << GetLastPOError();
    }

    struct Msg {
        std::string id;
        int length;
        int64_t time;
        std::string host;
        int rcpts = 1;
        std::string domain = "example.net";
    };

    // Stores a message into a folder; returns its element's name.
    static std::string Put(CMailBox* folder, const Msg& m)
    {
        CMessage message;
        message.CreateStream(true);
        message.Write("Subject: t\r\n\r\nhello\r\n");
        message.EndWrite();
        message.m_strMessageId = m.id;
        message.m_nLength = static_cast<uint32_t>(m.length);
        message.m_date.m_time = CTime(m.time);
        message.m_strOriginHost = m.host;
        message.m_sender = CRcpt("from@example.org");
        for (int i = 0; i < m.rcpts; ++i)
            message.m_rcpts.Add(new CRcpt("r" + std::to_string(i) + "@" + m.domain));
        folder->PutMessage(&message);
        // The newest element is the last one of a walk.
        std::string last;
        IEnumSTATSTG* e = nullptr;
        folder->GetStorage().EnumElements(e);
        STATSTG entry;
        uint32_t fetched = 0;
        while (e->Next(1, &entry, &fetched) == 0 && fetched == 1)
            last = entry.name;
        e->Release();
        return last;
    }

    CMailBox* OutgoingFolder()
    {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        EXPECT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, storage, mailbox), PO_OK);
        auto* folder = new CMailBox(storage, mailbox, "MailBox: SmtpOut");
        mailbox->Release();
        return folder;
    }

    std::vector<std::string> boxes;
    std::deque<int> answers;
};
