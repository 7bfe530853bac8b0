#include "server/core/ClientSocket.h"

#include "platform/Exceptions.h"
#include "server/core/Log.h"
#include "server/core/Processor.h"
#include "server/core/StatusLines.h"

#include <algorithm>
#include <cerrno>

namespace {

// A read takes at most the socket's receive buffer size, and never more than
// this: a connection that has received something keeps no big buffer.
constexpr int kMaxChunk = 16 * 1024;

// Called in a handler: the exception came from a blocking call that was
// ended because the session was ended from another thread (the stop), which
// is no fault of the session.
bool EndedFromOutside(const CClientSocket& socket)
{
    try {
        throw;
    } catch (const CFileException& e) {
        return socket.EndedMeanwhile(static_cast<int>(e.m_lOsError));
    } catch (...) {
        return false;
    }
}

} // namespace

bool CClientSocket::ConnectTo(const char* lpszHost, unsigned nPort)
{
    if (m_hSocket == INVALID_SOCKET && !Create(0, SOCK_STREAM, FD_READ | FD_CONNECT | FD_CLOSE))
        return false;
    return Connect(lpszHost, nPort);
}

int CClientSocket::ReadChunk()
{
    int size = 0;
    socklen_t len = sizeof size;
    if (!GetSockOpt(SO_RCVBUF, &size, &len) || size <= 0)
        size = 8192;
    size_t room = m_nMaxReceiveBuffer > m_strBuffer.size() ? m_nMaxReceiveBuffer - m_strBuffer.size() : 0;
    size_t chunk = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(kMaxChunk), room});
    if (chunk == 0)
        chunk = 1; // callers check the cap first; never a zero-length read
    size_t old = m_strBuffer.size();
    m_strBuffer.resize(old + chunk);
    int n = Receive(m_strBuffer.data() + old, static_cast<int>(chunk));
    m_strBuffer.resize(n > 0 ? old + static_cast<size_t>(n) : old);
    return n;
}

bool CClientSocket::EndedMeanwhile(int nError) const
{
    return nError == ECANCELED && IsCancelled();
}

bool CClientSocket::HasLine()
{
    if (m_strBuffer.size() >= m_nMaxReceiveBuffer) {
        if (m_strBuffer.find('\n') != std::string::npos)
            return true; // let the protocol take its lines first
        OnReceiveBufferFull();
        return false;
    }
    if (ReadChunk() <= 0)
        return false;
    // "\r\n" and a lone "\n" both end a line.
    if (m_strBuffer.find('\n') != std::string::npos)
        return true;
    if (m_strBuffer.size() >= m_nMaxReceiveBuffer)
        OnReceiveBufferFull();
    return false;
}

bool CClientSocket::TakeLine(std::string& line)
{
    size_t at = m_strBuffer.find('\n');
    if (at == std::string::npos)
        return false;
    size_t end = at > 0 && m_strBuffer[at - 1] == '\r' ? at - 1 : at;
    line.assign(m_strBuffer, 0, end);
    m_strBuffer.erase(0, at + 1);
    return true;
}

bool CClientSocket::TakeCommandLine(std::string& line, bool& hasNul)
{
    if (!TakeLine(line))
        return false;
    hasNul = line.find('\0') != std::string::npos;
    return true;
}

void CClientSocket::OnReceiveBufferFull()
{
    std::string().swap(m_strBuffer);
}

void CClientSocket::OnReceive(int nErrorCode)
{
    CSocket::OnReceive(nErrorCode);
    auto* processor = static_cast<CProcessor*>(this);
    try {
        processor->OnInput();
    } catch (...) {
        // A wait cut short by the stop is no fault; a session already told
        // to end is on its way out.
        const bool cut = EndedFromOutside(*this);
        if (!cut)
            LogCatch("CClientSocket::OnReceive");
        else if (processor->m_bEnded)
            return;
        try {
            processor->EndSession();
        } catch (...) {
            LogDoubleCatch("CClientSocket::OnReceive");
        }
    }
}

void CClientSocket::OnClose(int nErrorCode)
{
    auto* processor = static_cast<CProcessor*>(this);
    try {
        SOCKET h = m_hSocket;
        StatusLineWithId(h, "Connection lost, client will be destroyed");
        LogInet("Socket = %d, Connection lost, client will be destroyed", h);
        CSocket::OnClose(nErrorCode);
        processor->EndSession();
    } catch (...) {
        LogCatch("CClientSocket::OnClose");
    }
}
