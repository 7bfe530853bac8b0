/*
 * Runs IPv4 sockets in non-blocking mode, reports their readiness through virtual calls, and
 * builds blocking calls on top by polling. AsyncSelect ties a Notify record with a read notifier
 * to the calling thread, and Dispatch turns readability into OnAccept, OnReceive or OnClose.
 * CSocket tries an operation, waits in PollUntil when it would block, and ends on success, error,
 * cancel or deadline. Close detaches the record first; if that belongs to another thread, the
 * descriptor is closed there. Error codes are errno values kept per thread.
 */
#include "platform/Socket.h"

#include "platform/CallTarget.h"
#include "platform/TimeScale.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Separate from errno, which later system calls such as close may overwrite, and per thread, so a
// failure on one thread does not hide that of another.
thread_local int t_nLastError = 0;

int Fail(int error)
{
    t_nLastError = error;
    return SOCKET_ERROR;
}

using Clock = std::chrono::steady_clock;

// The time scale is applied here, so callers pass unscaled milliseconds. The steady clock keeps a
// change of the system time from moving the deadline.
Clock::time_point DeadlineAfter(int64_t ms)
{
    return Clock::now() + std::chrono::milliseconds(tw::ScaledMs(ms));
}

// Waits for events on one socket until the deadline; >0 ready, 0 timed out,
// <0 failed (errno set).
int PollUntil(SOCKET fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The rest is cut to whole milliseconds, so less than 1 ms counts as timed out, and a
        // deadline already past gives 0 without a look at the socket.
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        // Long waits are split to keep the value within an int: 150000 ms left are waited as
        // 60000, 60000 and 30000.
        int r = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue; // the loop re-checks the deadline
        // A positive result can also mean an error or hang-up on the socket, so the caller learns
        // the real outcome from its next call on it.
        return r;
    }
}

bool MakeAddress(const char* host, unsigned port, sockaddr_in& sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!host || !*host) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    uint32_t address;
    if (!ResolveIPv4(host, address))
        return false;
    // ResolveIPv4 already delivers network order; another htonl would swap the bytes on a
    // little-endian machine.
    sa.sin_addr.s_addr = address;
    return true;
}

bool NameOf(const sockaddr_in& sa, std::string& address, unsigned& port)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text))
        return false;
    address = text;
    port = ntohs(sa.sin_port);
    return true;
}

// A blocking call of a CSocket, counted while it runs so that a cancel from
// another thread knows whether it must wake one.
class BlockingCall {
public:
    // Counting in the constructor and destructor covers the many early returns of the CSocket
    // calls. A missed decrement would make a later cancel shut down a connection on which nothing
    // waits.
    explicit BlockingCall(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~BlockingCall() { --m_count; }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    std::atomic<int>& m_count;
};

} // namespace

// The notification side of a socket. It is shared with the queued calls that
// reach the owning thread, so a socket closed or deleted meanwhile is seen as
// gone instead of being called. The notifier is touched only on its thread.
struct CAsyncSocket::Notify : std::enable_shared_from_this<CAsyncSocket::Notify> {
    // Cleared by whichever thread closes or reselects, which stops callbacks before the record
    // itself is taken apart.
    std::atomic<CAsyncSocket*> pOwner{nullptr};
    std::shared_ptr<CCallTarget> target;
    QSocketNotifier* pRead = nullptr;
    // Tells Dispatch to report a pending connection instead of peeking for data. Set by Listen and
    // carried over by AsyncSelect.
    bool bListening = false;
    long lEvent = 0;
    // Above 0 while a handler runs inside the notifier's signal, when DropHere must not delete the
    // notifier directly.
    int nDepth = 0;

    void Dispatch(SOCKET fd);
    void DropHere();
};

void CAsyncSocket::Notify::Dispatch(SOCKET fd)
{
    CAsyncSocket* socket = pOwner.load();
    if (!socket || !pRead)
        return;
    // A handler may close or delete the socket, which drops its hold on us.
    std::shared_ptr<Notify> self = shared_from_this();
    // Every path below reaches the matching decrement, and self keeps the record alive until then
    // even if the handler deletes the socket.
    ++nDepth;
    if (bListening) {
        // One notification per pending connection: Accept re-arms it.
        pRead->setEnabled(false);
        if (lEvent & FD_ACCEPT)
            socket->OnAccept(0);
    } else {
        char c;
        // Peeking leaves the byte for the handler. Above 0 means data, 0 an orderly end by the
        // peer, below 0 either nothing to read or a broken connection.
        ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) {
            // The notifier stays enabled, so data the handler leaves unread brings another
            // OnReceive.
            if (lEvent & FD_READ)
                socket->OnReceive(0);
            else
                pRead->setEnabled(false); // nobody would read it
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // nothing after all
        } else {
            int error = r == 0 ? 0 : errno;
            // An ended connection stays readable, so an enabled notifier would fire again and
            // again. The handler gets 0 for an orderly end, or the errno of a failure such as
            // ECONNRESET.
            pRead->setEnabled(false);
            if (lEvent & FD_CLOSE)
                socket->OnClose(error);
        }
    }
    --nDepth;
}

// Must run on the notifier's thread. A repeated call finds pRead null and does nothing.
void CAsyncSocket::Notify::DropHere()
{
    if (!pRead)
        return;
    pRead->setEnabled(false);
    if (nDepth > 0)
        pRead->deleteLater(); // we are inside its own signal
    else
        delete pRead;
    // Null also tells Dispatch and a queued re-arm from Accept that the notifier is gone.
    pRead = nullptr;
}

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket()
{
    // In a destructor this runs the Close of this class, even if a derived class overrides it.
    Close();
}

int CAsyncSocket::GetLastError()
{
    return t_nLastError;
}

void CAsyncSocket::SetLastError(int nError)
{
    t_nLastError = nError;
}

bool CAsyncSocket::Create(unsigned nSocketPort, int nSocketType, long lEvent, const char* lpszSocketAddress)
{
    if (m_hSocket != INVALID_SOCKET) {
        t_nLastError = EISCONN;
        return false;
    }
    // Non-blocking mode makes connect return EINPROGRESS at once, which the deadline in
    // CSocket::Connect depends on.
    SOCKET fd = ::socket(AF_INET, nSocketType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        t_nLastError = errno;
        return false;
    }
    // A restarted server must be able to bind again while connections of its
    // last run linger in TIME_WAIT; a port another program listens on stays
    // refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    if (!MakeAddress(lpszSocketAddress, nSocketPort, sa)) {
        ::close(fd);
        t_nLastError = EADDRNOTAVAIL;
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        t_nLastError = errno;
        ::close(fd);
        return false;
    }
    m_hSocket = fd;
    if (lEvent && !AsyncSelect(lEvent)) {
        // Kept across Close, so the caller learns why the selection failed.
        int error = t_nLastError;
        Close();
        t_nLastError = error;
        return false;
    }
    return true;
}

bool CAsyncSocket::Listen(int nConnectionBacklog)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET) {
        t_nLastError = ENOTSOCK;
        return false;
    }
    if (::listen(fd, nConnectionBacklog) < 0) {
        t_nLastError = errno;
        return false;
    }
    // Dispatch reads the flag on the notifier's thread, so it is set through that thread's target.
    // Without it a pending connection would be peeked at like data and OnAccept would not run.
    if (auto notify = CurrentNotify())
        notify->target->Call([notify] { notify->bListening = true; });
    return true;
}

bool CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET) {
        t_nLastError = ENOTSOCK;
        return false;
    }
    SOCKET accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Taken at once, because the locking and posting below may change errno.
    int error = errno;
    // Re-arm the accept notification on the listener's own thread.
    if (auto notify = CurrentNotify()) {
        notify->target->Post([notify] {
            // The listener may have been closed or reselected between the post and this run.
            if (notify->pRead && notify->pOwner.load())
                notify->pRead->setEnabled(true);
        });
    }
    if (accepted < 0) {
        t_nLastError = error;
        return false;
    }
    // Reached after a successful accept, so a failed one leaves rConnectedSocket and its
    // descriptor as they were.
    rConnectedSocket.Close();
    rConnectedSocket.m_hSocket = accepted;
    return true;
}

// Replaces the whole record instead of changing it, because the old one may belong to another
// thread. Calling this again from a different thread moves the notifications there.
bool CAsyncSocket::AsyncSelect(long lEvent)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET) {
        t_nLastError = ENOTSOCK;
        return false;
    }
    if (!QAbstractEventDispatcher::instance(QThread::currentThread())) {
        t_nLastError = EINVAL; // no event loop on this thread to deliver them
        return false;
    }
    std::shared_ptr<Notify> previous = CurrentNotify();
    // The system socket goes on listening across a new selection, so the new record must know it
    // without another Listen.
    bool listening = previous && previous->bListening;
    previous.reset();
    DropNotify();
    m_lEvent = lEvent;
    auto notify = std::make_shared<Notify>();
    notify->pOwner = this;
    notify->lEvent = lEvent;
    notify->bListening = listening;
    notify->target = CCallTarget::CreateHere();
    // Readability covers all three: arriving data, a pending connection and the end of the stream.
    if (lEvent & (FD_READ | FD_ACCEPT | FD_CLOSE)) {
        notify->pRead = new QSocketNotifier(fd, QSocketNotifier::Read);
        Notify* raw = notify.get();
        QObject::connect(notify->pRead, &QSocketNotifier::activated, [raw, fd] { raw->Dispatch(fd); });
        // The connection holds a raw pointer: the notifier is disabled and
        // deleted (DropHere) before the record can go.
    }
    // Published last, so a thread calling CurrentNotify finds either no record or a complete one.
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    m_pNotify = std::move(notify);
    return true;
}

// Empties the slot under the lock, so of two threads closing at once just one gets the record and
// takes it apart.
std::shared_ptr<CAsyncSocket::Notify> CAsyncSocket::TakeNotify()
{
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    std::shared_ptr<Notify> notify = std::move(m_pNotify);
    m_pNotify.reset();
    return notify;
}

// The returned pointer shares ownership: the record outlives a Close that takes it from the socket
// while the caller still uses it.
std::shared_ptr<CAsyncSocket::Notify> CAsyncSocket::CurrentNotify()
{
    std::lock_guard<std::mutex> lock(m_notifyMutex);
    return m_pNotify;
}

// Ends the notifications but leaves the descriptor open, as AsyncSelect needs when it selects
// anew.
void CAsyncSocket::DropNotify()
{
    std::shared_ptr<Notify> notify = TakeNotify();
    if (!notify)
        return;
    // Comes before the teardown, so a Dispatch that starts on another thread in the meantime finds
    // no owner and returns.
    notify->pOwner = nullptr;
    if (notify->target->IsOwnThread()) {
        notify->DropHere();
        notify->target->Destroy();
    } else {
        auto target = notify->target;
        target->Post([notify] {
            notify->DropHere();
            notify->target->Destroy();
        });
    }
}

bool CAsyncSocket::Connect(const char* lpszHostAddress, unsigned nHostPort)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET) {
        t_nLastError = ENOTSOCK;
        return false;
    }
    sockaddr_in sa;
    // MakeAddress would turn an empty host into the wildcard address, which suits bind but names
    // no peer. A failed name lookup gives the same EHOSTUNREACH.
    if (!lpszHostAddress || !*lpszHostAddress || !MakeAddress(lpszHostAddress, nHostPort, sa)) {
        t_nLastError = EHOSTUNREACH;
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return true;
    t_nLastError = errno;
    return false;
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET)
        return Fail(ENOTSOCK);
    // One attempt, which may take fewer bytes than asked. Without MSG_NOSIGNAL a connection closed
    // by the peer would raise SIGPIPE and by default end the process.
    ssize_t n = ::send(fd, lpBuf, nBufLen, nFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        return Fail(errno);
    return static_cast<int>(n);
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET)
        return Fail(ENOTSOCK);
    // A result of 0 for a non-empty buffer is the end of the stream; having nothing to read yet is
    // a failure with EAGAIN.
    ssize_t n = ::recv(fd, lpBuf, nBufLen, nFlags | MSG_DONTWAIT);
    if (n < 0)
        return Fail(errno);
    return static_cast<int>(n);
}

void CAsyncSocket::CancelBlockingCalls()
{
    // Set before the count is read, and a call counts itself before it
    // reads the flag: either the call sees the flag or this sees the call.
    m_bCancelled = true;
    // With no call in progress the flag alone is enough, and the connection is left up.
    if (m_nBlockingCalls.load() == 0)
        return;
    // The waiting call polls only its own socket: shutting the connection
    // down wakes it.
    std::lock_guard<std::mutex> lock(m_handleMutex);
    SOCKET fd = m_hSocket.load();
    if (fd != INVALID_SOCKET)
        ::shutdown(fd, SHUT_RDWR);
}

// Hands the descriptor to the notifier's thread if that is another one, otherwise closes it here.
// A second call finds neither descriptor nor record and does nothing.
void CAsyncSocket::Close()
{
    SOCKET fd;
    {
        std::lock_guard<std::mutex> lock(m_handleMutex);
        // The exchange gives the number to a single caller, so two threads closing at once cannot
        // close it twice.
        fd = m_hSocket.exchange(INVALID_SOCKET);
    }
    std::shared_ptr<Notify> notify = TakeNotify();
    if (notify && !notify->target->IsOwnThread() && fd != INVALID_SOCKET) {
        // The notifier still watches fd on its own thread: close fd there,
        // after the notifier is gone, so it never watches a reused number.
        notify->pOwner = nullptr;
        auto target = notify->target;
        if (target->Post([notify, fd] {
                notify->DropHere();
                notify->target->Destroy();
                ::close(fd);
            }))
            return;
        // Its thread takes no calls any more, so nothing watches fd.
    } else if (notify) {
        notify->pOwner = nullptr;
        if (notify->target->IsOwnThread()) {
            notify->DropHere();
            notify->target->Destroy();
        } else {
            auto target = notify->target;
            target->Post([notify] {
                notify->DropHere();
                notify->target->Destroy();
            });
        }
    }
    if (fd != INVALID_SOCKET)
        ::close(fd);
}

// After Create with port 0 this tells which port the system chose.
bool CAsyncSocket::GetSockName(std::string& rSocketAddress, unsigned& rSocketPort)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        t_nLastError = errno;
        return false;
    }
    return NameOf(sa, rSocketAddress, rSocketPort);
}

bool CAsyncSocket::GetPeerName(std::string& rPeerAddress, unsigned& rPeerPort)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(m_hSocket, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        t_nLastError = errno;
        return false;
    }
    return NameOf(sa, rPeerAddress, rPeerPort);
}

bool CAsyncSocket::GetSockOpt(int nOptionName, void* lpOptionValue, socklen_t* lpOptionLen, int nLevel)
{
    if (::getsockopt(m_hSocket, nLevel, nOptionName, lpOptionValue, lpOptionLen) < 0) {
        t_nLastError = errno;
        return false;
    }
    return true;
}

bool CAsyncSocket::SetSockOpt(int nOptionName, const void* lpOptionValue, socklen_t nOptionLen, int nLevel)
{
    if (::setsockopt(m_hSocket, nLevel, nOptionName, lpOptionValue, nOptionLen) < 0) {
        t_nLastError = errno;
        return false;
    }
    return true;
}

// Empty defaults let a derived class override just the notifications it handles.
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}

// Starts the connection through the base class, waits until the socket is writable and then asks
// for the outcome. A failure leaves the socket open for the caller to close.
bool CSocket::Connect(const char* lpszHostAddress, unsigned nHostPort)
{
    if (CAsyncSocket::Connect(lpszHostAddress, nHostPort))
        return true;
    if (GetLastError() != EINPROGRESS)
        return false;
    SOCKET fd = m_hSocket;
    BlockingCall call(m_nBlockingCalls);
    if (m_bCancelled) {
        t_nLastError = ECANCELED;
        return false;
    }
    int r = PollUntil(fd, POLLOUT, DeadlineAfter(m_nConnectTimeout));
    // Tested before the poll result, because the shutdown done by a cancel also wakes the poll and
    // would otherwise pass for the end of the attempt.
    if (m_bCancelled) {
        t_nLastError = ECANCELED;
        return false;
    }
    if (r == 0) {
        t_nLastError = ETIMEDOUT;
        return false;
    }
    if (r < 0) {
        t_nLastError = errno;
        return false;
    }
    // Writable means the attempt is over, not that it succeeded. SO_ERROR holds the result: 0 when
    // connected, or a code such as ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        error = errno;
    if (error) {
        t_nLastError = error;
        return false;
    }
    return true;
}

// Returns nBufLen once the system has taken everything, or SOCKET_ERROR. After a failure some
// bytes may already be on their way, and their number is not reported.
int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET)
        return Fail(ENOTSOCK);
    const char* data = static_cast<const char*>(lpBuf);
    int sent = 0;
    // Set once for the whole buffer, so a peer that reads slowly does not gain time with each
    // partial send.
    auto deadline = DeadlineAfter(m_nSendTimeout);
    BlockingCall call(m_nBlockingCalls);
    while (sent < nBufLen) {
        if (m_bCancelled)
            return Fail(ECANCELED);
        // If the first send takes 4096 of 10000 bytes, the next starts at offset 4096 with 5904
        // left. The wait below comes only when the send buffer is full.
        ssize_t n = ::send(fd, data + sent, nBufLen - sent, nFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail(errno);
        int r = PollUntil(fd, POLLOUT, deadline);
        if (r == 0) {
            ::shutdown(fd, SHUT_RDWR);
            return Fail(ETIMEDOUT);
        }
        if (r < 0)
            return Fail(errno);
    }
    return sent;
}

// Returns as soon as anything has arrived, so the count may be below nBufLen; 0 is the end of the
// stream. Trying before waiting means data already there costs no poll.
int CSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    SOCKET fd = m_hSocket;
    if (fd == INVALID_SOCKET)
        return Fail(ENOTSOCK);
    auto deadline = DeadlineAfter(m_nReceiveTimeout);
    BlockingCall call(m_nBlockingCalls);
    for (;;) {
        if (m_bCancelled)
            return Fail(ECANCELED);
        ssize_t n = ::recv(fd, lpBuf, nBufLen, nFlags | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail(errno);
        int r = PollUntil(fd, POLLIN, deadline);
        // Unlike a timed-out Send, this leaves the connection up: nothing was consumed, and the
        // caller may try again.
        if (r == 0)
            return Fail(ETIMEDOUT);
        if (r < 0)
            return Fail(errno);
    }
}

bool ResolveIPv4(const char* lpszHost, uint32_t& rAddress)
{
    if (!lpszHost || !*lpszHost)
        return false;
    in_addr in{};
    // Dotted text is converted without a lookup. Anything else goes to getaddrinfo, which can
    // block and is bound by no deadline of this file.
    if (::inet_pton(AF_INET, lpszHost, &in) == 1) {
        rAddress = in.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(lpszHost, nullptr, &hints, &result) != 0 || !result)
        return false;
    // Copied out before the list is freed. The AF_INET hint makes the cast to sockaddr_in valid.
    rAddress = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return true;
}
