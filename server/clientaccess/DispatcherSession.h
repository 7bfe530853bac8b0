#pragma once
// CDispatcherSession: the server's well-known LAN address, the mailslot
// "\\.\mailslot\&tw&dsp". A client writes "Connect <computer> <session>
// <credentials>" to it (NETCMD_CONNECT, unacknowledged); the dispatcher
// starts a CServerSession for a new name, lets the same computer take up the
// session it has (with good credentials), and refuses a name that another
// computer holds (NETCMD_REJECT). It only reads: every answer goes out on
// the channel of the session concerned.
//
// Every request is the address it came from: a client of this computer
// comes over the local sockets (and names this computer), any other over
// the network from its UDP address, which the caps and counts go by, the
// answers go to, and the session it sets up is bound to. The computer name
// in the text is only what the answers and the session are called: a
// request from the network under this computer's name, or a local one under
// another's, is nobody's and is dropped. A name that a session of another
// computer holds -- another name, or the same name from another address --
// is refused (NETCMD_REJECT).
//
// A new session for another computer is answered "Ready" at once and made
// only when the client acknowledges that answer from the address it asked
// from (CHalfOpenSessions): until then the request is a small record in a
// bounded table, and holds no thread, no descriptor and no place among the
// caps, so requests from forged sources that nobody acknowledges keep
// nobody out. A client of this computer cannot be forged (the local
// sockets are the server user's own) and needs its session's read end to
// acknowledge: its session is set up at once, on a thread of its own.
//
// A request's credentials are checked on the dispatcher's work queue (as
// many threads as the store runs hashes at once): an address with no recent
// wrong password first (Dovecot's auth penalty), then the others, each
// class taken in turn by address, so an address that sends many waits
// behind its own. A check waiting or running counts only among its own
// address's requests in hand. A continuation then runs on a thread of its
// own, so a client that never answers holds up nobody else. A request that
// the same client sends again while it is in hand is dropped (the client
// asks again if it must). A wrong password is answered a second later from
// the queue, with no thread waiting, and counts as the address's request in
// hand until then: one guess a second per request an address may have in
// hand. It holds no session name meanwhile, so the owner's right password
// is served at once. Only a key whose credentials passed is held: while
// that session is set up, answered or continued, another computer is
// refused the name, and the same one is dropped. A continuation that finds
// its session ending starts a new one; one from another port of the
// session's address (a restarted client) takes the session over only once
// nothing has come from the session's own port for LAN_REBIND_SILENCE_MS.
// Names from the wire are checked before they become mailslot names; a
// malformed request is dropped without a trace.
//
// Caps: the sessions at once (MAX_LAN_SESSIONS, the dispatcher included);
// of those, the sessions one address may hold (an eighth), and the places
// passwordless (profile) sessions may take (three quarters: the rest is
// kept for sessions that proved a password); requests being worked on at
// once on threads (continuations, and set-ups for this computer), and
// requests one address has in hand. A place taken by sessions is answered
// NETCMD_REJECT (also to an acknowledged answer whose place went meanwhile);
// one only taken by requests in hand may be free in a moment, so the
// request is dropped and the client's next try may fit. Clients on this
// computer (the server's own user) have no per-address cap.
#include "lan/NetSession.h"
#include "server/clientaccess/CheckTurns.h"
#include "server/clientaccess/HalfOpenSessions.h"
#include "server/clientaccess/ServerSession.h"
#include "server/core/WorkQueue.h"

#include "platform/Mailslot.h"

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CWinThread;

constexpr const char* DISPATCHER_NAME = "DISPATCHER";
// The most requests being worked on at once on threads (sessions set up
// for this computer or continued), and the most one address has in hand,
// its password checks and wrong passwords waiting for their answer
// included.
constexpr size_t MAX_PENDING_CONNECTS = 32;
constexpr size_t MAX_PENDING_PER_SOURCE = 4;
// The most wrong passwords waiting for their answer at once, from all
// addresses: beyond that a wrong password is not answered at all.
constexpr size_t MAX_WAITING_REFUSALS = 256;
// The most password checks waiting at once, from all addresses: beyond
// that one from an address with no recent wrong password takes the place
// of the latest from an address that has one, and any other is dropped.
constexpr size_t MAX_WAITING_CHECKS = 1024;
// How long the port a session is bound to must have been silent before
// another port of the same address may take the session over.
constexpr uint32_t LAN_REBIND_SILENCE_MS = 5000;
// The threads that check passwords: half of the hashes the store runs at
// once (half the cores, 2 to 4). Guessers from many addresses keep every
// one of them busy, so the other half stays for POP3, TW and korvopo
// logons, which would otherwise wait behind the guesses in the store's turn;
// a rightful LAN user's check still goes first on the next free thread.
unsigned LanCheckThreads();

// The sessions one source address may hold, and those that need no
// password may take, for a session limit (the dispatcher included).
int LanSessionsPerSource(int limit);
int LanPasswordlessSessions(int limit);
// What the dispatcher counts when a request comes.
struct LanLoad {
    int limit = 0;         // MAX_LAN_SESSIONS
    int sessions = 0;      // registered now, the dispatcher included
    int fromSource = 0;    // sessions of the request's source address
    int passwordless = 0;  // profile sessions
    size_t pending = 0;    // requests being worked on
    size_t pendingFromSource = 0; // in hand from the request's address
    size_t pendingNew = 0; // being worked on, for new sessions
    size_t pendingNewFromSource = 0;
    size_t pendingPasswordless = 0;
};
// Why a request is not taken now, if it is not. lasting: sessions hold the
// places, so asking again soon changes nothing and the client is told so
// (NETCMD_REJECT); else the server is only busy for the moment, with
// requests in hand, and stays silent: the client asks again within its
// time.
struct LanCap {
    const char* why = nullptr;
    bool lasting = false;
    explicit operator bool() const { return why != nullptr; }
};
// local: from this computer; existing: a continuation, which takes no new
// place.
LanCap LanCapReached(const LanLoad& load, bool local, bool existing, bool passwordless);

class CDispatcherSession : public CNetSession {
public:
    CDispatcherSession();
    // Waits for the set-ups and continuations still running.
    ~CDispatcherSession() override;

    bool InitDispatcherSession();
    int OnPacket() override;
    int OnChannelIdle() override { return 0; }
    void OnDone() override;

    // Handles one request text (the payload of a NETCMD_CONNECT) that came
    // from this address.
    void HandleConnect(const std::string& text, const tw::MailslotPeer& from);
    // Waits until no set-up or continuation runs; for tests and the end.
    void WaitForPending();
    // Whether a session of this key is being set up or continued, its
    // credentials passed; for tests.
    bool SettingUp(const std::string& key);
    // Requests answered "Ready" that wait for their acknowledgement; for
    // tests.
    size_t HalfOpen() { return m_halfOpen.Size(); }

    // Told when the dispatcher ends (the application forgets it).
    std::function<void(CDispatcherSession*)> m_onDone;

private:
    struct Pending {
        std::string key;
        std::string computer;
        std::string name;
        std::string rest;
        tw::MailslotPeer from;
        std::string source; // from's address; empty for this computer
        bool local = false;
        bool existing = false;
        bool passwordless = false;
        // Its credentials wait for their check, or are being checked.
        bool checking = false;
        // A wrong password waiting for its answer.
        bool refusing = false;
        // Its credentials passed: its session is being set up or continued.
        bool settingUp = false;
        CServerSession::CheckResult check = CServerSession::checkOk;
        CDispatcherSession* dispatcher = nullptr;
        CWinThread* thread = nullptr;
    };
    static uint32_t NewSessionProc(void* pending);
    static uint32_t ContinueProc(void* pending);
    static void ContinueSession(Pending* pending);
    static void CreateSession(const Pending& pending);
    // A new session of a client whose credentials passed; answeredSeq as
    // CServerSession::InitServerSession takes it.
    static void MakeSession(const std::string& computer, const std::string& name, const tw::MailslotPeer& from,
                            uint16_t answeredSeq);
    void Start(const std::string& key, const std::string& computer, const std::string& name, const std::string& rest,
               const tw::MailslotPeer& from, bool existing);
    // Places that sessions hold now (those being made for acknowledged
    // answers included, but for self), and those that a request from source
    // would count against.
    LanLoad Load(bool local, const std::string& source, const CSetupRequest* self = nullptr);
    // The credentials are checked on the work queue, in the turns of
    // m_toCheck.
    void QueueCheck(Pending* pending);
    void CheckNext();
    // The answer "Ready" toward another computer's new session; the session
    // is made when it is acknowledged (MakeAnswered, on the half-open
    // sessions' thread).
    void AnswerRequest(const Pending& pending);
    void MakeAnswered(const CSetupRequest& request, uint16_t seq);
    // On the work queue: the credentials, then the set-up, or the refusal
    // (after the pause, for a wrong password).
    void Check(Pending* pending);
    void StartWorker(Pending* pending);
    // A new session refused for its credentials: the answer toward the
    // client, as the set-up gives it.
    void Refuse(Pending* pending);
    static void AnswerRefusal(const Pending& pending);
    void Finish(Pending* pending);
    void Reap();
    void Reject(const std::string& computer, const std::string& name, const tw::MailslotPeer& from);
    // One unacknowledged code toward the client's end of a session name, at
    // the address the request came from.
    static void Answer(const std::string& computer, const std::string& name, uint32_t code,
                       const tw::MailslotPeer& from);

    std::mutex m_pendingMutex;
    std::list<std::unique_ptr<Pending>> m_pending;
    std::list<std::unique_ptr<Pending>> m_finished;
    // Requests whose credentials wait for their check, by address (empty for
    // this computer).
    CCheckTurns<Pending*> m_toCheck {MAX_WAITING_CHECKS};
    // Password checks and the pauses before wrong passwords are answered.
    CWorkQueue m_work {LanCheckThreads()};
    CHalfOpenSessions m_halfOpen;
    // Set when the dispatcher ends: a continuation stops waiting for its
    // busy session, which the server's stop ends only after the dispatcher.
    std::atomic<bool> m_bEnding {false};
};
