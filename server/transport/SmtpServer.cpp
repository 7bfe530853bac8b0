#include "server/transport/SmtpServer.h"

#include "platform/Exceptions.h"
#include "platform/StringTable.h"
#include "platform/Time.h"
#include "server/core/HeaderText.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/core/StatusLines.h"
#include "server/transport/HeloAddresses.h"
#include "server/transport/LocalDomains.h"
#include "server/transport/MailProcessor.h"

#include <cerrno>
#include <cstdarg>

namespace {

using Handler = int (CSmtpServer::*)(std::string&);

struct SmtpCommand {
    const char* word;
    Handler handler;
};

// Searched from the top for the first word equal to the command, ignoring
// case; the entry without a word ends it.
const SmtpCommand SMTP_COMMANDS[] = {
    {"helo", &CSmtpServer::OnHelo},
    {"quit", &CSmtpServer::OnQuit},
    {"rset", &CSmtpServer::OnRset},
    {"noop", &CSmtpServer::OnNoop},
    {"mail", &CSmtpServer::OnMail},
    {"rcpt", &CSmtpServer::OnRcpt},
    {"data", &CSmtpServer::OnData},
    {"help", &CSmtpServer::OnHelp},
    {"turn", &CSmtpServer::OnTurn},
    {"vrfy", &CSmtpServer::OnVrfy},
    {"expn", &CSmtpServer::OnExpn},
    {"send", &CSmtpServer::OnSend},
    {"saml", &CSmtpServer::OnSaml},
    {"soml", &CSmtpServer::OnSoml},
    {"ehlo", &CSmtpServer::OnEhlo},
    {nullptr, nullptr},
};

// The text does not follow its own string table: the extension keywords
// are the protocol's.
constexpr const char* kEhloReply = "%s hello\nHELP\nSEND\nSAML\nSOML\n8BITMIME\nSIZE %d";
constexpr const char* kSizeExceeded = "Message size exceeds fixed maximum message size";
constexpr const char* kNoStorage = "Insufficient system storage";
constexpr const char* kTooManyRecipients = "Too many recipients";

// The disk is asked again after this much more text, not at every line.
constexpr uint64_t kRoomCheckStep = 64 * 1024;
// The stored offsets of a text are 32-bit.
constexpr uint64_t kMaxTextBytes = 0xFFFFFFFEu;

bool DefaultFreeSpace(uint64_t& bytes, uint64_t wanted)
{
    return GetActivePOFreeSpace(bytes, wanted);
}

// "7bit" and friends: ASCII, ignoring case.
bool Is(const std::string& a, const char* b)
{
    return EqualNoCase(a, b);
}

// RFC 1870's size-value, 1*20DIGIT: no sign, no blank, nothing after the
// digits. Twenty nines pass 64 bits; such a value is held at the largest.
bool ReadSizeValue(const std::string& text, uint64_t& size)
{
    constexpr size_t kMostDigits = 20;
    if (text.empty() || text.size() > kMostDigits)
        return false;
    uint64_t value = 0;
    for (unsigned char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = c - '0';
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    size = value;
    return true;
}

bool HasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

std::function<bool(uint64_t&, uint64_t)> CSmtpServer::s_freeSpace = DefaultFreeSpace;

CSmtpServer::CSmtpServer(CProcessorContext* ctx) : CProcessor(ctx)
{
    m_nMaxReceiveBuffer = SMTP_MAX_COMMAND_LINE + 2;
}

CSmtpServer::~CSmtpServer()
{
    delete m_pMessage;
    m_pMessage = nullptr;
}

void SmtpAccept(CListeningSocket* listener)
{
    CProcessorContextPtr context(new CProcessorContext);
    context->m_nKind = CTX_SMTP_SERVER;
    context->m_pListeningSocket = listener;
    context->StartServerProcessor();
    context = nullptr;
}

void RegisterSmtpServer()
{
    RegisterServerStrings();
    RegisterBusyReply(CTX_SMTP_SERVER, "421 Too many connections, try later\r\n");
    RegisterProcessorClass(
        CTX_SMTP_SERVER, [](CProcessorContext* ctx) -> CProcessor* { return new CSmtpServer(ctx); }, &SmtpAccept);
}

bool CSmtpServer::Start()
{
    if (!AcceptServerConnection("SMTP"))
        return false;
    m_nState = SMTP_STATE_COMMAND;
    m_pContext->m_nStatus = CTX_STATUS_RUNNING;
    SendGreeting();
    return true;
}

void CSmtpServer::SendGreeting()
{
    Reply(220, IDS_SMTP_GREETING, GetMyHostName(), FormatLocalDate(CTime::GetCurrentTime()));
    SetTimeout(SMTP_TIMEOUT_COMMAND);
}

void CSmtpServer::OnTimeout()
{
    EndSession();
}

int CSmtpServer::Destroy()
{
    return DestroyWithContext();
}

void CSmtpServer::OnInput()
{
    if (!HasLine())
        return;
    NewMessageIfNone();
    switch (m_nState) {
    case SMTP_STATE_COMMAND:
        ProcessCommand();
        break;
    case SMTP_STATE_DATA:
        ProcessData();
        break;
    default:
        // After QUIT nothing is read; what came is dropped so that it does
        // not pile up until the cap.
        m_strBuffer.clear();
        break;
    }
    if (IsEnded())
        return;
    // The text of a message may have much longer lines than a command, and
    // one more byte for the dot that stuffs a line beginning with one.
    m_nMaxReceiveBuffer = m_nState == SMTP_STATE_DATA ? SMTP_MAX_TEXT_LINE + 3 : SMTP_MAX_COMMAND_LINE + 2;
    SetTimeout(m_nState == SMTP_STATE_COMMAND ? SMTP_TIMEOUT_COMMAND
               : m_nState == SMTP_STATE_DATA  ? SMTP_TIMEOUT_DATA
                                              : SMTP_TIMEOUT_QUIT);
}

void CSmtpServer::OnReceiveBufferFull()
{
    // A line longer than its cap: what follows it could no longer be told
    // apart from commands, so the session ends, and the message in hand
    // with it.
    m_strBuffer.clear();
    if (m_nState != SMTP_STATE_QUIT)
        Reply(500, IDS_SMTP_LINE_TOO_LONG);
    CProcessor::OnReceiveBufferFull();
}

bool CSmtpServer::TooLong(const std::string& line, size_t cap)
{
    if (line.size() <= cap)
        return false;
    OnReceiveBufferFull();
    return true;
}

void CSmtpServer::NewMessageIfNone()
{
    if (!m_pMessage) {
        m_pMessage = new CMessage;
        m_bSenderGiven = false;
        m_rcptKeys.clear();
    }
}

void CSmtpServer::ProcessCommand()
{
    std::string line;
    bool hasNul = false;
    if (!TakeCommandLine(line, hasNul) || TooLong(line, SMTP_MAX_COMMAND_LINE))
        return;
    if (hasNul) {
        LogMail("Socket = %d > Command line with a NUL byte refused", Handle());
        Reply(501, IDS_SMTP_SYNTAX);
        return;
    }
    StripLeadingChars(line, " ");
    std::string word = CutWord(line, " ");
    int result = 0;
    if (Dispatch(word.c_str(), &result, line) < 0) {
        // The arguments are not logged: a client that takes us for another
        // kind of server may be sending a password.
        LogMail("Socket = %d > Command unrecognized: %s\n", Handle(), word.c_str());
        Reply(500, IDS_SMTP_UNRECOGNIZED);
    }
}

int CSmtpServer::Dispatch(const char* word, int* result, std::string& args)
{
    for (int i = 0; SMTP_COMMANDS[i].word; ++i) {
        if (EqualNoCase(word, SMTP_COMMANDS[i].word)) {
            // Through a copy: GCC 12's bounds checking calls a member
            // pointer taken straight from an indexed table with the wrong
            // index.
            const Handler handler = SMTP_COMMANDS[i].handler;
            *result = (this->*handler)(args);
            return i;
        }
    }
    return -1;
}

template <class... A>
void CSmtpServer::Reply(int code, unsigned nIDText, const A&... args)
{
    SendReply(code, tw::FormatRes(nIDText, args...));
}

// Each "\n" of the text begins another line of the reply. Whatever of the
// client's text a reply echoes goes back without control bytes (a bare CR
// included), as it goes into the log and the header.
void CSmtpServer::SendReply(int code, const std::string& text)
{
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            SendLine(tw::Format("%d %s\r\n", code, StripControlChars(text.substr(start)).c_str()));
            return;
        }
        SendLine(tw::Format("%d-%s\r\n", code, StripControlChars(text.substr(start, nl - start)).c_str()));
        start = nl + 1;
    }
}

void CSmtpServer::SendLine(const std::string& line)
{
    // Whatever the client sent after the line being answered is dropped.
    m_strBuffer.clear();
    int sent = Send(line.data(), static_cast<int>(line.size()));
    if (sent != static_cast<int>(line.size())) {
        int error = GetLastError();
        if (!EndedMeanwhile(error))
            LogUnexpError("Socket = %d, Send Error=%ld\n", Handle(), static_cast<long>(error));
        throw CFileException(CFileException::OsErrorToException(error), error, "Winsock: Send");
    }
    LogMail("Socket = %d > Reply: %s", Handle(), line.c_str());
}

// helo = "HELO" SP domain; ehlo = "EHLO" SP domain. Neither resets the
// envelope.
int CSmtpServer::Greet(std::string& args, int greeting, const char* command)
{
    LogMail("Socket = %d > %s %s", Handle(), command, args.c_str());
    StripLeadingChars(args, " ");
    std::string domain = CutToken(args, " ");
    if (domain.empty()) {
        Reply(501, IDS_SMTP_SYNTAX);
        return 0;
    }
    m_strHeloDomain = domain;
    m_nGreeting = greeting;
    // The trace lines of this client's mail compare the name's address
    // with the peer's: looked up now, on this session's thread, so that the
    // delivery worker finds it known.
    PrepareHeloAddress(StripControlChars(domain));
    unsigned port = 0;
    m_strPeerAddress.clear();
    GetPeerName(m_strPeerAddress, port);
    if (greeting == SMTP_GREETING_HELO)
        Reply(250, IDS_SMTP_HELLO, GetMyHostName(), domain);
    else
        SendReply(250, tw::Format(kEhloReply, domain.c_str(), static_cast<int>(SMTP_MAX_MESSAGE_SIZE)));
    return 0;
}

int CSmtpServer::OnHelo(std::string& args)
{
    return Greet(args, SMTP_GREETING_HELO, "HELO");
}

int CSmtpServer::OnEhlo(std::string& args)
{
    return Greet(args, SMTP_GREETING_EHLO, "EHLO");
}

bool CSmtpServer::TakePath(std::string& args, std::string& path)
{
    StripLeadingChars(args, " ");
    std::string token = CutToken(args, " ");
    size_t open = token.find('<');
    size_t close = token.rfind('>');
    if (token.empty() || open == std::string::npos || close == std::string::npos || close < open) {
        Reply(501, IDS_SMTP_SYNTAX);
        return false;
    }
    path = token.substr(open + 1, close - open - 1);
    // A path goes on into trace lines of the header: no control bytes.
    if (HasControlCharacter(path)) {
        Reply(501, IDS_SMTP_SYNTAX);
        return false;
    }
    return true;
}

// mail = "MAIL FROM:" reverse-path [SP mail-parameters]; the parameters are
// read only after EHLO.
int CSmtpServer::OnMail(std::string& args)
{
    LogMail("Socket = %d > MAIL %s", Handle(), args.c_str());
    StripLeadingChars(args, " ");
    std::string keyword = CutToken(args, " <");
    std::string path;
    if (!Is(keyword, "from:")) {
        Reply(501, IDS_SMTP_SYNTAX);
        return 0;
    }
    if (!TakePath(args, path))
        return 0;
    m_pMessage->m_sender = CRcpt(path);
    m_bSenderGiven = true;
    if (m_nGreeting == SMTP_GREETING_EHLO && !TakeMailParameters(args))
        return 0;
    Reply(250, IDS_SMTP_SENDER_OK, path);
    return 0;
}

// BODY=7BIT|8BITMIME (any case) and SIZE=1*20DIGIT (capitals only); other
// keywords are ignored. False when a reply was already sent.
bool CSmtpServer::TakeMailParameters(std::string& args)
{
    for (;;) {
        StripLeadingChars(args, " ");
        if (args.empty())
            return true;
        std::string parameter = CutToken(args, " ");
        size_t eq = parameter.find('=');
        std::string keyword = parameter.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : parameter.substr(eq + 1);
        if (Is(keyword, "BODY")) {
            if (Is(value, "7BIT")) {
                m_pMessage->m_nBodyType = 0;
            } else if (Is(value, "8BITMIME")) {
                m_pMessage->m_nBodyType = 1;
            } else {
                Reply(501, IDS_SMTP_SYNTAX);
                return false;
            }
        } else if (keyword == "SIZE") {
            uint64_t size = 0;
            if (!ReadSizeValue(value, size)) {
                Reply(501, IDS_SMTP_SYNTAX);
                return false;
            }
            // A text past the 32-bit offsets could never be stored: its end
            // would be refused the same way.
            if (size > kMaxTextBytes || (SMTP_MAX_MESSAGE_SIZE != 0 && size > SMTP_MAX_MESSAGE_SIZE)) {
                SendReply(552, kSizeExceeded);
                return false;
            }
            // When the disk cannot be asked, the text is still checked as it
            // arrives.
            uint64_t free = 0;
            const uint64_t wanted = size + SMTP_FREE_SPACE_RESERVE + 1;
            if (s_freeSpace && s_freeSpace(free, wanted) && free < wanted) {
                SendReply(452, kNoStorage);
                return false;
            }
            m_pMessage->m_nDeclaredSize = static_cast<uint32_t>(size);
        }
    }
}

int CSmtpServer::OnSend(std::string& args)
{
    LogMail("Socket = %d > SEND %s", Handle(), args.c_str());
    m_pMessage->m_nSmtpMode = SMTP_MODE_SEND;
    return OnMail(args);
}

int CSmtpServer::OnSaml(std::string& args)
{
    LogMail("Socket = %d > SAML %s", Handle(), args.c_str());
    m_pMessage->m_nSmtpMode = SMTP_MODE_SAML;
    return OnMail(args);
}

int CSmtpServer::OnSoml(std::string& args)
{
    LogMail("Socket = %d > SOML %s", Handle(), args.c_str());
    m_pMessage->m_nSmtpMode = SMTP_MODE_SOML;
    return OnMail(args);
}

// Mail for our own users is taken from anyone; mail for other hosts only
// from clients on our own networks, so that the server is no open relay.
bool CSmtpServer::RecipientAllowed(bool local)
{
    if (local)
        return true;
    std::string peer;
    unsigned port = 0;
    return GetPeerName(peer, port) && IsOwnNetworkAddress(peer);
}

// rcpt = "RCPT TO:" forward-path [SP rcpt-parameters]; the parameters are
// ignored, and so is a recipient given twice.
int CSmtpServer::OnRcpt(std::string& args)
{
    LogMail("Socket = %d > RCPT %s", Handle(), args.c_str());
    StripLeadingChars(args, " ");
    std::string keyword = CutToken(args, " <");
    std::string path;
    if (!Is(keyword, "to:")) {
        Reply(501, IDS_SMTP_SYNTAX);
        return 0;
    }
    if (!TakePath(args, path))
        return 0;
    if (path.empty()) {
        // "<>" is a sender, never a recipient.
        Reply(501, IDS_SMTP_SYNTAX);
        return 0;
    }
    // Whether the recipient is ours decides both relaying and its key.
    const bool local =
        CLocalDomains::Current(GetServerConfig().get())->IsLocalAddress(path, GetMyHostName(), GetMyInternetAddress());
    if (!RecipientAllowed(local)) {
        LogMail("Socket = %d, relaying to %s denied", Handle(), path.c_str());
        Reply(550, IDS_SMTP_RELAY_DENIED);
        return 0;
    }
    const std::string key = RecipientKey(path, local);
    if (m_rcptKeys.count(key) != 0) {
        LogMail("Socket = %d, recipient %s given again, kept once", Handle(), path.c_str());
        Reply(250, IDS_SMTP_RCPT_OK, path);
        return 0;
    }
    if (m_pMessage->m_rcpts.GetSize() >= SMTP_MAX_RECIPIENTS) {
        SendReply(452, kTooManyRecipients);
        return 0;
    }
    m_rcptKeys.insert(key);
    m_pMessage->m_rcpts.Add(new CRcpt(path));
    Reply(250, IDS_SMTP_RCPT_OK, path);
    return 0;
}

std::string CSmtpServer::RecipientKey(const std::string& path, bool local)
{
    const size_t at = path.find('@');
    const std::string localPart = path.substr(0, at);
    if (!local)
        return "remote:" + localPart + "@" + LowerAscii(path.substr(at + 1));
    // Delivery opens the mailbox by the local part: so does this.
    CIPostOffice* po = GetMessagePostOffice();
    CIMailBox* mailbox = nullptr;
    if (po && po->OpenMailBox(localPart.c_str(), mailbox) == PO_OK && mailbox) {
        char name[256] = {};
        const bool named = mailbox->GetName(name, sizeof name) == PO_OK;
        mailbox->Release();
        if (named)
            return "user:" + LowerAscii(name);
    }
    return "local:" + LowerAscii(localPart); // no such mailbox: the same name is still one
}

int CSmtpServer::OnData(std::string& args)
{
    LogMail("Socket = %d > DATA %s", Handle(), args.c_str());
    const char* missing = nullptr;
    if (m_nGreeting != SMTP_GREETING_HELO && m_nGreeting != SMTP_GREETING_EHLO)
        missing = "'helo' or 'ehlo'";
    else if (m_pMessage->m_rcpts.GetSize() == 0)
        missing = "'rcpt to'";
    else if (!m_bSenderGiven)
        missing = "'mail from'";
    if (missing) {
        LogMail("Socket = %d, %s missing", Handle(), missing);
        Reply(503, IDS_SMTP_BAD_SEQUENCE);
        return 0;
    }
    m_nState = SMTP_STATE_DATA;
    m_bNoRoom = false;
    m_nTextBytes = m_nCheckedAt = 0;
    Reply(354, IDS_SMTP_START_INPUT);
    return 0;
}

int CSmtpServer::OnRset(std::string& args)
{
    LogMail("Socket = %d > RSET %s", Handle(), args.c_str());
    m_pMessage->Clear();
    m_bSenderGiven = false;
    m_rcptKeys.clear();
    Reply(250, IDS_SMTP_RESET);
    return 0;
}

int CSmtpServer::OnNoop(std::string& args)
{
    LogMail("Socket = %d > NOOP %s", Handle(), args.c_str());
    Reply(250, IDS_SMTP_OK);
    return 0;
}

int CSmtpServer::OnQuit(std::string& args)
{
    LogMail("Socket = %d > QUIT %s", Handle(), args.c_str());
    Reply(221, IDS_SMTP_GOODBYE, GetMyHostName());
    StatusLineWithId(Handle(), "Quit received, SMTP processor (SERVER) will be destroyed");
    // The client closes the connection, or the idle timer ends it.
    m_nState = SMTP_STATE_QUIT;
    return 0;
}

int CSmtpServer::OnHelp(std::string& args)
{
    LogMail("Socket = %d > HELP %s", Handle(), args.c_str());
    Reply(214, m_nGreeting == SMTP_GREETING_HELO ? IDS_SMTP_HELP : IDS_SMTP_HELP_EHLO);
    return 0;
}

int CSmtpServer::OnVrfy(std::string& args)
{
    LogMail("Socket = %d > VRFY %s", Handle(), args.c_str());
    Reply(502, IDS_SMTP_NOT_IMPLEMENTED);
    return 0;
}

int CSmtpServer::OnExpn(std::string& args)
{
    LogMail("Socket = %d > EXPN %s", Handle(), args.c_str());
    Reply(502, IDS_SMTP_NOT_IMPLEMENTED);
    return 0;
}

int CSmtpServer::OnTurn(std::string& args)
{
    LogMail("Socket = %d > TURN %s", Handle(), args.c_str());
    Reply(502, IDS_SMTP_NOT_IMPLEMENTED);
    return 0;
}

void CSmtpServer::ProcessData()
{
    std::string line;
    while (TakeLine(line)) {
        // The cap is on the line as it was written: the dot that the client
        // put before a line beginning with one is not counted.
        const bool stuffed = line.compare(0, 2, "..") == 0;
        if (TooLong(line, SMTP_MAX_TEXT_LINE + (stuffed ? 1 : 0)))
            return;
        if (stuffed)
            line.erase(0, 1);
        // Every stored line ends with CR LF, whatever the client used.
        line += "\r\n";
        if (!stuffed && line == ".\r\n") {
            EndOfData();
            return;
        }
        m_nTextBytes += line.size();
        CheckRoomForText();
        if (m_bNoRoom)
            continue;
        try {
            m_pMessage->Write(line);
        } catch (const CException& e) {
            // The text's spill file or the store refused it (a full disk):
            // the rest is read and dropped, and the end of the text is
            // answered as when the room ran out.
            DropText(e.what());
        }
    }
}

// A message is never stored half: once its text outgrows the disk (or the
// 32-bit offsets of a stored text), the rest is read and dropped and the
// message is refused at its end.
void CSmtpServer::CheckRoomForText()
{
    if (m_bNoRoom)
        return;
    if (m_nTextBytes > kMaxTextBytes) {
        m_bNoRoom = true;
    } else if (m_nTextBytes - m_nCheckedAt >= kRoomCheckStep || m_nCheckedAt == 0) {
        m_nCheckedAt = m_nTextBytes;
        uint64_t free = 0;
        // The store still needs room for a copy of what was written when it
        // commits. Asked every 64 KiB: the store makes no one wait for the
        // room unless this text needs it.
        const uint64_t wanted = m_nTextBytes + SMTP_FREE_SPACE_RESERVE + 1;
        if (s_freeSpace && s_freeSpace(free, wanted) && free < wanted)
            m_bNoRoom = true;
    }
    if (m_bNoRoom)
        DropText("it does not fit");
}

void CSmtpServer::DropText(const char* why)
{
    m_bNoRoom = true;
    LogMail("Socket = %d, message text of %llu bytes dropped: %s", Handle(),
            static_cast<unsigned long long>(m_nTextBytes), why);
    m_pMessage->m_stream.Abort();
    try {
        m_pMessage->ReleaseBody();
    } catch (...) {
    }
}

void CSmtpServer::EndOfData()
{
    if (m_bNoRoom) {
        bool tooLong = m_nTextBytes > kMaxTextBytes;
        delete m_pMessage;
        m_pMessage = nullptr;
        m_nState = SMTP_STATE_COMMAND;
        if (tooLong)
            SendReply(552, kSizeExceeded);
        else
            SendReply(452, kNoStorage);
        return;
    }
    // The reply comes only after the text and the queue element are both
    // committed to disk: a message acknowledged is a message kept. Any
    // failure to keep it is answered, and leaves nothing queued.
    try {
        StoreMessage();
    } catch (const CException& e) {
        LogMail("Socket = %d, message could not be stored: %s", Handle(), e.what());
        delete m_pMessage;
        m_pMessage = nullptr;
        m_nState = SMTP_STATE_COMMAND;
        SendReply(452, kNoStorage);
        return;
    }
    ServerContext()->IncMessagesReceived();
    WakeInputWorker();
    delete m_pMessage;
    m_pMessage = nullptr;
    m_nState = SMTP_STATE_COMMAND;
    Reply(250, IDS_SMTP_DATA_OK);
}

void CSmtpServer::StoreMessage()
{
    // An empty text is a message too, with a body of its own.
    if (m_pMessage->GetBodyName().empty() && m_pMessage->CreateStream(true) < 0)
        CFileException::Throw(CFileException::generic, -1, "message text");
    if (m_pMessage->EndWrite() < 0)
        CFileException::Throw(CFileException::generic, -1, "message text");
    m_pMessage->m_strOriginHost = m_strHeloDomain;
    m_pMessage->m_strOriginAddress = m_strPeerAddress;
    m_pMessage->m_strOriginProtocol = m_nGreeting == SMTP_GREETING_EHLO ? "ESMTP" : "SMTP";
    m_pMessage->m_strMessageId = NewMessageId();
    CMailBox* in = GetSmtpInBox();
    if (!in)
        AfxThrowNotSupportedException();
    // The message is deleted after: its hold on the text becomes the
    // element's, which saves two store writes per message. The element is
    // on disk (and with it the text, stored before it) before the delivery
    // worker can meet it: when keeping it fails, nobody delivers what the
    // client is told was not taken, and its retry doubles nothing.
    in->PutMessageTakingHold(m_pMessage);
}

void CSmtpServer::WakeInputWorker()
{
    WakeInputSmtpMail();
}
