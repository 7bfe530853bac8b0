#pragma once
// CHalfOpenSessions: the dispatcher's new sessions for other computers, from
// the "Ready" that answers a request to the client's acknowledgement of it.
// The answer goes out at once, from a record in a bounded table
// (CSetupCache), and the session -- its channel, its threads, its place
// among the caps -- is made only when the acknowledgement comes back from
// the address the request came from. A request whose source is forged, and
// that nobody acknowledges, so holds nothing that a rightful client needs.
//
// On the wire the client sees what a session's own first message would
// have been: "Ready" as one block of seq 1, sent again once under seq 2
// after an unanswered acknowledgement wait of 4 s, then nothing. The
// session goes on with the seq after the one acknowledged.
//
// One thread of its own sends the answers again, lets the unheard ones go
// and makes the acknowledged sessions, in turn. The acknowledgements reach
// it through the mailslot layer's sink for datagrams that no read end takes
// (a session's read end is made only with the session).
#include "lan/SetupCache.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class CHalfOpenSessions {
public:
    // make: makes the session of an acknowledged answer whose last send had
    // seq; gone: a request whose answer nobody acknowledged in time, or that
    // a newer one pushed out of the table. Both run on the thread of this
    // object, make until it returns before the next one.
    using MakeFn = std::function<void(const CSetupRequest& request, uint16_t seq)>;
    using GoneFn = std::function<void(const CSetupRequest& request)>;

    CHalfOpenSessions(MakeFn make, GoneFn gone);
    // Stop().
    ~CHalfOpenSessions();
    CHalfOpenSessions(const CHalfOpenSessions&) = delete;
    CHalfOpenSessions& operator=(const CHalfOpenSessions&) = delete;

    // Takes the datagrams no read end takes, and starts the thread.
    void Start();
    // Gives them up and ends the thread; the records waiting are dropped
    // without a word.
    void Stop();

    // Sends the request its "Ready" and keeps its record: added; duplicate
    // (the same client's request for the session is here already) or full
    // (every place holds an acknowledged one) send nothing.
    CSetupCache::AddResult Answer(const CSetupRequest& request);
    // A request whose credentials passed waits under this key.
    std::optional<CSetupRequest> NameHolder(const std::string& key);
    // Requests acknowledged whose sessions are being made.
    std::vector<CSetupRequest> Acknowledged() { return m_cache.Acknowledged(); }
    size_t Size();

    // The answer's block: "Ready" (NETCMD_READY and its text) as one data
    // block of this seq whose first send had seq 1.
    static std::vector<uint8_t> ReadyBlock(uint16_t seq);

private:
    void Run();
    void Send(const CSetupRequest& request, uint16_t seq);
    void Tell(const std::vector<CSetupRequest>& gone);

    MakeFn m_make;
    GoneFn m_gone;
    CSetupCache m_cache;
    std::thread m_thread;
    std::atomic<bool> m_bStop {false};
};
