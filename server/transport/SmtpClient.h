#pragma once
// CSmtpClient: the client side of one SMTP dialogue, from the server's
// greeting to QUIT, one step per receive notification and one time-out timer
// per step. Recipients are judged one by one: a message goes to those the
// peer accepts, and the outcome of every recipient is kept so that whoever
// ends the session knows whom the text reached, whom the peer refused for
// good and who must be tried again.
#include "server/core/Processor.h"

#include <string>
#include <vector>

enum {
    SMTPC_GREETING = 0,
    SMTPC_HELO = 2,
    SMTPC_RSET = 3,
    SMTPC_MAIL = 4,
    SMTPC_RCPT = 5,
    SMTPC_DATA = 6,
    SMTPC_DOT = 7,
    SMTPC_QUIT = 8,
};

// Step time-outs in milliseconds; the last digit tells the step apart.
constexpr unsigned SMTPC_TIMEOUT_GREETING = 300001;
constexpr unsigned SMTPC_TIMEOUT_COMMAND = 300002;
constexpr unsigned SMTPC_TIMEOUT_MAIL = 300003;
constexpr unsigned SMTPC_TIMEOUT_RCPT = 300004;
constexpr unsigned SMTPC_TIMEOUT_DATA = 120005;
constexpr unsigned SMTPC_TIMEOUT_TEXT = 180006;
constexpr unsigned SMTPC_TIMEOUT_DOT = 600007;

// What ParseReply found.
enum {
    SMTPC_REPLY_POSITIVE = 0,
    SMTPC_REPLY_NEGATIVE = 1,
    SMTPC_REPLY_MALFORMED = 2,
    SMTPC_REPLY_INCOMPLETE = 3,
};

// Where one recipient of the message in hand stands.
enum class RcptOutcome {
    Pending,   // not asked yet, or asked and the session ended first
    Accepted,  // RCPT accepted (delivered once the text is accepted)
    Refused,   // refused for good (5xx): reported to the sender
    Deferred,  // refused for now (4xx): tried again later
};

// The port outgoing sessions connect to: 25, the SMTP port, unless it is
// given (tests speak to scripted peers on a free port).
constexpr unsigned SMTP_PORT = 25;
void SetSmtpClientPort(unsigned port);
unsigned SmtpClientPort();

class CSmtpClient : public CProcessor {
public:
    explicit CSmtpClient(CProcessorContext* ctx);
    ~CSmtpClient() override;

    int GetKind() override;
    void OnTimeout() override;
    void OnInput() override;
    bool Start() override;
    int Destroy() override;

    int m_nState = SMTPC_GREETING;
    int m_nPrevState = SMTPC_GREETING;
    std::string m_strLastCommand;
    std::string m_strLastReply;
    int m_nRcpt = 0;
    int m_nMessage = 0;

    // The reply code of the last complete reply (0 when it had none).
    int m_nReplyCode = 0;
    // Per recipient of m_pMessage: its outcome and, when refused, the reply.
    std::vector<RcptOutcome> m_rcptOutcome;
    std::vector<std::string> m_rcptReply;
    // The peer accepted the text of m_pMessage.
    bool m_bTextAccepted = false;
    // The peer refused MAIL, DATA or the text for good: its reply.
    std::string m_strPermanentReply;

protected:
    // Formats, logs and sends one command line with its "\r\n". A command
    // that holds a line break or a NUL of its own is never sent: it throws.
    void SendCommand(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sends the text as it is, in full; a short send throws.
    void SendLine(const std::string& text);
    bool GetLine();
    int ParseReply();
    std::string ErrorText();
    void NextMessage();
    void NextRcpt();
    void SendText();
    // The error path: the reply is reported, QUIT is sent.
    void Reject();
    // Ends the dialogue for the reason given: reported, then QUIT.
    void Refuse(const std::string& why);
    // Arms the step's time-out; a blocking send in the step has the same limit.
    void SetStepTimeout(unsigned nMs);
    // Makes the recipient table for the message in hand.
    void ResetOutcomes();
    // Writes the connection's address lines; false when the own end and the
    // peer have the same address.
    bool ReportConnected();
};
