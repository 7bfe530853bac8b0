/*
 * Starts sessions from a table that gives each context kind its processor factory, accept callback
 * and busy line. A kind must be registered before a session of it can start. An accepted
 * connection goes through AcceptConnection and StartServerProcessor to a new thread, which then
 * owns the context; an outgoing delivery runs on the calling thread. The table is shared between
 * threads and is read and written under one mutex.
 */
#include "server/core/ProcessorContext.h"

#include "platform/Exceptions.h"
#include "platform/WinThread.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Processor.h"
#include "server/core/ProcessorThread.h"

#include <memory>
#include <mutex>

namespace {

struct ProtocolClass {
    PROCESSORFACTORY pfnCreate = nullptr;
    ACCEPTPROC pfnAccept = nullptr;
    const char* pszBusyReply = nullptr;
};

constexpr int kKinds = 8;
std::mutex g_classesMutex;
ProtocolClass g_classes[kKinds];

// Returns a copy, so a factory or callback runs without the lock held. A kind outside 0 to 7 gives
// an empty entry, the same as one never registered.
ProtocolClass ClassOf(int kind)
{
    std::lock_guard<std::mutex> lock(g_classesMutex);
    if (kind < 0 || kind >= kKinds)
        return {};
    return g_classes[kind];
}

// The pending connection is taken and closed at once, so the peer is not
// left waiting and the listener is notified of the next one.
void RefusePendingConnection(CListeningSocket* listener)
{
    if (!listener)
        return;
    CSocket refused;
    listener->Accept(refused);
}

void RefuseEveryConnection(CListeningSocket* listener)
{
    RefusePendingConnection(listener);
}

// Deletes a processor that never ran, out of the registry first.
struct UnregisterAndDelete {
    void operator()(CProcessor* p) const
    {
        p->Unregister();
        delete p;
    }
};

} // namespace

void RegisterProcessorClass(int nCtxKind, PROCESSORFACTORY pfnCreate, ACCEPTPROC pfnAccept)
{
    std::lock_guard<std::mutex> lock(g_classesMutex);
    if (nCtxKind < 0 || nCtxKind >= kKinds)
        return;
    g_classes[nCtxKind].pfnCreate = pfnCreate;
    g_classes[nCtxKind].pfnAccept = pfnAccept;
}

void RegisterBusyReply(int nCtxKind, const char* lpszLine)
{
    std::lock_guard<std::mutex> lock(g_classesMutex);
    if (nCtxKind >= 0 && nCtxKind < kKinds)
        g_classes[nCtxKind].pszBusyReply = lpszLine;
}

const char* GetBusyReply(int nCtxKind)
{
    return ClassOf(nCtxKind).pszBusyReply;
}

PROCESSORFACTORY GetProcessorFactory(int nCtxKind)
{
    return ClassOf(nCtxKind).pfnCreate;
}

ACCEPTPROC GetAcceptProc(int nCtxKind)
{
    ACCEPTPROC accept = ClassOf(nCtxKind).pfnAccept;
    return accept ? accept : &RefuseEveryConnection;
}

void AcceptConnection(CListeningSocket* pListener, int nCtxKind)
{
    CProcessorContextPtr context(new CProcessorContext);
    context->m_nKind = nCtxKind;
    context->m_pListeningSocket = pListener;
    context->StartServerProcessor();
    // Reached only when the thread has taken over the record. If the start throws, the holder
    // still has it and frees it.
    context = nullptr;
}

void CProcessorContext::StartServerProcessor()
{
    PROCESSORFACTORY create = GetProcessorFactory(m_nKind);
    if (!create || m_nKind == CTX_SMTP_CLIENT) {
        RefusePendingConnection(m_pListeningSocket);
        AfxThrowNotSupportedException();
    }
    // The thread stays suspended until the record, the processor and the thread point to each
    // other.
    auto* thread = new CProcessorThread;
    if (!thread->CreateThread(CREATE_SUSPENDED)) {
        delete thread;
        // No thread, most often for want of descriptors: the client is told
        // to come back, through the listener's spare descriptor if need be.
        if (m_pListeningSocket)
            m_pListeningSocket->RefuseBusy(GetBusyReply(m_nKind));
        AfxThrowResourceException();
    }
    thread->SetKind(m_nKind);
    m_pThread = thread;
    m_hHandle = thread->m_hThread;
    CProcessor* processor = nullptr;
    try {
        processor = create(this);
    } catch (...) {
        processor = nullptr;
        // The caller keeps this record after the throw, so it must not point to a thread that
        // deletes itself.
        m_pThread = nullptr;
        m_hHandle = nullptr;
        thread->AbandonSuspended(); // it ends at once and deletes itself
        RefusePendingConnection(m_pListeningSocket);
        throw;
    }
    if (!processor) {
        m_pThread = nullptr;
        m_hHandle = nullptr;
        thread->AbandonSuspended();
        RefusePendingConnection(m_pListeningSocket);
        AfxThrowMemoryException();
    }
    m_pProcessor = processor;
    thread->m_pContext = this;
    // Counted before the thread runs, so that it cannot reach its accept ahead of the count.
    if (m_pListeningSocket)
        ++m_pListeningSocket->m_nPendingAccepts;
    // Must come last: once resumed, the thread may finish and free this record at any moment.
    thread->ResumeThread();
}

HANDLE CProcessorContext::StartSmtpClient(CMessage* msg)
{
    m_pMessageToSend = msg;
    m_pThread = AfxGetThread();
    PROCESSORFACTORY create = GetProcessorFactory(CTX_SMTP_CLIENT);
    if (!create)
        return nullptr;
    // If Start fails or throws, the processor is unregistered and deleted here, while the context
    // stays with the caller.
    std::unique_ptr<CProcessor, UnregisterAndDelete> client(create(this));
    if (!client)
        return nullptr;
    if (client->Start()) {
        // The session runs from here on, so the local holder must let go of it.
        m_pProcessor = client.release();
        return m_hHandle;
    }
    return m_hHandle;
}

CProcessorContext* NewClientContext(CProcessorSink* sink)
{
    auto* context = new CProcessorContext;
    context->m_nKind = CTX_SMTP_CLIENT;
    context->m_pSink = sink;
    return context;
}
