#pragma once
// A blocking client socket whose waits end when its time-out runs out: the
// armed time-out (SetTimeout) makes a wait that outlasts it throw a file
// exception named "CClientSocketEx: Winsock Timeout". A wait with no time-out
// armed still has a limit: a connect gives up after its limit (kConnectLimitMs
// unless the caller gives a shorter one; counted as not connected), a send or
// receive throws the same exception after kWaitLimitMs.
//
// It selects no notifications: every use of it (one DNS question and its
// answer) waits in the blocking calls, so it needs no event loop.
#include "platform/Socket.h"

#include <chrono>
#include <string>

// One outgoing delivery attempt of this thread: while it lives, every wait of
// a client socket on the thread (DNS questions and answers, connects to the
// next hops) ends by its deadline, however many name servers and hops the
// attempt goes through. Attempts nest; the inner one ends first.
class CAttemptDeadline {
public:
    enum Scope {
        Nested, // ends no later than the attempt it runs in
        OwnTime // a time of its own while it lives, whatever is left outside
    };
    // Program milliseconds, scaled by the test time scale.
    explicit CAttemptDeadline(unsigned milliseconds, Scope scope = Nested);
    ~CAttemptDeadline();
    CAttemptDeadline(const CAttemptDeadline&) = delete;
    CAttemptDeadline& operator=(const CAttemptDeadline&) = delete;

    // Program milliseconds left of this thread's attempt (0 once it has
    // passed), -1 when no attempt runs.
    static int64_t LeftMs();
    // limitMs, or what is left of the attempt when that is sooner.
    static int64_t Clip(int64_t limitMs);

private:
    std::chrono::steady_clock::time_point m_previous;
    bool m_hadPrevious;
};

// How long one outgoing attempt may take to find its next hops, and again to
// reach one of them.
constexpr unsigned DELIVERY_ATTEMPT_LIMIT_MS = 600000;

class CClientSocketEx : public CSocket {
public:
    static constexpr const char* kTimeoutName = "CClientSocketEx: Winsock Timeout";
    static constexpr unsigned kConnectLimitMs = 60000;
    static constexpr unsigned kWaitLimitMs = 600000;

    CClientSocketEx() = default;
    ~CClientSocketEx() override;

    // Arms the time-out (replacing a running one); milliseconds as the
    // program means them, scaled by the test time scale.
    void SetTimeout(unsigned milliseconds);
    void KillTimeout();

    // host is a dotted address or a name; TRUE once connected, FALSE when
    // refused or not connected within connectLimitMs.
    bool CreateAndConnect(const std::string& host, unsigned port, unsigned connectLimitMs = kConnectLimitMs);
    // All the bytes, or SOCKET_ERROR when the connection failed.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;
    // One receive: > 0 bytes, 0 when the peer closed, SOCKET_ERROR on an error.
    int Receive(void* lpBuf, int nBufLen, int nFlags = 0) override;
    bool IsOpen() const { return GetHandle() != INVALID_SOCKET; }
    // The exception of a wait that ran out.
    [[noreturn]] static void ThrowTimeout();

    unsigned m_nTimerId = 0; // the running time-out, 0 when none

private:
    using Clock = std::chrono::steady_clock;
    // The limit of the next wait in program milliseconds: `limitMs`, or what
    // is left of the armed time-out when that is sooner.
    int64_t WaitLimit(unsigned limitMs) const;
    bool TimeoutExpired() const { return m_nTimerId && Clock::now() >= m_timeoutAt; }

    Clock::time_point m_timeoutAt{};
};
