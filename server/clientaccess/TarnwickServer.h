#pragma once
// CTarnwickServer: one session of the server's own client protocol "TW" on
// an accepted connection of the TW port. A post-office user logs on, reads
// its post office and user records and changes its password and aliases; the
// post office's administrator logs on, switches into administrator mode and
// manages users, the administrator name, the server settings and saving.
//
// Framing: every command and text reply is one archive string (length
// prefix, the bytes); objects travel as bare archive streams. One command is
// taken per receive notification and answered before the next is read;
// bytes a peer sends behind a command in the same burst are dropped. An
// object the peer sends comes only after the interim reply "OK ...".
//
// The protocol is plain text on the network, passwords included.
#include "server/core/Processor.h"
#include "server/core/UserHolder.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CArchive;
class CListeningSocket;
class CSocketFile;

enum {
    TW_STATE_CONNECTED = 0,  // greeting sent; logon, logoff and noop only
    TW_STATE_USER = 1,       // a user is logged on, held and activated
    TW_STATE_LOGGED_OFF = 2, // after logoff; logoff and noop only
    TW_STATE_ADMIN = 3,      // administrator mode; a user held only once selected
};

// Idle time of a session; also the longest a command or an object may take
// to arrive once it has begun.
constexpr unsigned TW_IDLE_TIMEOUT = 600000;
// The same for a session that holds no logon (not yet, or no longer): a
// connection that never logs on gives its place back after a minute.
constexpr unsigned TW_LOGON_TIMEOUT = 60000;
// Longest command string before logon and after it; a longer one ends the
// session.
constexpr size_t TW_MAX_COMMAND_BEFORE_LOGON = 4 * 1024;
constexpr size_t TW_MAX_COMMAND = 64 * 1024;
// Most bytes one object sent by the peer (a distinguished name, the server
// settings) may take: room for the largest settings the store takes (a
// routing record of some thousands of exceptions).
constexpr size_t TW_MAX_OBJECT = 8 * 1024 * 1024;

// The accept callback of the TW listener thread.
void TwAccept(CListeningSocket* pListener);
// Makes CTarnwickServer the processor class of TW connections; idempotent.
void RegisterTarnwickServer();

class CTarnwickServer : public CProcessor {
public:
    explicit CTarnwickServer(CProcessorContext* ctx);
    ~CTarnwickServer() override;

    int GetKind() override { return PROC_KIND_TW_SERVER; }
    void OnTimeout() override;
    void OnInput() override;
    bool Start() override;
    int Destroy() override;

    // Index of the word's table entry (letter case ignored), -1 for an
    // unknown word.
    static int FindCommand(const std::string& strWord);
    // Runs the handler of a table entry between the idle timers.
    void Run(int nCommand, std::string& strArgs);
    void SendReply(const std::string& text);
    void SendGreeting();

    int OnLogon(std::string& strArgs);
    int OnLogoff(std::string& strArgs);
    int OnChangePassword(std::string& strArgs);
    int OnGetPostoffice(std::string& strArgs);
    int OnGetUser(std::string& strArgs);
    int OnAddAlias(std::string& strArgs);
    int OnRemoveAlias(std::string& strArgs);
    int OnSwitchAdminToCpl(std::string& strArgs);
    int OnGetWholePostOffice(std::string& strArgs);
    int OnSetAdminName(std::string& strArgs);
    int OnSavePoCfg(std::string& strArgs);
    int OnSetServerInfo(std::string& strArgs);
    int OnCreateUser(std::string& strArgs);
    int OnRemoveUser(std::string& strArgs);
    int OnChangeDistinguishedName(std::string& strArgs);
    int OnChangeName(std::string& strArgs);
    int OnActivateUser(std::string& strArgs);
    int OnNoop(std::string& strArgs);

    struct TW_COMMAND {
        const char* lpszWord;
        int (CTarnwickServer::*pfnHandler)(std::string&);
    };
    static const TW_COMMAND TW_COMMANDS[];

    int m_nState = TW_STATE_CONNECTED;
    std::string m_strUser;
    CUserHolder m_user;

private:
    int Socket() const { return static_cast<int>(m_hSocket.load()); }
    bool IsLoggedOn() const { return m_nState == TW_STATE_USER || m_nState == TW_STATE_ADMIN; }
    // TW_IDLE_TIMEOUT once logged on, else TW_LOGON_TIMEOUT.
    unsigned IdleTimeout() const;
    // True when the state serves the command; otherwise its "Unexpected
    // command" reply has been sent.
    bool Expect(bool served, const char* lpszName);
    // Administrator-mode commands on the selected user need one.
    bool ExpectUser(const char* lpszName);
    // The reply of a store operation: "OK <name> Ok", or "ERR <name> Failed"
    // with a log line.
    void ReplyResult(bool ok, const char* lpszName);
    // A store object written straight onto the connection; a store that
    // cannot write it ends the session (the peer would wait for it for
    // ever, or take a part of one for the whole).
    template <class F>
    void SendObject(const char* lpszName, F serialize);
    // "OK ...", then the object read from the connection by load; false when
    // it was too long (the session has been ended).
    template <class F>
    bool ReceiveObject(F load);
    // The command string of one receive notification; false when the session
    // ended instead.
    bool ReadCommand(std::string& text);
    void EndTooLong(const char* lpszWhat);
    // Lets the held user go, giving back a lock this session took.
    void LetUserGo();
};
