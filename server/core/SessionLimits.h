#pragma once
// How many server sessions the process takes at once: TCP sessions (SMTP,
// POP3, TW) overall and from one client address, and LAN sessions. Every
// session holds descriptors (sockets, and the wake-up descriptor of each of
// its threads' event loops): past the open-files limit a new thread cannot
// even make that wake-up descriptor, and the whole process ends. So one
// budget, the limit less room kept for the store, the log, the listeners and
// the outgoing sessions, covers both kinds: the LAN sessions take their
// share (as many as MAX_LAN_SESSIONS asks, at most a quarter of the budget)
// and the TCP sessions the rest, so that neither kind can crowd out the
// other. No one TCP protocol may take the sessions the others need: each
// server protocol that listens keeps an eighth of the TCP cap for itself,
// which the others cannot take (so while TW connections that never log on
// fill all they may, SMTP and POP3 still serve). A connection beyond a cap
// is answered with its protocol's busy line and closed; a LAN request beyond
// the LAN cap is refused by the dispatcher.
#include <cstdint>
#include <string>

struct SessionLimits {
    unsigned overall = 0;     // TCP sessions
    unsigned perAddress = 0;  // TCP sessions of one client address
    unsigned lanSessions = 0; // LAN sessions, the dispatcher included
};

// Descriptors a TCP session is counted at: its socket and its loop's
// wake-up descriptor, and one spare for what it opens while it runs.
constexpr unsigned kDescriptorsPerSession = 3;
// A LAN session: the two ends of its mailslot channel (the read end with its
// wake-up descriptor), the wake-up descriptors of its thread and of its
// channel's reader, and the dispatcher's thread that sets it up.
constexpr unsigned kDescriptorsPerLanSession = 6;
// The LAN sessions wanted when nobody says (MAX_LAN_SESSIONS' default).
constexpr unsigned kDefaultLanSessions = 256;

// The caps for an open-files limit and the LAN sessions wanted.
SessionLimits SessionLimitsFor(uint64_t openFiles, unsigned lanWanted = kDefaultLanSessions);
// The process's open-files limit (its soft RLIMIT_NOFILE as it was at the
// first call).
uint64_t OpenFilesLimit();
// The caps of this process: from OpenFilesLimit and the LAN sessions wanted
// (the last SetLanSessionsWanted), unless a test set its own.
SessionLimits CurrentSessionLimits();
// The LAN sessions the server's settings ask for; returns the caps that
// follow.
SessionLimits SetLanSessionsWanted(unsigned lanWanted);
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
