#include "server/transport/SmtpClient.h"

#include "platform/Exceptions.h"
#include "platform/StringTable.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"
#include "server/transport/TransportStatus.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

// The text goes out in sends of about this size at most; a longer line is
// sent in several pieces, still as one line.
constexpr size_t kTextChunk = 16 * 1024;
// The observer hears of the text's progress every this many bytes.
constexpr size_t kProgressStep = 10240;

} // namespace

CSmtpClient::CSmtpClient(CProcessorContext* ctx) : CProcessor(ctx) {}

CSmtpClient::~CSmtpClient() = default;

int CSmtpClient::GetKind()
{
    return PROC_KIND_SMTP_CLIENT;
}

void CSmtpClient::OnTimeout()
{
    EndSession();
}

int CSmtpClient::Destroy()
{
    Unregister();
    delete this;
    return 0;
}

void CSmtpClient::SetStepTimeout(unsigned nMs)
{
    m_nSendTimeout = nMs;
    SetTimeout(nMs);
}

void CSmtpClient::ResetOutcomes()
{
    int count = m_pMessage ? m_pMessage->m_rcpts.GetSize() : 0;
    m_rcptOutcome.assign(static_cast<size_t>(count), RcptOutcome::Pending);
    m_rcptReply.assign(static_cast<size_t>(count), std::string());
    m_bTextAccepted = false;
    m_strPermanentReply.clear();
}

bool CSmtpClient::ReportConnected()
{
    int handle = m_hSocket;
    StatusLineWithId(handle, "Create SMTP processor (CLIENT)");
    LogInet("Socket = %d, Create SMTP processor (CLIENT)", handle);
    std::string own;
    std::string peer;
    unsigned ownPort = 0;
    unsigned peerPort = 0;
    GetSockName(own, ownPort);
    GetPeerName(peer, peerPort);
    StatusLineWithId(handle, "SocketAddress=%s,SocketPort=%d,PeerAddress=%s,PeerPort=%d", own.c_str(),
                              static_cast<int>(ownPort), peer.c_str(), static_cast<int>(peerPort));
    LogInet("Socket = %d, SocketAddress=%s,SocketPort=%d,PeerAddress=%s,PeerPort=%d", handle, own.c_str(),
            static_cast<int>(ownPort), peer.c_str(), static_cast<int>(peerPort));
    return own != peer;
}

namespace {

std::atomic<unsigned> g_nPort{SMTP_PORT};

} // namespace

void SetSmtpClientPort(unsigned port)
{
    g_nPort = port;
}

unsigned SmtpClientPort()
{
    return g_nPort;
}

bool CSmtpClient::Start()
{
    const char* host = m_pContext ? m_pContext->m_pszTargetHost : nullptr;
    if (!host || !ConnectTo(host, SmtpClientPort()))
        return false;
    ReportConnected();
    m_nState = SMTPC_GREETING;
    m_pContext->m_nStatus = CTX_STATUS_RUNNING;
    SetStepTimeout(SMTPC_TIMEOUT_GREETING);
    return true;
}

void CSmtpClient::SendCommand(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Formatted into a string of its own size: an address of any length
    // makes a whole command, never a cut or overrun one.
    std::string command = tw::FormatV(format, args);
    va_end(args);
    // The last wall against text that would end the line early and pass
    // its rest for commands of its own.
    if (!IsSendableAddress(command)) {
        LogMail("Socket = %d, Command not sent, it holds a line break or a NUL: %s", static_cast<int>(m_hSocket),
                ShowControlChars(command).c_str());
        CFileException::Throw(CFileException::generic, -1, "SmtpClient command");
    }
    LogMail("Socket = %d, Command: %s", static_cast<int>(m_hSocket), command.c_str());
    command += "\r\n";
    SendLine(command);
}

void CSmtpClient::SendLine(const std::string& text)
{
    // Whatever the peer said before this command is no answer to it.
    m_strBuffer.clear();
    int sent = Send(text.data(), static_cast<int>(text.size()));
    m_strLastCommand = text;
    if (sent < static_cast<int>(text.size())) {
        int error = GetLastError();
        if (m_pContext)
            m_pContext->m_nStatus = CTX_STATUS_SEND_ERROR;
        if (!EndedMeanwhile(error))
            LogUnexpError("Socket = %d, Send Error=%ld\n", static_cast<int>(m_hSocket), static_cast<long>(error));
        throw CFileException(CFileException::OsErrorToException(error), error, "Winsock: Send");
    }
}

bool CSmtpClient::GetLine()
{
    size_t end = m_strBuffer.find("\r\n");
    size_t skip = 2;
    if (end == std::string::npos) {
        end = m_strBuffer.find('\n');
        skip = 1;
    }
    if (end == std::string::npos) {
        m_strLastReply.clear();
        return false;
    }
    m_strLastReply.assign(m_strBuffer, 0, end);
    m_strBuffer.erase(0, end + skip);
    return true;
}

int CSmtpClient::ParseReply()
{
    for (;;) {
        if (!GetLine())
            return SMTPC_REPLY_INCOMPLETE;
        LogMail("Socket = %d, Reply: %s", static_cast<int>(m_hSocket), m_strLastReply.c_str());
        size_t digits = m_strLastReply.find_first_not_of("0123456789");
        if (digits == std::string::npos)
            digits = m_strLastReply.size();
        if (digits == 0) {
            m_nReplyCode = 0;
            return SMTPC_REPLY_MALFORMED;
        }
        if (digits >= m_strLastReply.size() || m_strLastReply[digits] != ' ')
            continue; // a continuation line, or a code alone
        // More digits than a code has cannot be a reply we understand.
        if (digits > 3) {
            m_nReplyCode = 0;
            return SMTPC_REPLY_MALFORMED;
        }
        m_nReplyCode = std::stoi(m_strLastReply.substr(0, digits));
        int kind = m_nReplyCode / 100;
        return kind == 2 || kind == 3 ? SMTPC_REPLY_POSITIVE : SMTPC_REPLY_NEGATIVE;
    }
}

std::string CSmtpClient::ErrorText()
{
    std::string text = "I send: '" + m_strLastCommand + "',  Servers reply: '" + m_strLastReply + "'";
    LogMail("Socket = %d, Error: %s", static_cast<int>(m_hSocket), text.c_str());
    return text;
}

void CSmtpClient::Reject()
{
    Refuse(ErrorText());
}

void CSmtpClient::Refuse(const std::string& why)
{
    ReportError(why.c_str());
    if (m_pContext)
        m_pContext->m_nStatus = CTX_STATUS_REJECTED;
    m_nState = SMTPC_QUIT;
    SendCommand("Quit");
    SetStepTimeout(SMTPC_TIMEOUT_COMMAND);
}

void CSmtpClient::OnInput()
{
    if (!HasLine())
        return;
    m_nPrevState = m_nState;
    int result = ParseReply();
    if (result == SMTPC_REPLY_INCOMPLETE)
        return;
    bool positive = result == SMTPC_REPLY_POSITIVE;
    // 5xx is the peer's final word; anything else negative may pass.
    bool permanent = result == SMTPC_REPLY_NEGATIVE && m_nReplyCode / 100 == 5;

    switch (m_nState) {
    case SMTPC_GREETING:
        if (!positive)
            return Reject();
        m_nState = SMTPC_HELO;
        SendCommand("Helo %s", GetMyHostName().c_str());
        SetStepTimeout(SMTPC_TIMEOUT_COMMAND);
        return;
    case SMTPC_HELO:
        if (!positive)
            return Reject();
        return NextMessage();
    case SMTPC_RSET:
        if (!positive)
            return Reject();
        if (!IsSendableAddress(m_pMessage->m_sender.m_strAddress)) {
            // Nothing of this message can be sent: refused for good.
            m_strPermanentReply = UNSENDABLE_ADDRESS_REASON;
            LogMail("Socket = %d, Error: sender '%s': %s", static_cast<int>(m_hSocket),
                    ShowControlChars(m_pMessage->m_sender.m_strAddress).c_str(), UNSENDABLE_ADDRESS_REASON);
            return Refuse(std::string("Sender not sent: ") + UNSENDABLE_ADDRESS_REASON);
        }
        m_nState = SMTPC_MAIL;
        SendCommand("Mail from: <%s>", m_pMessage->m_sender.m_strAddress.c_str());
        SetStepTimeout(SMTPC_TIMEOUT_MAIL);
        return;
    case SMTPC_MAIL:
        if (!positive) {
            if (permanent)
                m_strPermanentReply = m_strLastReply;
            return Reject();
        }
        m_nState = SMTPC_RCPT;
        m_nRcpt = 0;
        return NextRcpt();
    case SMTPC_RCPT: {
        if (result == SMTPC_REPLY_MALFORMED)
            return Reject();
        // A refused recipient does not stop the others: the peer judges each.
        auto i = static_cast<size_t>(m_nRcpt);
        if (i < m_rcptOutcome.size()) {
            m_rcptOutcome[i] = positive ? RcptOutcome::Accepted
                                        : (permanent ? RcptOutcome::Refused : RcptOutcome::Deferred);
            if (!positive) {
                m_rcptReply[i] = m_strLastReply;
                ErrorText();
            }
        }
        ++m_nRcpt;
        return NextRcpt();
    }
    case SMTPC_DATA:
        if (!positive) {
            if (permanent)
                m_strPermanentReply = m_strLastReply;
            return Reject();
        }
        return SendText();
    case SMTPC_DOT:
        if (!positive) {
            if (permanent)
                m_strPermanentReply = m_strLastReply;
            return Reject();
        }
        m_bTextAccepted = true;
        if (m_pContext && m_pContext->m_pSink)
            m_pContext->m_pSink->Notify(0, m_nMessage, 0, 0, 0);
        if (CServerContext* context = ServerContext())
            context->IncMessagesSent();
        ++m_nMessage;
        return NextMessage();
    case SMTPC_QUIT:
        if (!positive) {
            std::string text = ErrorText();
            ReportError(text.c_str());
            if (m_pContext)
                m_pContext->m_nStatus = CTX_STATUS_REJECTED;
        }
        if (m_pContext && m_pContext->m_nStatus == CTX_STATUS_RUNNING)
            m_pContext->m_nStatus = CTX_STATUS_DONE;
        EndSession();
        return;
    default:
        return; // no state of the dialogue: nothing is waited for
    }
}

void CSmtpClient::NextRcpt()
{
    // A recipient that cannot stand in a command line is refused here, as
    // the peer refuses one for good; the others go on.
    while (m_pMessage && m_nRcpt < m_pMessage->m_rcpts.GetSize() &&
           !IsSendableAddress(m_pMessage->m_rcpts.GetAt(m_nRcpt)->m_strAddress)) {
        auto i = static_cast<size_t>(m_nRcpt);
        if (i < m_rcptOutcome.size()) {
            m_rcptOutcome[i] = RcptOutcome::Refused;
            m_rcptReply[i] = UNSENDABLE_ADDRESS_REASON;
        }
        LogMail("Socket = %d, Error: recipient '%s': %s", static_cast<int>(m_hSocket),
                ShowControlChars(m_pMessage->m_rcpts.GetAt(m_nRcpt)->m_strAddress).c_str(),
                UNSENDABLE_ADDRESS_REASON);
        ++m_nRcpt;
    }
    if (m_pMessage && m_nRcpt < m_pMessage->m_rcpts.GetSize()) {
        SendCommand("Rcpt to: <%s>", m_pMessage->m_rcpts.GetAt(m_nRcpt)->m_strAddress.c_str());
        SetStepTimeout(SMTPC_TIMEOUT_RCPT);
        return;
    }
    bool anyAccepted = false;
    for (RcptOutcome outcome : m_rcptOutcome)
        anyAccepted = anyAccepted || outcome == RcptOutcome::Accepted;
    if (!anyAccepted) {
        // No RCPT went out: every recipient was refused here.
        if (m_nPrevState == SMTPC_MAIL)
            return Refuse(std::string("No recipient sent: ") + UNSENDABLE_ADDRESS_REASON);
        return Reject(); // the last refusal is the session's error
    }
    m_nState = SMTPC_DATA;
    SendCommand("Data");
    SetStepTimeout(SMTPC_TIMEOUT_DATA);
}

void CSmtpClient::NextMessage()
{
    bool another;
    if (m_pContext && m_pContext->m_ppMessages) {
        another = m_nMessage < m_pContext->m_nMessages;
        if (another) {
            m_pMessage = m_pContext->m_ppMessages[m_nMessage];
            ResetOutcomes();
        }
    } else {
        another = m_nMessage == 0;
    }
    if (another) {
        m_nState = SMTPC_RSET;
        SendCommand("Rset");
    } else {
        m_nState = SMTPC_QUIT;
        SendCommand("Quit");
    }
    SetStepTimeout(SMTPC_TIMEOUT_COMMAND);
}

void CSmtpClient::SendText()
{
    SetStepTimeout(SMTPC_TIMEOUT_TEXT);
    CMessage* message = m_pMessage;
    message->OpenForRead();
    if (!message->m_stream.IsOpen())
        CFileException::Throw(CFileException::fileNotFound, -1, message->GetBodyName());
    struct CloseAtEnd {
        CMessage* m;
        ~CloseAtEnd()
        {
            try {
                m->CloseStream();
            } catch (...) {
                m->m_stream.Abort();
            }
        }
    } closer{message};
    message->m_stream.Seek(message->m_nStart, CFile::begin);

    // Lines end in "\r\n" on the wire whatever they end in when stored; a
    // line that begins with "." gets another in front. Lines go out in sends
    // of about kTextChunk bytes; a longer line goes out in pieces, each a
    // part of the one line, never cut. The header prefix goes first, by the
    // same rules: a LAN client gives part of it, and no line of it may end
    // the text early.
    size_t sentBytes = 0;
    size_t threshold = 0;
    std::string out;
    bool atLineStart = true;
    bool pendingCR = false;
    char chunk[8192];
    auto flush = [&]() {
        if (IsEnded())
            CFileException::Throw(CFileException::none, 0, "SmtpClient ShouldQuit");
        SendLine(out);
        SetStepTimeout(SMTPC_TIMEOUT_TEXT);
        sentBytes += out.size();
        out.clear();
        if (sentBytes > threshold) {
            if (m_pContext && m_pContext->m_pSink)
                m_pContext->m_pSink->Notify(6, m_nMessage, static_cast<intptr_t>(sentBytes), 0, 0);
            threshold += kProgressStep;
        }
    };
    auto put = [&](char c) {
        if (atLineStart && c == '.')
            out += '.';
        atLineStart = false;
        out += c;
    };
    auto feed = [&](const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char c = data[i];
            if (pendingCR) {
                pendingCR = false;
                if (c == '\n') {
                    out += "\r\n";
                    atLineStart = true;
                    if (out.size() >= kTextChunk)
                        flush();
                    continue;
                }
                put('\r');
            }
            if (c == '\r') {
                pendingCR = true;
            } else if (c == '\n') {
                out += "\r\n";
                atLineStart = true;
                if (out.size() >= kTextChunk)
                    flush();
            } else {
                put(c);
                if (out.size() >= kTextChunk)
                    flush();
            }
        }
    };
    const std::string prefix = message->GetHeaderPrefix();
    feed(prefix.data(), prefix.size());
    for (;;) {
        size_t n = message->m_stream.Read(chunk, sizeof chunk);
        if (n == 0)
            break;
        feed(chunk, n);
    }
    if (pendingCR)
        put('\r');
    if (!atLineStart) {
        out += "\r\n";
        flush();
    } else if (!out.empty()) {
        flush();
    }

    m_nState = SMTPC_DOT;
    SendCommand(".");
    SetStepTimeout(SMTPC_TIMEOUT_DOT);
}
