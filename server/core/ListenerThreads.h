#pragma once
// The listener threads of the SMTP, POP3 and TW ports. Each owns one
// listening socket, bound to the host's own address; its accept notifications
// arrive on the thread and start one processor thread per connection.
#include "server/core/MsgThread.h"

#include <string>

class CListeningSocket;

class CListenerThread : public CMsgThread {
public:
    // lpszProtocol is the word of the failure line ("SMTP", "POP3", "TW").
    CListenerThread(const char* lpszProtocol, int nCtxKind);
    ~CListenerThread() override;
    bool InitInstance() override;
    int ExitInstance() override;

    // Where it listens; the server's own address and the protocol's port.
    virtual std::string ListenAddress();
    virtual unsigned ListenPort() = 0;

    CListeningSocket* m_pListener = nullptr;

protected:
    const char* m_lpszProtocol;
    int m_nCtxKind;

private:
    // Counted among the listening protocols, whose share of the sessions
    // the others leave free.
    bool m_bListening = false;
};

class CSmtpThread : public CListenerThread {
public:
    CSmtpThread();
    ~CSmtpThread() override;
    unsigned ListenPort() override { return 25; }
};

class CPop3Thread : public CListenerThread {
public:
    CPop3Thread();
    ~CPop3Thread() override;
    unsigned ListenPort() override { return 110; }
};

class CTarnwickThread : public CListenerThread {
public:
    CTarnwickThread();
    ~CTarnwickThread() override;
    unsigned ListenPort() override;
};
