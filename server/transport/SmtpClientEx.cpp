#include "server/transport/SmtpClientEx.h"

#include "platform/WinThread.h"
#include "server/core/Log.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"
#include "server/transport/ClientSocketEx.h"
#include "server/transport/NextHops.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/OutputSmtpMail.h"
#include "server/transport/SilentPeers.h"
#include "server/transport/SmtpSender.h"
#include "server/transport/TransportStatus.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace {

// Running sessions by their id. Ids are never reused, so a message about a
// session that ended meanwhile finds nothing, even when a newer session
// happens to live at the same address.
std::mutex g_liveMutex;
uint64_t g_nextSessionId = 1;
std::unordered_map<uint64_t, CSmtpClientEx*>& LiveSessions()
{
    static auto* live = new std::unordered_map<uint64_t, CSmtpClientEx*>;
    return *live;
}

bool OutputStopOrDeleteAll()
{
    CServerContext* context = ServerContext();
    return context && (context->m_bDeleteAllOutput || OutputWorkerStopRequested());
}

CProcessor* CreateSmtpClientEx(CProcessorContext* ctx)
{
    return new CSmtpClientEx(ctx);
}

} // namespace

void RegisterSmtpClientClass()
{
    RegisterProcessorClass(CTX_SMTP_CLIENT, &CreateSmtpClientEx);
}

CSmtpClientEx::CSmtpClientEx(CProcessorContext* ctx)
    : CSmtpClient(ctx), m_hDoneEvent(std::make_shared<CEvent>(false, true)),
      m_outcome(std::make_shared<CSessionOutcome>())
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    m_nSessionId = g_nextSessionId++;
    LiveSessions().emplace(m_nSessionId, this);
}

CSmtpClientEx::~CSmtpClientEx()
{
    {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        LiveSessions().erase(m_nSessionId);
    }
    KillTimeout();
    Unregister();
    // What the session found out goes to the output worker, which settles
    // the message once the done event tells it the session is over.
    if (m_pMessage) {
        m_outcome->ended = true;
        m_outcome->rcptOutcome = m_rcptOutcome;
        m_outcome->rcptReply = m_rcptReply;
        m_outcome->textAccepted = m_bTextAccepted;
        m_outcome->permanentReply = m_strPermanentReply;
        m_pMessage = nullptr;
    }
    m_hDoneEvent->SetEvent();
}

uint64_t CSmtpClientEx::LastSessionId()
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    return g_nextSessionId - 1;
}

void CSmtpClientEx::CancelLiveSessions()
{
    // A session leaves the list before its socket goes.
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (auto& [id, session] : LiveSessions())
        session->CancelBlockingCalls();
}

CSmtpClientEx* CSmtpClientEx::FindLive(uint64_t sessionId)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    auto it = LiveSessions().find(sessionId);
    return it == LiveSessions().end() ? nullptr : it->second;
}

int CSmtpClientEx::GetKind()
{
    return PROC_KIND_SMTP_DELIVERY;
}

int CSmtpClientEx::Destroy()
{
    return DestroyWithContext();
}

bool CSmtpClientEx::IsEnded()
{
    return m_bEnded || OutputStopOrDeleteAll();
}

bool CSmtpClientEx::TryConnect(const std::string& host, const std::string& address)
{
    // Each connect has its own limit, and all of them the attempt's.
    m_nConnectTimeout = CAttemptDeadline::Clip(kConnectLimitMs);
    if (m_nConnectTimeout <= 0)
        return false;
    if (ConnectTo(address.c_str(), SmtpClientPort()))
        return true;
    const int error = GetLastError();
    LogInet("Connect to '%s'(%s) failed, error=%d", host.c_str(), address.c_str(), error);
    // A failed connect leaves the socket unusable for the next one.
    Close();
    // Not tried again in this pass, by this message or another; a connect
    // that the worker's stop or the attempt's deadline cut short says
    // nothing about the peer.
    if (!OutputStopOrDeleteAll() && error != ECANCELED && CAttemptDeadline::LeftMs() != 0)
        SilentPeers().Note(CSilentPeers::Kind::Exchanger, address,
                           error == ETIMEDOUT ? CSilentPeers::How::TimedOut : CSilentPeers::How::Refused);
    return false;
}

bool CSmtpClientEx::SkipSilent(const std::string& host, const std::string& address)
{
    if (SilentPeers().Find(CSilentPeers::Kind::Exchanger, address) == CSilentPeers::How::None)
        return false;
    ReportStatusAndInet("'%s'(%s) did not answer in this pass: not tried again", host.c_str(), address.c_str());
    return true;
}

bool CSmtpClientEx::Start()
{
    CMessage* message = m_pContext->m_pMessageToSend;
    if (!message)
        return false;
    bool connected = false;
    // A message queued with a long list (or one stored before lists were
    // cut) tries the same few distinct hops as a fresh one.
    LimitNextHops(message->m_nextHops);
    const int hops = message->m_nextHops.GetSize();
    for (int i = 0; i < hops && !OutputStopOrDeleteAll() && CAttemptDeadline::LeftMs() != 0; ++i) {
        const CInetServer* hop = message->m_nextHops.GetAt(i);
        std::string address = hop->m_strHost;
        if (hop->m_dwAddress != 0xFFFFFFFFu) {
            const auto* b = reinterpret_cast<const unsigned char*>(&hop->m_dwAddress);
            address = tw::Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
        if (SkipSilent(hop->m_strHost, address))
            continue;
        ReportStatusAndInet("Try connect to '%s'(%s)", hop->m_strHost.c_str(), address.c_str());
        if (TryConnect(hop->m_strHost, address)) {
            connected = true;
            break;
        }
    }
    if (!connected && !OutputStopOrDeleteAll()) {
        // The recipient's domain itself comes last, with a time of its own:
        // hops that did not answer may have used up the attempt's time by
        // now, and this is the try left.
        CAttemptDeadline ownTime(kConnectLimitMs, CAttemptDeadline::OwnTime);
        std::string domain = message->m_rcpts.IsEmpty() ? std::string() : message->GetRcptDomain(0);
        if (!SkipSilent(domain, domain)) {
            ReportStatusAndInet("Try directly connect to '%s'", domain.c_str());
            connected = !domain.empty() && TryConnect(domain, domain);
        }
    }
    if (!connected) {
        ReportStatusAndInet("All Connection failed");
        return false;
    }
    if (!ReportConnected()) {
        StatusLineWithId(m_hSocket, "PeerAddress equal SocketAddress, delivering to Incoming SMTP");
        m_pContext->m_hHandle = INVALID_HANDLE_VALUE;
        return false;
    }
    // The completion handle only says that the session runs; whoever waits
    // for its end takes a share of m_hDoneEvent while it runs.
    m_pContext->m_hHandle = m_hDoneEvent.get();
    m_pMessage = message;
    ResetOutcomes();
    m_nState = SMTPC_GREETING;
    m_pContext->m_nStatus = CTX_STATUS_RUNNING;
    SetStepTimeout(SMTPC_TIMEOUT_GREETING);
    return true;
}

void CSmtpClientEx::EndSession()
{
    KillTimeout();
    int handle = m_hSocket;
    LogInet("Socket = %d, End Session", handle);
    CWinThread* thread = m_pContext ? m_pContext->m_pThread : nullptr;
    if (!thread || thread->IsCurrentThread()) {
        Destroy();
        StatusLineWithId(handle, "EndSession, SmtpClientEx is destroyed");
        return;
    }
    m_bEnded = true;
    if (m_bQuitPosted.exchange(true))
        return; // already on its way to the dispatcher
    PostSmtpSenderQuit(m_nSessionId);
    StatusLineWithId(handle, "EndSession, post WM_SMTP_SENDER_QUIT for processor");
}
