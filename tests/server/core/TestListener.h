#pragma once
// A listener thread for tests on 127.0.0.1 and a free port, the port it got,
// and whether a user's lock is taken: what the protocol tests of several
// floors share.
#include "platform/CallTarget.h"
#include "postoffice/PostOffice.h"
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"

#include <gtest/gtest.h>

#include <string>

class CTestListener : public CListenerThread {
public:
    CTestListener(const char* protocol, int kind) : CListenerThread(protocol, kind) {}
    ~CTestListener() override { StopThread("CTestListener"); }
    std::string ListenAddress() override { return "127.0.0.1"; }
    unsigned ListenPort() override { return 0; }
};

inline unsigned PortOf(CListenerThread* listener)
{
    unsigned port = 0;
    EXPECT_TRUE(listener->CallTarget()->Call([&] {
        std::string address;
        listener->m_pListener->GetSockName(address, port);
    }));
    return port;
}

// Whether someone holds the user's lock: taking it here fails.
inline bool UserLocked(CIPostOffice* po, const char* user)
{
    CIMailBox* mailbox = nullptr;
    if (po->OpenUser(user, mailbox) != PO_OK)
        return false;
    bool locked = mailbox->Activate(1) != PO_OK;
    if (!locked)
        mailbox->Activate(0);
    mailbox->Release();
    return locked;
}
