#include "server/transport/ClientSocketEx.h"

#include "platform/Exceptions.h"
#include "platform/TimeScale.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<unsigned> g_nextTimerId{1};
}

CClientSocketEx::~CClientSocketEx()
{
    Close();
    KillTimeout();
}

void CClientSocketEx::SetTimeout(unsigned milliseconds)
{
    KillTimeout();
    m_timeoutAt = tw::tcp::Clock::now() + std::chrono::milliseconds(tw::ScaledMs(milliseconds));
    unsigned id;
    while ((id = g_nextTimerId++) == 0) {
    }
    m_nTimerId = id;
}

void CClientSocketEx::KillTimeout() { m_nTimerId = 0; }

tw::tcp::Clock::time_point CClientSocketEx::Deadline(unsigned limitMs) const
{
    auto limit = tw::tcp::Clock::now() + std::chrono::milliseconds(tw::ScaledMs(limitMs));
    return m_nTimerId ? std::min(limit, m_timeoutAt) : limit;
}

void CClientSocketEx::ThrowTimeout() { throw CFileException(CFileException::generic, 0, kTimeoutName); }

bool CClientSocketEx::CreateAndConnect(const std::string& host, unsigned port)
{
    Close();
    bool timedOut = false;
    m_hSocket = tw::tcp::Connect(host, port, Deadline(kConnectLimitMs), &timedOut);
    if (m_hSocket < 0 && timedOut && m_nTimerId && tw::tcp::Clock::now() >= m_timeoutAt)
        ThrowTimeout();
    return m_hSocket >= 0;
}

int CClientSocketEx::Send(const void* buffer, int length)
{
    if (m_hSocket < 0 || length < 0)
        return -1;
    bool timedOut = false;
    size_t sent = tw::tcp::SendAll(m_hSocket, buffer, static_cast<size_t>(length), Deadline(kWaitLimitMs),
                                   &timedOut);
    if (timedOut)
        ThrowTimeout();
    return static_cast<int>(sent);
}

int CClientSocketEx::Receive(void* buffer, int length)
{
    if (m_hSocket < 0 || length < 0)
        return -1;
    bool timedOut = false;
    long n = tw::tcp::ReceiveSome(m_hSocket, buffer, static_cast<size_t>(length), Deadline(kWaitLimitMs),
                                  &timedOut);
    if (timedOut)
        ThrowTimeout();
    return static_cast<int>(n);
}

void CClientSocketEx::Close()
{
    tw::tcp::Close(m_hSocket);
    m_hSocket = -1;
}
