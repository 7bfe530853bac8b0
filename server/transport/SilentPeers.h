#pragma once
// What the output worker knows, for the pass it is in, of the peers that did
// not answer: name servers and exchangers that timed out or refused the
// connection, and the domains whose attempt reached no server.
//
// The worker sends one message at a time, so a peer that takes every wait
// would cost each of its messages the whole wait, and every message behind
// them all of those waits together. Remembered here, one silent domain costs
// one wait per pass: its other messages wait for the next pass without
// asking again (the worker passes them over with a status line), another
// domain's lookup skips a name server that did not answer, and another
// domain's attempt an exchanger that did not. The name servers of one
// referral are asked at the same time, so even a first lookup costs one
// name server's wait, however many of them are silent.
//
// The configured DNS server is the exception: it is passed over only when
// it refused the connection or did not take it in time. Every lookup goes
// through it, and its silence about one domain may be that domain's alone
// (a resolver waiting for the domain's own silent name servers); taking it
// for dead would hold up the mail of every domain for the pass.
//
// The memory is short and small on purpose: the worker forgets everything
// when its pass ends (at its retry sleep), an entry ages out after kLifeMs
// even in a pass that never ends, and at most kMaxEntries are kept (the
// oldest goes first). A domain that comes back is tried again at the next
// pass at the latest. Safe from any thread: the worker notes and reads
// domains, the SMTP dispatcher's thread name servers and exchangers.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class CSilentPeers {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { NameServer, Exchanger, Domain };
    // How a peer failed: a wait that ran out, or a connection that was
    // refused or could not be made.
    enum class How { None, TimedOut, Refused };

    static constexpr unsigned kLifeMs = 600000; // program milliseconds
    static constexpr size_t kMaxEntries = 512;

    void Note(Kind kind, const std::string& key, How how);
    // How the peer failed in this pass, or None.
    How Find(Kind kind, const std::string& key);
    // The pass is over: everything is forgotten.
    void Forget();
    size_t Size();

private:
    struct Entry {
        How how = How::None;
        Clock::time_point since;
    };
    using Key = std::pair<Kind, std::string>;
    static Key MakeKey(Kind kind, const std::string& key);

    std::mutex m_mutex;
    std::map<Key, Entry> m_entries;
};

// The process's memory, shared by the output worker and the dispatcher.
CSilentPeers& SilentPeers();
