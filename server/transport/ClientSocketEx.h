#pragma once
// A blocking client socket whose waits end when its time-out runs out: the
// armed time-out (SetTimeout) makes a wait that outlasts it throw a file
// exception named "CClientSocketEx: Winsock Timeout". A wait with no time-out
// armed still has a limit: a connect gives up after kConnectLimitMs (counted as
// not connected), a send or receive throws the same exception after
// kWaitLimitMs.
#include "server/transport/BlockingTcp.h"

#include <string>

class CClientSocketEx {
public:
    static constexpr const char* kTimeoutName = "CClientSocketEx: Winsock Timeout";
    static constexpr unsigned kConnectLimitMs = 60000;
    static constexpr unsigned kWaitLimitMs = 600000;

    CClientSocketEx() = default;
    CClientSocketEx(const CClientSocketEx&) = delete;
    CClientSocketEx& operator=(const CClientSocketEx&) = delete;
    virtual ~CClientSocketEx();

    // Arms the time-out (replacing a running one); milliseconds as the
    // program means them, scaled by the test time scale.
    void SetTimeout(unsigned milliseconds);
    void KillTimeout();

    // host is a dotted address or a name; TRUE once connected.
    bool CreateAndConnect(const std::string& host, unsigned port);
    // The bytes sent (all of them unless the connection failed).
    int Send(const void* buffer, int length);
    // One receive: > 0 bytes, 0 when the peer closed, -1 on an error.
    int Receive(void* buffer, int length);
    void Close();
    bool IsOpen() const { return m_hSocket >= 0; }
    int GetSocket() const { return m_hSocket; }

    unsigned m_nTimerId = 0; // the running time-out, 0 when none

private:
    tw::tcp::Clock::time_point Deadline(unsigned limitMs) const;
    [[noreturn]] static void ThrowTimeout();

    int m_hSocket = -1;
    tw::tcp::Clock::time_point m_timeoutAt{};
};
