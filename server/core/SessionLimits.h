#pragma once
// How many server sessions the process takes at once, overall and from one
// client address. Every session is a thread with its own event loop and a
// socket: past the open-files limit a new thread cannot even make the
// loop's wake-up descriptor, and the whole process ends. So both caps come
// from that limit, with room kept for the store, the log, the listeners and
// the outgoing sessions. No one protocol may take the sessions the others
// need: each server protocol that listens keeps an eighth of the overall cap
// for itself, which the others cannot take (so while TW connections that
// never log on fill all they may, SMTP and POP3 still serve). A connection
// beyond a cap is answered with its protocol's busy line and closed.
#include <cstdint>
#include <string>

struct SessionLimits {
    unsigned overall = 0;
    unsigned perAddress = 0;
};

// Descriptors a session is counted at: its socket and its loop's wake-up
// descriptor, and one spare for what it opens while it runs.
constexpr unsigned kDescriptorsPerSession = 3;

// The caps for an open-files limit.
SessionLimits SessionLimitsFor(uint64_t openFiles);
// The caps of this process: from its soft RLIMIT_NOFILE as it was at the
// first call, unless a test set its own.
SessionLimits CurrentSessionLimits();
// Tests: caps of their own; nullptr goes back to the process's.
void SetSessionLimits(const SessionLimits* limits);

// Context kinds are below this.
constexpr int kSessionKinds = 8;
// The sessions of each context kind now, and the kinds whose listener runs.
struct SessionCounts {
    unsigned running[kSessionKinds] = {};
    bool listening[kSessionKinds] = {};
    unsigned total = 0; // every session, of any kind
};
// The places each listening protocol keeps for itself.
unsigned ReservedSessions(const SessionLimits& limits);
// Whether one more session of the kind fits: the sessions running and the
// places the other listening protocols keep free still leave one.
bool HasRoomForSession(const SessionLimits& limits, const SessionCounts& counts, int kind);
// A listener of the kind starts or stops listening.
void SetListening(int kind, bool listening);
bool IsListening(int kind);

// One session's place in its client address's count, given back when the
// slot is destroyed.
class CPeerSlot {
public:
    CPeerSlot() = default;
    CPeerSlot(const CPeerSlot&) = delete;
    CPeerSlot& operator=(const CPeerSlot&) = delete;
    ~CPeerSlot() { Give(); }

    // False (and nothing taken) when the address has its cap of sessions.
    bool Take(const std::string& address);
    void Give();

private:
    std::string m_strAddress;
    bool m_bHeld = false;
};

// Sessions counted for an address now (tests and the log).
unsigned SessionsFrom(const std::string& address);
