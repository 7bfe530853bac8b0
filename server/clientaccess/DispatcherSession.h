#pragma once
// CDispatcherSession: the server's well-known LAN address, the mailslot
// "\\.\mailslot\&tw&dsp". A client writes "Connect <computer> <session>
// <credentials>" to it (NETCMD_CONNECT, unacknowledged); the dispatcher
// starts a CServerSession for a new name, lets the same computer take up the
// session it has (with good credentials), and refuses a name that another
// computer holds (NETCMD_REJECT). It only reads: every answer goes out on
// the channel of the session concerned.
//
// Set-ups and continuations run on threads of their own, one per request,
// so a client that never answers holds up nobody else; one key is worked on
// by one such thread at a time. A request for it meanwhile from the same
// computer is dropped (the client asks again); one from another computer is
// refused, as the name is that computer's. A continuation that finds its
// session ending starts a new one. Names from the wire are checked before
// they become mailslot names; a malformed request is dropped without a trace.
#include "lan/NetSession.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CWinThread;

constexpr const char* DISPATCHER_NAME = "DISPATCHER";
// The most set-ups and continuations that run at once.
constexpr size_t MAX_PENDING_CONNECTS = 32;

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
        CDispatcherSession* dispatcher = nullptr;
        CWinThread* thread = nullptr;
    };
    static uint32_t NewSessionProc(void* pending);
    static uint32_t ContinueProc(void* pending);
    static void CreateSession(const Pending& pending);
    void Start(const std::string& key, const std::string& computer, const std::string& name, const std::string& rest,
               bool existing);
    void Finish(Pending* pending);
    void Reap();
    void Reject(const std::string& computer, const std::string& name);

    std::mutex m_pendingMutex;
    // Key -> the peer its set-up or continuation is for.
    std::map<std::string, std::string> m_pendingKeys;
    std::list<std::unique_ptr<Pending>> m_pending;
    std::list<std::unique_ptr<Pending>> m_finished;
};
