#pragma once
// CPop3Server: one POP3 session (RFC 1939) on an accepted connection of port
// 110, serving one user's mailbox. The maildrop is a snapshot taken at PASS:
// mail delivered later is seen by the next session. The user's lock is held
// from PASS to the end of the session, so a user is in one POP3 transaction
// (or activated client session) at a time. Deletions happen at QUIT only.
#include "platform/StringTable.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/Processor.h"
#include "server/core/UserHolder.h"

#include <cstdint>
#include <string>
#include <vector>

class CListeningSocket;

enum {
    POP3_STATE_AUTHORIZATION = 0,
    POP3_STATE_PASSWORD = 1,
    POP3_STATE_TRANSACTION = 2,
    POP3_STATE_UPDATE = 3,
    POP3_STATE_SIGNED_OFF = 4,
};

// Idle time of a session without a recognised command.
constexpr unsigned POP3_IDLE_TIMEOUT_MS = 600000;
// Longest command line taken, without its line end; a longer one ends the
// session with an error.
constexpr size_t POP3_MAX_COMMAND_LINE = 4096;
// Longest reply text (the CR LF is added to it).
constexpr size_t POP3_MAX_REPLY = 509;
// The accept callback of the POP3 listener thread.
void Pop3Accept(CListeningSocket* pListener);
// Makes CPop3Server the processor class of POP3 connections; idempotent.
void RegisterPop3Server();

// The identifier UIDL gives a message: printable characters 0x21-0x7E, at
// most 70 of them, from the name of its element in the mailbox, which the
// store never gives twice. Stable across sessions.
std::string Pop3UniqueId(const std::string& strElementName);

class CPop3Server : public CProcessor {
public:
    explicit CPop3Server(CProcessorContext* ctx);
    ~CPop3Server() override;

    int GetKind() override { return PROC_KIND_POP3_SERVER; }
    void OnTimeout() override;
    void OnInput() override;
    bool Start() override;
    int Destroy() override;

    void SendGreeting();
    template <class... A>
    void Reply(unsigned id, const A&... args)
    {
        SendReply(tw::FormatRes(id, args...));
    }
    // Queues text for the client; FlushOutput sends what is queued.
    void SendLine(const std::string& text);
    void FlushOutput();
    void ProcessLine();
    int Dispatch(const std::string& strWord, int& nResult, const std::string& strArgs);

    int OnUser(const std::string& strArgs);
    int OnPass(const std::string& strArgs);
    int OnQuit(const std::string& strArgs);
    int OnStat(const std::string& strArgs);
    int OnList(const std::string& strArgs);
    int OnRetr(const std::string& strArgs);
    int OnDele(const std::string& strArgs);
    int OnNoop(const std::string& strArgs);
    int OnRset(const std::string& strArgs);
    int OnTop(const std::string& strArgs);
    int OnUidl(const std::string& strArgs);
    int OnApop(const std::string& strArgs);

    struct POP3_COMMAND {
        const char* lpszWord;
        int (CPop3Server::*pfnHandler)(const std::string&);
    };
    static const POP3_COMMAND POP3_COMMANDS[];

    int m_nState = POP3_STATE_AUTHORIZATION;
    std::string m_strLastReply;
    std::string m_strOut; // queued for the client, sent by FlushOutput
    std::string m_strReadBlock; // SendText's read buffer
    CUserHolder m_user;
    CMailBoxPtr m_pFolder;
    int m_nMessages = 0;
    CMessages m_messages;
    std::vector<int> m_pDeleted;
    std::vector<uint32_t> m_pSizes;
    std::string m_strUser;

protected:
    void OnReceiveBufferFull() override;

private:
    void SendReply(std::string text);
    int Socket() const { return static_cast<int>(m_hSocket.load()); }
    // The message of a number from the wire, or a reply saying why there is
    // none (and nullptr).
    CMessage* FindMessage(long n);
    void LoadMaildrop();
    void ReleaseMaildrop();
    // Sends the header prefix and the stored text of a message, each line
    // whole with CR LF and dot-stuffed. With bTop only the header block and
    // then at most nLines lines of the body.
    void SendText(CMessage& message, bool bTop, long nLines);
    void CountUnmarked(long& nCount, long& nOctets) const;
    // Removes message number n, marked with DELE; false when the store did
    // not remove it.
    bool RemoveMarked(CMessage& message, long n);
};
