#pragma once
// Sockets with notifications (IPv4, TCP), as the server's listeners and
// sessions use them. Notifications (accept, receive, close) arrive through
// the event loop of the thread that selected them. The blocking calls of
// CSocket wait only on their own socket and always with a deadline, so no
// call waits for ever on a peer that stopped answering or reading.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

enum : long {
    FD_READ = 0x01,
    FD_WRITE = 0x02,
    FD_OOB = 0x04,
    FD_ACCEPT = 0x08,
    FD_CONNECT = 0x10,
    FD_CLOSE = 0x20,
};

class CAsyncSocket {
public:
    CAsyncSocket();
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Makes the socket, bound to the address (dotted IPv4; any when empty)
    // and port (any when 0), with the notifications of lEvent selected on the
    // calling thread.
    bool Create(unsigned nSocketPort = 0, int nSocketType = SOCK_STREAM,
                long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                const char* lpszSocketAddress = nullptr);
    bool Listen(int nConnectionBacklog = 5);
    // Takes the next pending connection into rConnectedSocket (no
    // notifications selected on it yet). The listener's next accept
    // notification comes only after this call, as one per connection.
    virtual bool Accept(CAsyncSocket& rConnectedSocket);
    // Selects notifications; they arrive on the calling thread's event loop.
    bool AsyncSelect(long lEvent = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
    // Starts a connection to a dotted address or a host name. In this class
    // it does not wait: false with EINPROGRESS while it is under way.
    virtual bool Connect(const char* lpszHostAddress, unsigned nHostPort);
    virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);
    virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
    // Closes the socket and drops its notifications. Safe from any thread;
    // from another thread the notifications are dropped on their own thread.
    virtual void Close();
    // Ends the blocking calls (CSocket) on this socket: the one waiting now
    // returns at once, and every later one fails at once, with ECANCELED. For
    // whoever ends a session from another thread: a peer that stopped
    // half-way through a command must not hold the session's thread for the
    // rest of its deadline. Safe from any thread; the socket stays open
    // (a waiting call's connection is shut down) until its own thread
    // closes it.
    void CancelBlockingCalls();
    bool IsCancelled() const { return m_bCancelled; }

    bool GetSockName(std::string& rSocketAddress, unsigned& rSocketPort);
    bool GetPeerName(std::string& rPeerAddress, unsigned& rPeerPort);
    bool GetSockOpt(int nOptionName, void* lpOptionValue, socklen_t* lpOptionLen, int nLevel = SOL_SOCKET);
    bool SetSockOpt(int nOptionName, const void* lpOptionValue, socklen_t nOptionLen, int nLevel = SOL_SOCKET);

    // The error (errno value) of the calling thread's last failed socket call.
    static int GetLastError();
    static void SetLastError(int nError);

    SOCKET GetHandle() const { return m_hSocket.load(); }

    // Read from any thread (the log lines of other threads name the socket).
    std::atomic<SOCKET> m_hSocket{INVALID_SOCKET};

    struct Notify;

protected:
    virtual void OnReceive(int nErrorCode);
    virtual void OnSend(int nErrorCode);
    virtual void OnAccept(int nErrorCode);
    virtual void OnConnect(int nErrorCode);
    virtual void OnClose(int nErrorCode);

private:
    friend struct Notify;
    friend class CSocket;
    void DropNotify();
    std::shared_ptr<Notify> TakeNotify();
    std::shared_ptr<Notify> CurrentNotify();
    // Another thread (a processor accepting from this listener) may read it.
    std::mutex m_notifyMutex;
    std::shared_ptr<Notify> m_pNotify;
    long m_lEvent = 0;
    // A cancel never shuts down a number that Close has given back to the
    // system (and that may name another connection by now).
    std::mutex m_handleMutex;
    std::atomic<bool> m_bCancelled{false};
    std::atomic<int> m_nBlockingCalls{0};
};

// The blocking socket. Each call has a deadline in milliseconds as the
// program means them (scaled by the test time scale); when it passes, the
// call fails with ETIMEDOUT. A send that cannot finish in time also shuts the
// connection down: it has failed like a broken connection, and the peer and
// this side's close notification both see the end. CancelBlockingCalls ends
// them earlier (ECANCELED).
class CSocket : public CAsyncSocket {
public:
    bool Connect(const char* lpszHostAddress, unsigned nHostPort) override;
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;
    int Receive(void* lpBuf, int nBufLen, int nFlags = 0) override;

    int64_t m_nConnectTimeout = 60000;
    int64_t m_nSendTimeout = 300000;
    int64_t m_nReceiveTimeout = 300000;
};

// The IPv4 address of a dotted text or a host name (first address), in
// network order; false when it has none.
bool ResolveIPv4(const char* lpszHost, uint32_t& rAddress);
