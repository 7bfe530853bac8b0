#include "server/core/ListeningSocket.h"

#include "platform/Sync.h"
#include "platform/TimeScale.h"
#include "server/core/Log.h"

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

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

void CListeningSocket::OnAccept(int nErrorCode)
{
    CSocket::OnAccept(nErrorCode);
    try {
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
