/*
 * Carries what protocol sessions have in common: registration, one timer, the end of the session
 * and reports to the context. The timer callback gets only an id, so SetTimeout enters the
 * processor in a locked map and KillTimeout takes it out. The same timer serves as idle limit and
 * as the pause before an owed reply; TimerProc tells them apart by the stored reply. EndSession
 * can come from another thread, so it marks the end and posts a quit instead of destroying
 * anything.
 */
#include "server/core/Processor.h"

#include "platform/Exceptions.h"
#include "platform/ThreadTimer.h"
#include "platform/WinThread.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/StatusLines.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Timer callbacks get only the timer id; this finds the processor for it.
class CProcessorTimerMap {
public:
    CProcessor* Lookup(unsigned id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(id);
        return it == m_map.end() ? nullptr : it->second;
    }
    void Set(unsigned id, CProcessor* p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map[id] = p;
    }
    void Remove(unsigned id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map.erase(id);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<unsigned, CProcessor*> m_map;
};

CProcessorTimerMap& TimerMap()
{
    // Never deleted, so a processor destroyed while the program exits can still reach the map.
    static auto* map = new CProcessorTimerMap;
    return *map;
}

} // namespace

CProcessor::CProcessor(CProcessorContext* ctx)
    : CProcessorEntry(DeferRegistration{}), m_pContext(ctx)
{
    if (m_pContext)
        m_pContext->m_nStatus = CTX_STATUS_NEW;
    // Registered only once everything EndSession touches is in place.
    Register();
}

CProcessor::~CProcessor()
{
    // Takes the pointer out of the timer map before the object goes. After DestroyWithContext the
    // Unregister below is a second call, so it has to bear being repeated.
    KillTimeout();
    Unregister();
}

void* CProcessor::GetOwner()
{
    return this;
}

bool CProcessor::IsEnded()
{
    return m_bEnded;
}

void CProcessor::EndSession()
{
    if (m_pContext && m_pContext->m_pSink)
        m_pContext->m_pSink->Notify(5, 0, 0, 0, 0);
    if (m_nTimerId)
        KillTimeout();
    // Copied first, since Close may change m_hSocket and the last status line still needs the
    // number.
    SOCKET handle = m_hSocket;
    LogInet("Socket = %d, End Session", handle);
    CWinThread* thread = m_pContext ? m_pContext->m_pThread : nullptr;
    // Set before a blocking call is broken off, so that the woken thread finds the session already
    // ended.
    m_bEnded = true;
    if (thread && thread->IsCurrentThread()) {
        Close();
    } else {
        // The session's thread may be waiting in a blocking call for a peer
        // that stopped half-way (a command, an object, a reply it does not
        // read): it must see the end now, not at the call's deadline.
        CancelBlockingCalls();
    }
    if (thread)
        thread->PostQuitMessage(0);
    StatusLineWithId(m_hSocket, "EndSession ID=%d, post WM_QUIT for processor", handle);
}

void CProcessor::SetTimeout(unsigned nMs)
{
    // One timer per processor: the old one goes first. If SetTimer then fails, the exception
    // leaves no timer armed.
    if (m_nTimerId)
        KillTimeout();
    unsigned id = ::SetTimer(nMs, &CProcessor::TimerProc);
    if (id == 0)
        AfxThrowResourceException();
    m_nTimerId = id;
    TimerMap().Set(id, this);
}

void CProcessor::KillTimeout()
{
    // The exchange hands the id to one caller only, so two threads stopping the timer together do
    // not both kill it.
    unsigned id = m_nTimerId.exchange(0);
    if (id == 0)
        return;
    ::KillTimer(id);
    TimerMap().Remove(id);
}

void CProcessor::TimerProc(unsigned idEvent)
{
    try {
        // An id missing from the map, or no longer the processor's current one, belongs to a timer
        // since stopped or replaced, and its firing is dropped.
        CProcessor* p = TimerMap().Lookup(idEvent);
        // Timers fire on their processor's own thread, the only one that
        // destroys it, so p stays valid for this call.
        if (!p || p->m_nTimerId != idEvent)
            return;
        // An owed reply means that the pause has run out, not the idle time, so the session goes
        // on.
        if (p->IsReplyOwed()) {
            p->PayOwedReply();
            return;
        }
        SOCKET handle = p->m_hSocket;
        StatusLineWithId(handle, "TIMEOUT, processor will be destroyed");
        LogInet("Socket = %d, TIMEOUT, processor will be destroyed", handle);
        if (p->m_pContext)
            p->m_pContext->m_nStatus = CTX_STATUS_TIMEOUT;
        p->OnTimeout();
    } catch (...) {
        LogCatch("CProcessor::TimerProc");
    }
}

void CProcessor::OweReply(unsigned nDelayMs, std::function<void()> fnReply)
{
    // Stored before the timer is armed, because TimerProc decides by it what the firing means.
    m_fnOwedReply = std::move(fnReply);
    AsyncSelect(FD_CLOSE);
    SetTimeout(nDelayMs);
}

void CProcessor::PayOwedReply()
{
    // Moved out and cleared before the call, so the reply may itself owe another one. The pause
    // timer is stopped first for the same reason: a timer armed inside reply() must survive.
    std::function<void()> reply = std::move(m_fnOwedReply);
    m_fnOwedReply = nullptr;
    KillTimeout();
    try {
        if (!AsyncSelect(FD_READ | FD_CLOSE))
            AfxThrowResourceException();
        reply();
    } catch (...) {
        // As for an exception out of OnInput: this session ends.
        LogCatch("CProcessor::TimerProc");
        EndSession();
    }
}

void CProcessor::ReportError(const char* lpszText)
{
    CProcessorContext* ctx = m_pContext;
    if (!ctx)
        return;
    if (ctx->m_pTextBuffer && ctx->m_nTextBufferSize > 0) {
        // strncpy writes no terminator when the text fills the space, hence the explicit zero.
        // With a size of 8, "0123456789" is stored as "0123456".
        std::strncpy(ctx->m_pTextBuffer, lpszText, ctx->m_nTextBufferSize - 1);
        ctx->m_pTextBuffer[ctx->m_nTextBufferSize - 1] = '\0';
    }
    if (ctx->m_pSink)
        ctx->m_pSink->Notify(7, 0, reinterpret_cast<intptr_t>(lpszText), 0, 0);
    if (ctx->m_pfnCallback && *ctx->m_pfnCallback)
        (*ctx->m_pfnCallback)(this);
}

// Works as ReportError does, except that the sink gets code 6 instead of 7.
void CProcessor::ReportInfo(const char* lpszText)
{
    CProcessorContext* ctx = m_pContext;
    if (!ctx)
        return;
    if (ctx->m_pTextBuffer && ctx->m_nTextBufferSize > 0) {
        std::strncpy(ctx->m_pTextBuffer, lpszText, ctx->m_nTextBufferSize - 1);
        ctx->m_pTextBuffer[ctx->m_nTextBufferSize - 1] = '\0';
    }
    if (ctx->m_pSink)
        ctx->m_pSink->Notify(6, 0, reinterpret_cast<intptr_t>(lpszText), 0, 0);
    if (ctx->m_pfnCallback && *ctx->m_pfnCallback)
        (*ctx->m_pfnCallback)(this);
}

uint32_t CProcessor::SyncRequest(uint32_t nValue)
{
    CProcessorContext* ctx = m_pContext;
    if (!ctx || !ctx->m_hCommandEvent)
        return nValue; // nobody could ever answer
    // The event lives on this stack, so its address is published only for the length of the wait.
    // It must be set before the command event wakes the other side, which puts its answer in
    // m_nRequestValue before signalling. The wait has no time limit.
    CEvent reply;
    ctx->m_hReplyEvent = &reply;
    ctx->m_nRequestValue = nValue;
    ctx->m_nStatus = CTX_STATUS_REQUEST;
    ctx->m_hCommandEvent->SetEvent();
    reply.Wait();
    ctx->m_hReplyEvent = nullptr;
    ctx->m_nStatus = CTX_STATUS_RUNNING;
    return ctx->m_nRequestValue;
}

int CProcessor::DestroyWithContext()
{
    Unregister();
    // The context is held in a local because members are gone after delete this. It is freed on
    // return, after the processor, whose destructor may therefore still use it.
    CProcessorContextPtr context(m_pContext);
    delete this;
    return 0;
}

void CProcessor::OnReceiveBufferFull()
{
    CClientSocket::OnReceiveBufferFull();
    LogInet("Socket = %d, Input line too long, End Session", static_cast<int>(m_hSocket));
    EndSession();
}

bool CProcessor::AcceptServerConnection(const char* lpszProtocol)
{
    // Expects a context; unlike the report methods it does not test for one.
    CListeningSocket* listener = m_pContext->m_pListeningSocket;
    if (!listener || !listener->AcceptInto(*this)) {
        StatusLine("%s AcceptFailed", lpszProtocol);
        LogInet("%s AcceptFailed", lpszProtocol);
        m_pContext->m_nStatus = CTX_STATUS_ACCEPT_FAILED;
        return false;
    }
    int sock = static_cast<int>(m_hSocket.load());
    StatusLineWithId(sock, "Create %s processor (SERVER)", lpszProtocol);
    LogInet("Socket = %d, Create %s processor (SERVER)", sock, lpszProtocol);
    std::string own, peer;
    unsigned ownPort = 0, peerPort = 0;
    GetSockName(own, ownPort);
    GetPeerName(peer, peerPort);
    StatusLineWithId(sock, "SocketAddress=%s,SocketPort=%d,PeerAddress=%s,PeerPort=%d", own.c_str(),
                     static_cast<int>(ownPort), peer.c_str(), static_cast<int>(peerPort));
    LogInet("Socket = %d, SocketAddress=%s,SocketPort=%d,PeerAddress=%s,PeerPort=%d", sock, own.c_str(),
            static_cast<int>(ownPort), peer.c_str(), static_cast<int>(peerPort));
    // The count is kept by peer address, so the place can be taken only after the connection is
    // accepted and the address known.
    if (!m_peerSlot.Take(peer)) {
        // One client may not take every place: it is told, and the session
        // ends before it begins.
        LogInet("Socket = %d, too many sessions from %s (%u): refused", sock, peer.c_str(),
                SessionsFrom(peer));
        if (const char* busy = GetBusyReply(m_pContext->m_nKind))
            Send(busy, static_cast<int>(std::strlen(busy)));
        m_pContext->m_nStatus = CTX_STATUS_ACCEPT_FAILED;
        return false;
    }
    return true;
}
