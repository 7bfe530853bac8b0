#include "server/core/ListenerThreads.h"

#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/ProcessorContext.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/core/SessionLimits.h"
#include "server/core/StatusLines.h"

namespace {

// Status and Inet log line 10224 for a listener that could not be created.
void ListenerFailed(const char* protocol, int error)
{
    std::string text = tw::FindString(IDS_LISTENER_NOT_CREATED)
        ? tw::FormatRes(IDS_LISTENER_NOT_CREATED, protocol, error)
        : tw::Format("Windows sockets for %s wasn't created, error #%d", protocol, error);
    StatusLine("%s", text.c_str());
    LogInet("%s", text.c_str());
}

} // namespace

CListenerThread::CListenerThread(const char* lpszProtocol, int nCtxKind)
    : m_lpszProtocol(lpszProtocol), m_nCtxKind(nCtxKind)
{
}

CListenerThread::~CListenerThread()
{
    // Normally stopped by the class's own destructor already.
    StopThread("CListenerThread");
    delete m_pListener;
    m_pListener = nullptr;
}

std::string CListenerThread::ListenAddress()
{
    // Without a server (tests) the listeners stay on the loopback address.
    return ServerContext() ? GetMyInternetAddress() : std::string("127.0.0.1");
}

bool CListenerThread::InitInstance()
{
    m_pListener = new CListeningSocket;
    std::string address = ListenAddress();
    if (!m_pListener->Listen(address.c_str(), ListenPort(), GetAcceptProc(m_nCtxKind))) {
        ListenerFailed(m_lpszProtocol, CAsyncSocket::GetLastError());
        return false;
    }
    m_pListener->m_nKind = m_nCtxKind;
    SetListening(m_nCtxKind, true);
    m_bListening = true;
    return true;
}

int CListenerThread::ExitInstance()
{
    if (m_bListening) {
        SetListening(m_nCtxKind, false);
        m_bListening = false;
    }
    if (m_pListener) {
        m_pListener->Close();
        // A processor thread started for the last connection may be about to
        // accept from this socket: it finds it closed, but it must still
        // find it. One that takes unreasonably long keeps it for good.
        if (m_pListener->WaitForPendingAccepts(10000))
            delete m_pListener;
        m_pListener = nullptr;
    }
    return 0;
}

CSmtpThread::CSmtpThread() : CListenerThread("SMTP", CTX_SMTP_SERVER) {}
CSmtpThread::~CSmtpThread() { StopThread("CSmtpThread"); }

CPop3Thread::CPop3Thread() : CListenerThread("POP3", CTX_POP3_SERVER) {}
CPop3Thread::~CPop3Thread() { StopThread("CPop3Thread"); }

CTarnwickThread::CTarnwickThread() : CListenerThread("TW", CTX_TW_SERVER) {}
CTarnwickThread::~CTarnwickThread() { StopThread("CTarnwickThread"); }

unsigned CTarnwickThread::ListenPort()
{
    CServerContext* context = ServerContext();
    return context ? context->m_nTwPort : DEFAULT_IPPORT_TW;
}
