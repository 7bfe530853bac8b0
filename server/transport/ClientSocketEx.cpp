/*
 * Combines a call's own limit, the socket's armed time-out and the thread's current attempt into
 * the one limit that the CSocket base gets just before each connect, send or receive. An armed
 * time-out is only a time stamp and a non-zero id: nothing fires when it passes, but the next wait
 * is cut short, and the resulting ETIMEDOUT becomes the exception.
 */
#include "server/transport/ClientSocketEx.h"

#include "platform/Exceptions.h"
#include "platform/TimeScale.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

namespace {
std::atomic<unsigned> g_nextTimerId{1};

using Clock = std::chrono::steady_clock;
// Kept per thread, so a new thread starts without an attempt; ExchangeWith therefore gets the time
// left as a number and opens its own.
thread_local bool t_attempt = false;
thread_local Clock::time_point t_attemptEnd;
} // namespace

CAttemptDeadline::CAttemptDeadline(unsigned milliseconds, Scope scope)
    : m_previous(t_attemptEnd), m_hadPrevious(t_attempt)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(tw::ScaledMs(milliseconds));
    // With 5 s left outside, a Nested attempt of 60 s ends after 5 s, an OwnTime one after 60 s.
    t_attemptEnd = m_hadPrevious && scope == Nested ? std::min(end, m_previous) : end;
    t_attempt = true;
}

CAttemptDeadline::~CAttemptDeadline()
{
    t_attemptEnd = m_previous;
    t_attempt = m_hadPrevious;
}

int64_t CAttemptDeadline::LeftMs()
{
    if (!t_attempt)
        return -1;
    double leftReal = std::chrono::duration<double, std::milli>(t_attemptEnd - Clock::now()).count();
    // Rounded up, so 0 means the deadline has really passed; at a scale of 0.5, 100 real ms give
    // 200.
    return static_cast<int64_t>(std::ceil(std::max(0.0, leftReal) / tw::TimeScale()));
}

int64_t CAttemptDeadline::Clip(int64_t limitMs)
{
    const int64_t left = LeftMs();
    return left < 0 ? limitMs : std::min(limitMs, left);
}

CClientSocketEx::~CClientSocketEx()
{
    Close();
    KillTimeout();
}

void CClientSocketEx::SetTimeout(unsigned milliseconds)
{
    KillTimeout();
    m_timeoutAt = Clock::now() + std::chrono::milliseconds(tw::ScaledMs(milliseconds));
    unsigned id;
    while ((id = g_nextTimerId++) == 0) {
    }
    m_nTimerId = id;
}

void CClientSocketEx::KillTimeout() { m_nTimerId = 0; }

int64_t CClientSocketEx::WaitLimit(unsigned limitMs) const
{
    if (!m_nTimerId)
        return CAttemptDeadline::Clip(limitMs);
    // The armed time-out runs in real (scaled) time; the socket's limits are
    // program milliseconds that it scales itself.
    double leftReal = std::chrono::duration<double, std::milli>(m_timeoutAt - Clock::now()).count();
    auto left = static_cast<int64_t>(std::ceil(std::max(0.0, leftReal) / tw::TimeScale()));
    return CAttemptDeadline::Clip(std::min<int64_t>(limitMs, left));
}

void CClientSocketEx::ThrowTimeout() { throw CFileException(CFileException::generic, 0, kTimeoutName); }

bool CClientSocketEx::CreateAndConnect(const std::string& host, unsigned port, unsigned connectLimitMs)
{
    Close();
    if (!Create(0, SOCK_STREAM, 0))
        return false;
    m_nConnectTimeout = WaitLimit(connectLimitMs);
    if (CSocket::Connect(host.c_str(), port))
        return true;
    int error = GetLastError();
    Close();
    // Only the armed time-out throws here; running into the connect limit or the attempt's end
    // returns false.
    if (error == ETIMEDOUT && TimeoutExpired())
        ThrowTimeout();
    return false;
}

int CClientSocketEx::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    m_nSendTimeout = WaitLimit(kWaitLimitMs);
    int sent = CSocket::Send(lpBuf, nBufLen, nFlags);
    if (sent == SOCKET_ERROR && GetLastError() == ETIMEDOUT)
        ThrowTimeout();
    return sent;
}

int CClientSocketEx::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    // Worked out anew for each piece: with 15000 ms armed and 4000 used, this read may wait 11000.
    m_nReceiveTimeout = WaitLimit(kWaitLimitMs);
    int n = CSocket::Receive(lpBuf, nBufLen, nFlags);
    if (n == SOCKET_ERROR && GetLastError() == ETIMEDOUT)
        ThrowTimeout();
    return n;
}
