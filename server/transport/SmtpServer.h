#pragma once
// CSmtpServer: the SMTP session of one accepted connection on port 25. It
// collects one envelope at a time in a CMessage, writes the text after DATA
// into the message's body stream, and at the final "." stores the message in
// the incoming SMTP queue and wakes the "Input SMTP Mail" worker, which
// routes it. The session never looks into the text.
//
// As the server has always worked, one command line is taken per receive
// notification and the receive buffer is emptied before every reply: a
// client that sends commands ahead of the replies loses them.
#include "server/core/Processor.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

enum {
    SMTP_STATE_COMMAND = 0,
    SMTP_STATE_DATA = 1,
    SMTP_STATE_QUIT = 2,
};

enum {
    SMTP_GREETING_HELO = 0,
    SMTP_GREETING_EHLO = 1,
    SMTP_GREETING_NONE = 2,
};

// Idle time-outs after each input line, by state (these exact values).
constexpr unsigned SMTP_TIMEOUT_COMMAND = 300001;
constexpr unsigned SMTP_TIMEOUT_DATA = 180002;
constexpr unsigned SMTP_TIMEOUT_QUIT = 300003;

// 0: no maximum (advertised as "SIZE 0").
constexpr uint32_t SMTP_MAX_MESSAGE_SIZE = 0;
// Room kept free on the store's disk beyond a message.
constexpr uint64_t SMTP_FREE_SPACE_RESERVE = 50000;
// Longest command line and longest line of message text, without the line
// end (a text line as it was written, before the client's stuffing dot). A
// longer one ends the session with 500: what follows it can no longer be
// told apart from commands.
constexpr size_t SMTP_MAX_COMMAND_LINE = 4096;
constexpr size_t SMTP_MAX_TEXT_LINE = 65536;
// Recipients of one message: more get "452 Too many recipients" (RFC 5321
// lets a server refuse beyond 100). Each costs a copy of the envelope in
// every mailbox it reaches and a pass of the delivery worker.
constexpr int SMTP_MAX_RECIPIENTS = 1000;

class CSmtpServer : public CProcessor {
public:
    explicit CSmtpServer(CProcessorContext* ctx);
    ~CSmtpServer() override;

    void OnTimeout() override;
    void OnInput() override;
    bool Start() override;
    int Destroy() override;
    int GetKind() override { return PROC_KIND_SMTP_SERVER; }

    void SendGreeting();
    void ProcessCommand();
    int Dispatch(const char* word, int* result, std::string& args);
    void ProcessData();
    void SendReply(int code, const std::string& text);
    void SendLine(const std::string& line);
    template <class... A>
    void Reply(int code, unsigned nIDText, const A&... args);

    // Command handlers: each logs the command, then replies. The result is
    // read by nobody.
    int OnHelo(std::string& args);
    int OnEhlo(std::string& args);
    int OnMail(std::string& args);
    int OnRcpt(std::string& args);
    int OnData(std::string& args);
    int OnRset(std::string& args);
    int OnNoop(std::string& args);
    int OnQuit(std::string& args);
    int OnHelp(std::string& args);
    int OnVrfy(std::string& args);
    int OnExpn(std::string& args);
    int OnTurn(std::string& args);
    int OnSend(std::string& args);
    int OnSaml(std::string& args);
    int OnSoml(std::string& args);

    int m_nState = SMTP_STATE_COMMAND;
    int m_nGreeting = SMTP_GREETING_NONE;
    std::string m_strHeloDomain;
    std::string m_strPeerAddress;

    // The room left on the disk that holds the post office, when the
    // session needs wanted bytes of it; false when it cannot be known. Tests
    // put their own in place.
    static std::function<bool(uint64_t& bytes, uint64_t wanted)> s_freeSpace;

protected:
    // The socket's send notification keeps its name beside the SEND command.
    using CProcessor::OnSend;
    void OnReceiveBufferFull() override;

private:
    int Greet(std::string& args, int greeting, const char* command);
    // Reads "<path>" from the front of args; false (and 501 sent) when the
    // token is not a path in angle brackets.
    bool TakePath(std::string& args, std::string& path);
    bool TakeMailParameters(std::string& args);
    // local: the recipient is in one of our domains.
    bool RecipientAllowed(bool local);
    // What names one mailbox however it is spelt: a local recipient by the
    // user its name or alias opens (ignoring case), another by its local
    // part and lower-cased domain.
    std::string RecipientKey(const std::string& path, bool local);
    // A line that the receive buffer's cap let through with a bare LF end
    // but that is still over its limit ends the session as well.
    bool TooLong(const std::string& line, size_t cap);
    void EndOfData();
    void NewMessageIfNone();
    void WakeInputWorker();
    void CheckRoomForText();
    // Drops the text received so far and the rest to come: the end of the
    // text is answered 452.
    void DropText(const char* why);
    // Stores the received message as a queue element, on disk; throws when
    // it cannot.
    void StoreMessage();
    SOCKET Handle() const { return m_hSocket.load(); }

    // MAIL was accepted for the envelope in hand (the null sender "<>"
    // included): DATA needs a sender given, not a sender that is non-empty.
    bool m_bSenderGiven = false;
    // The text of the message in hand outgrew the disk: the rest of it is
    // read and dropped, and the end of data answers 452.
    bool m_bNoRoom = false;
    uint64_t m_nTextBytes = 0;
    uint64_t m_nCheckedAt = 0;
    // The recipients of the envelope in hand, by RecipientKey: one named
    // again is answered but kept once.
    std::unordered_set<std::string> m_rcptKeys;
};

// The accept callback of the SMTP listener thread.
void SmtpAccept(CListeningSocket* listener);
// Makes CSmtpServer the processor of CTX_SMTP_SERVER contexts, with
// SmtpAccept as their accept callback. The application calls it before the
// listener starts.
void RegisterSmtpServer();
