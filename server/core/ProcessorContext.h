#pragma once
// The per-connection record shared by the code that starts a session, the
// thread that runs it and the processor itself, and the two ways a session
// starts: an accepted connection on its own processor thread, or an outgoing
// SMTP delivery on the SMTP dispatcher window's thread.
#include "platform/Sync.h"

#include <cstddef>
#include <cstdint>

class CEvent;
class CListeningSocket;
class CMessage;
class CProcessor;
class CWinThread;

enum {
    CTX_SMTP_SERVER = 1,
    CTX_SMTP_CLIENT = 2,
    CTX_POP3_SERVER = 3,
    CTX_TW_SERVER = 6,
};

enum {
    CTX_STATUS_NEW = 0,
    CTX_STATUS_RUNNING = 1,
    CTX_STATUS_DONE = 2,
    CTX_STATUS_REQUEST = 3,
    CTX_STATUS_TIMEOUT = 6,
    CTX_STATUS_ACCEPT_FAILED = 7,
    CTX_STATUS_REJECTED = 8,
    CTX_STATUS_SEND_ERROR = 10,
};

// Observer of a session (no creator in the server sets one).
class CProcessorSink {
public:
    virtual ~CProcessorSink() = default;
    virtual void Notify(int nCode, int nMessage, intptr_t arg, int reserved1, int reserved2) = 0;
};

using ACCEPTPROC = void (*)(CListeningSocket*);
using PROCESSORFACTORY = CProcessor* (*)(class CProcessorContext*);

class CProcessorContext {
public:
    int m_nKind = 0;
    // Server kinds: the processor thread; SMTP client: the thread that made it.
    CWinThread* m_pThread = nullptr;
    CProcessor* m_pProcessor = nullptr;
    // Server kinds: the processor thread's handle; SMTP client: the
    // completion handle, or 0 / INVALID_HANDLE_VALUE after a failed start.
    HANDLE m_hHandle = nullptr;
    CEvent* m_hCommandEvent = nullptr;
    CEvent* m_hReplyEvent = nullptr;
    uint32_t m_nRequestValue = 0;
    CMessage* m_pMessageToSend = nullptr;
    CMessage** m_ppMessages = nullptr;
    int m_nMessages = 0;
    const char* m_pszTargetHost = nullptr;
    CListeningSocket* m_pListeningSocket = nullptr;
    int m_nStatus = CTX_STATUS_NEW;
    char* m_pTextBuffer = nullptr;
    int m_nTextBufferSize = 0;
    CProcessorSink* m_pSink = nullptr;
    void (**m_pfnCallback)(CProcessor*) = nullptr;

    // On the listener thread, for an accepted connection: makes the
    // processor of this context's kind and runs it on a new processor thread,
    // which then owns this record. Throws when it cannot; the pending
    // connection is then refused (accepted and closed) so that the listener
    // goes on with the next one, and the caller still owns the record.
    void StartServerProcessor();
    // On the calling thread, for an outgoing SMTP delivery: the session's
    // completion handle when it runs (the session owns this record from
    // then on); otherwise 0, or INVALID_HANDLE_VALUE when the only peer was
    // this server itself, and the caller keeps the record.
    HANDLE StartSmtpClient(CMessage* msg);
};

// A new outgoing-SMTP context with the given observer.
CProcessorContext* NewClientContext(CProcessorSink* sink);

// Owns one context until it is handed on (set to nullptr).
class CProcessorContextPtr {
public:
    explicit CProcessorContextPtr(CProcessorContext* p = nullptr) : m_p(p) {}
    ~CProcessorContextPtr() { delete m_p; }
    CProcessorContextPtr(const CProcessorContextPtr&) = delete;
    CProcessorContextPtr& operator=(const CProcessorContextPtr&) = delete;
    // Setting it to nullptr hands the record on without freeing it.
    CProcessorContextPtr& operator=(std::nullptr_t)
    {
        m_p = nullptr;
        return *this;
    }
    CProcessorContext* operator->() const { return m_p; }
    CProcessorContext* Get() const { return m_p; }

private:
    CProcessorContext* m_p;
};

// Each protocol names the processor class of its context kind (and, for the
// server kinds, the accept callback its listener thread uses).
void RegisterProcessorClass(int nCtxKind, PROCESSORFACTORY pfnCreate, ACCEPTPROC pfnAccept = nullptr);
PROCESSORFACTORY GetProcessorFactory(int nCtxKind);
// The line (with its CR LF) a connection of this kind gets when the server
// has no room for another session; nullptr: it is closed without one. The
// text must live as long as the program.
void RegisterBusyReply(int nCtxKind, const char* lpszLine);
const char* GetBusyReply(int nCtxKind);
// The accept callback of a kind; one that refuses every connection when the
// kind has none.
ACCEPTPROC GetAcceptProc(int nCtxKind);

// The accept callback of every server protocol: a context of that kind for
// the listener, started on its own thread.
void AcceptConnection(CListeningSocket* pListener, int nCtxKind);
