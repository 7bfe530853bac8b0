#pragma once
// CServerSession: the server's end of one LAN session with a client program.
// The session name given in the client's "Connect" says what kind it is:
// - "&tw&cp&po": the administrator (name and password of the post office's
//   administrator);
// - a name beginning "&tw&cp&pr" (any case): a profile session, no user;
// - anything else: a user session for the mailbox named by the part before
//   the first "." ("alice.2" is alice), with that user's password.
// A user session submits mail into the "MapiToSmtp" queue, lists, fetches
// and removes the mailbox's messages by indices fixed for the session, and
// manages its own password, aliases and activation; the administrator runs
// the post office. Every command is one message: a 32-bit code and its
// payload; see the NETCMD_* table below.
#include "lan/NetCommands.h"
#include "lan/NetSession.h"
#include "server/core/MailBox.h"
#include "server/core/UserHolder.h"

#include "platform/Mailslot.h"
#include "platform/StringTable.h"
#include "platform/Sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CMessage;

// A client's answer to an unknown or refused command: the session ends.
constexpr int SESSION_REFUSED = 1111;
// Room the store keeps free beside a submitted text, as for SMTP.
constexpr uint64_t LAN_FREE_SPACE_RESERVE = 50000;
// Sends of the answer to a "Connect" before the client has acknowledged
// anything: its source may be forged, and a request must not draw many
// datagrams toward someone who never asked.
constexpr uint16_t LAN_ANSWER_SENDS_UNHEARD = 2;

// This computer's name as the LAN knows it (empty when unknown).
std::string GetLocalComputerName();
// The name a session is registered under: the session name, and for the
// profile session each computer's own ("&tw&cp&pr.0\<computer>").
std::string SessionKey(const std::string& computer, const std::string& name);
// The peer a session of this client has: its computer, or "SelfServ" for one
// on this computer.
std::string ExpectedPeer(const std::string& computer);
// A Message-Id a client may keep: one printable token of 1 to 250 characters.
bool IsAcceptableMessageId(const std::string& id);

class CServerSession : public CNetSession {
public:
    enum Kind { kindUser, kindAdmin, kindProfile };
    enum CheckResult { checkOk, checkNoUser, checkBadPassword };

    CServerSession();
    // Stops the session thread before the members it uses go.
    ~CServerSession() override;

    // The set-up for a client's "Connect" whose credentials the dispatcher
    // has checked already: channel, user (looked up again), thread,
    // registration and the acknowledged "Ready". answeredSeq, when not 0:
    // the client has acknowledged a "Ready" that the dispatcher sent before
    // the session was made, whose last send had that seq; nothing more is
    // sent. False: the caller deletes the object (a refused client got
    // NETCMD_NO_USER or NETCMD_REJECT).
    bool InitServerSession(const char* computer, const char* name, uint16_t answeredSeq = 0);
    int OnPacket() override;
    int OnReadTimeout() override { return 0; }
    void OnDone() override;
    // Lets the session's user go (deactivated when this session activated it).
    void ReleaseUser();

    // The credentials of rest for a session of this name (the name up to its
    // first "." names the user), the user found not kept. The answer a
    // refusal gets is NETCMD_NO_USER or NETCMD_BAD_PASSWORD.
    static CheckResult CheckCredentials(const std::string& name, const std::string& rest);
    static Kind KindOf(const std::string& name);

    // The continuation of a dispatcher: with the command lock held, the user
    // let go, the read end's remembered headers forgotten and "Ready" sent
    // to from (the same computer, perhaps another program of it, to which
    // the session is bound from now on).
    void Continue(const tw::MailslotPeer& from);

    // Sessions not yet wholly destroyed, also those that have left the
    // registry: the post office may go only once this is 0.
    static int LiveSessions();

private:
    // First member, so it counts until every other member is gone.
    struct CLiveCount {
        CLiveCount();
        ~CLiveCount();
    } m_live;

public:
    Kind m_nKind = kindUser;
    // The address the client's datagrams come from (another computer's;
    // empty for a client on this computer), by which the dispatcher caps
    // the sessions one source holds and knows the client again.
    std::string m_strSource;
    // Where the client is (its address and port, or this computer): the one
    // peer the session's channel hears and writes to. Set before the
    // set-up; changed by a continuation, under the command lock.
    tw::MailslotPeer m_from;
    CUserHolder m_user;
    CMailBoxPtr m_pFolder;
    // Entry i is message index i, or empty once removed.
    std::vector<std::unique_ptr<CMessage>> m_messages;
    // Held around each command and around a continuation: the two never
    // touch the session's state at the same time.
    CCriticalSection m_csCommand;

private:
    using Handler = int (CServerSession::*)();
    struct CommandEntry {
        uint32_t code;
        unsigned served; // bits of Kind
        bool needsUser;
        Handler handler;
    };
    static const CommandEntry s_commands[];

    bool FindUser();
    std::string UserName() const;
    std::string PayloadText() const;
    bool SplitFields(int count, std::vector<std::string>& fields) const;
    bool IsOwnUser(const std::string& name) const;
    CMessage* MessageAt(int index);
    int ReadIndex() const;
    void SendDwords(uint32_t code, uint32_t value);
    void SendOk();
    void Status(bool lan, const char* format, ...) TW_PRINTF(3, 4);

    int OnPutMessage();
    int OnGetPostOffice();
    int OnGetWholePostOffice();
    int SendPostOfficeForm(uint32_t code, bool whole, const char* what);
    int OnGetCount();
    int OnGetMessage();
    int OnRemoveMessage();
    int OnGetMessageId();
    int OnGetTop();
    int OnGetSize();
    // Opens the user by name, makes the change, lets the user go and saves
    // the post office; false when any step failed.
    bool ChangeNamedUser(const std::string& name, const std::function<PORESULT(CIMailBox*)>& change);
    int OnChangePassword();
    int OnAddAlias();
    int OnRemoveAlias();
    int OnChangeName();
    int OnRemoveUser();
    int OnGetUser();
    int OnActivateUser();
    int OnSetAdmin();
    int OnSavePoConfig();
    int OnCreateUser();
    int OnSetServerConfig();
    int OnSetDn();
    int SendText(int index, bool top);
};
