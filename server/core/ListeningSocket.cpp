#include "server/core/ListeningSocket.h"

#include "platform/Sync.h"
#include "platform/TimeScale.h"
#include "server/core/Log.h"
#include "server/core/ProcessorThread.h"
#include "server/core/SessionLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A descriptor kept open for the moment the process has none left: closed,
// it lets the listener take a connection and close it, so the kernel stops
// reporting it; then it is opened again.
std::mutex g_spareMutex;
int g_spare = -1;

SessionCounts CountSessions()
{
    SessionCounts counts;
    for (int kind = 0; kind < kSessionKinds; ++kind) {
        counts.running[kind] = static_cast<unsigned>(std::max(0, RunningProcessorThreads(kind)));
        counts.listening[kind] = IsListening(kind);
    }
    counts.total = static_cast<unsigned>(std::max(0, RunningProcessorThreads()));
    return counts;
}

void KeepSpare()
{
    if (g_spare < 0)
        g_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

bool CListeningSocket::Listen(const char* lpszAddress, unsigned nPort, ACCEPTPROC pfnAccept)
{
    if (!Create(nPort, SOCK_STREAM, FD_ACCEPT, lpszAddress))
        return false;
    // A backlog of five was the most the old socket stacks took; here it
    // would make a burst of clients wait on SYN retries of a second and more,
    // so the kernel's own limit is asked for.
    if (!CAsyncSocket::Listen(SOMAXCONN)) {
        int error = GetLastError();
        Close();
        SetLastError(error);
        return false;
    }
    m_pfnAccept = pfnAccept;
    return true;
}

bool CListeningSocket::AcceptInto(CAsyncSocket& s)
{
    if (!Accept(s))
        return false;
    // Every session answers in several sends (a status line, then text, then
    // the end mark); with Nagle's rule the last small piece waited for the
    // client's delayed acknowledgement, some 40 ms for every reply.
    int one = 1;
    s.SetSockOpt(TCP_NODELAY, &one, sizeof one, IPPROTO_TCP);
    return s.AsyncSelect(FD_READ | FD_CLOSE);
}

void CListeningSocket::RefuseBusy(const char* lpszLine)
{
    CSocket refused;
    if (Accept(refused)) {
        if (lpszLine)
            refused.Send(lpszLine, static_cast<int>(std::strlen(lpszLine)));
        refused.Close();
        return;
    }
    const int error = GetLastError();
    if (error != EMFILE && error != ENFILE)
        return;
    std::lock_guard<std::mutex> lock(g_spareMutex);
    if (g_spare >= 0) {
        ::close(g_spare);
        g_spare = -1;
    }
    int fd = ::accept4(static_cast<int>(m_hSocket.load()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        if (lpszLine)
            (void)!::send(fd, lpszLine, std::strlen(lpszLine), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
    KeepSpare();
}

void CListeningSocket::OnAccept(int nErrorCode)
{
    CSocket::OnAccept(nErrorCode);
    try {
        {
            std::lock_guard<std::mutex> lock(g_spareMutex);
            KeepSpare();
        }
        // No room for another session: the client is told at once instead
        // of the process running out of descriptors (or threads), or of
        // this protocol taking the places the others keep.
        if (m_pfnAccept && !HasRoomForSession(CurrentSessionLimits(), CountSessions(), m_nKind)) {
            LogInet("Too many sessions (%d, %d of this protocol): a new connection is refused",
                    RunningProcessorThreads(), RunningProcessorThreads(m_nKind));
            RefuseBusy(GetBusyReply(m_nKind));
            return;
        }
        if (m_pfnAccept) {
            m_pfnAccept(this);
        } else {
            // Nobody serves this port: refuse the connection rather than
            // leave it pending for ever.
            CSocket refused;
            Accept(refused);
        }
    } catch (...) {
        LogCatch("CListeningSocket::OnAccept");
    }
}

bool CListeningSocket::WaitForPendingAccepts(int64_t nMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tw::ScaledMs(nMs));
    while (m_nPendingAccepts.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
