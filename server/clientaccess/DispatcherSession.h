#pragma once
// CDispatcherSession: the server's well-known LAN address, the mailslot
// "\\.\mailslot\&tw&dsp". A client writes "Connect <computer> <session>
// <credentials>" to it (NETCMD_CONNECT, unacknowledged); the dispatcher
// starts a CServerSession for a new name, lets the same computer take up the
// session it has (with good credentials), and refuses a name that another
// computer holds (NETCMD_REJECT). It only reads: every answer goes out on
// the channel of the session concerned.
//
// A request's credentials are checked on the dispatcher's work queue (a
// few threads, each hash in its turn); set-ups and continuations then run
// on threads of their own, one per request, so a client that never answers
// holds up nobody else. One key is worked on by one request at a time: a
// request for it meanwhile from the same computer is dropped (the client
// asks again); one from another computer is refused, as the name is that
// computer's. A wrong password is answered a second later from the queue,
// with no thread waiting, and its key stays taken until then: one guess per
// session a second. A continuation that finds its session ending starts a
// new one. Names from the wire are checked before they become mailslot
// names; a malformed request is dropped without a trace.
//
// Caps, each answered NETCMD_REJECT: the sessions at once (MAX_LAN_SESSIONS,
// the dispatcher included); of those, the sessions and requests one source
// address may hold (an eighth), and the places passwordless (profile)
// sessions may take (three quarters: the rest is kept for sessions that
// proved a password); requests being handled at once, overall and from one
// address. Clients on this computer (the server's own user) have no
// per-address cap.
#include "lan/NetSession.h"
#include "server/clientaccess/ServerSession.h"
#include "server/core/WorkQueue.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CWinThread;

constexpr const char* DISPATCHER_NAME = "DISPATCHER";
// The most requests handled at once: all of them, and those of one source
// address.
constexpr size_t MAX_PENDING_CONNECTS = 32;
constexpr size_t MAX_PENDING_PER_SOURCE = 4;

// The sessions one source address may hold, and those that need no
// password may take, for a session limit (the dispatcher included).
int LanSessionsPerSource(int limit);
int LanPasswordlessSessions(int limit);
// The address by which a request from this computer name is counted: where
// its datagrams come from; empty for this computer.
std::string LanSourceOf(const std::string& computer);

// What the dispatcher counts when a request comes.
struct LanLoad {
    int limit = 0;         // MAX_LAN_SESSIONS
    int sessions = 0;      // registered now, the dispatcher included
    int fromSource = 0;    // sessions of the request's source address
    int passwordless = 0;  // profile sessions
    size_t pending = 0;    // requests being handled
    size_t pendingFromSource = 0;
    size_t pendingNew = 0; // of those, for new sessions
    size_t pendingNewFromSource = 0;
    size_t pendingPasswordless = 0;
};
// Why a request is refused, or nullptr when it fits. local: from this
// computer; existing: a continuation, which takes no new place.
const char* LanCapReached(const LanLoad& load, bool local, bool existing, bool passwordless);

class CDispatcherSession : public CNetSession {
public:
    CDispatcherSession();
    // Waits for the set-ups and continuations still running.
    ~CDispatcherSession() override;

    bool InitDispatcherSession();
    int OnPacket() override;
    int OnChannelIdle() override { return 0; }
    void OnDone() override;

    // Handles one request text (the payload of a NETCMD_CONNECT); for tests.
    void HandleConnect(const std::string& text);
    // Waits until no set-up or continuation runs; for tests and the end.
    void WaitForPending();

    // Told when the dispatcher ends (the application forgets it).
    std::function<void(CDispatcherSession*)> m_onDone;

private:
    struct Pending {
        std::string key;
        std::string computer;
        std::string name;
        std::string rest;
        std::string source;
        bool local = false;
        bool existing = false;
        bool passwordless = false;
        CServerSession::CheckResult check = CServerSession::checkOk;
        CDispatcherSession* dispatcher = nullptr;
        CWinThread* thread = nullptr;
    };
    static uint32_t NewSessionProc(void* pending);
    static uint32_t ContinueProc(void* pending);
    static void CreateSession(const Pending& pending);
    void Start(const std::string& key, const std::string& computer, const std::string& name, const std::string& rest,
               bool existing);
    LanLoad Load(const Pending& request);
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
    void Reject(const std::string& computer, const std::string& name);
    // One unacknowledged code toward the client's end of a session name.
    static void Answer(const std::string& computer, const std::string& name, uint32_t code);

    std::mutex m_pendingMutex;
    // Key -> the peer its set-up or continuation is for.
    std::map<std::string, std::string> m_pendingKeys;
    std::list<std::unique_ptr<Pending>> m_pending;
    std::list<std::unique_ptr<Pending>> m_finished;
    // Password checks and the pauses before wrong passwords are answered.
    CWorkQueue m_work {2};
};
