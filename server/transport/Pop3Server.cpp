#include "server/transport/Pop3Server.h"

#include "platform/Exceptions.h"
#include "server/core/FailedPasswords.h"
#include "server/core/HeaderText.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/ServerStrings.h"
#include "server/core/StatusLines.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Text goes out in pieces of about this size: a line of any length is sent
// whole without being held in memory whole.
constexpr size_t kSendChunk = 64 * 1024;
constexpr size_t kReadBlock = 16 * 1024;
// The count of a maildrop is kept in 16 bits.
constexpr int kMaxMessages = 0xFFFF;
constexpr const char* kNulRefused = "-ERR command line holds a NUL byte";
// Body holds taken in one store transaction while a maildrop loads.

// The arguments of a command as RFC 1939 has them: exactly `count`
// numbers, each of digits only, one or more blanks between them and nothing
// else after ("RETR 1x" and "TOP 1 -5" are no arguments). A number too big
// for 32 bits saturates (it names no message).
bool ReadNumbers(const std::string& text, long* numbers, int count)
{
    size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ' ')
                return false;
            while (pos < text.size() && text[pos] == ' ')
                ++pos;
        }
        const size_t start = pos;
        int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = std::min<int64_t>(value * 10 + (text[pos] - '0'), INT32_MAX);
            ++pos;
        }
        if (pos == start)
            return false;
        numbers[i] = static_cast<long>(value);
    }
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    return pos == text.size();
}

bool ReadNumber(const std::string& text, long& n)
{
    return ReadNumbers(text, &n, 1);
}

bool IsBlank(const std::string& text)
{
    return text.find_first_not_of(' ') == std::string::npos;
}

// Where the run of whole lines that begins at data[from] ends, when each of
// them goes out as it is stored: ended by CR LF, and not beginning with a
// dot. A line that needs the text's rules (a dot to double, a bare LF to
// make CR LF) or that goes on past the block ends the run.
size_t EndOfPlainLines(const char* data, size_t from, size_t got)
{
    size_t i = from;
    while (i < got && data[i] != '.') {
        const void* lf = std::memchr(data + i, '\n', got - i);
        if (!lf)
            break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
        if (end == i || data[end - 1] != '\r')
            break;
        i = end + 1;
    }
    return i;
}

} // namespace

const CPop3Server::POP3_COMMAND CPop3Server::POP3_COMMANDS[] = {
    {"user", &CPop3Server::OnUser},
    {"pass", &CPop3Server::OnPass},
    {"quit", &CPop3Server::OnQuit},
    {"stat", &CPop3Server::OnStat},
    {"list", &CPop3Server::OnList},
    {"retr", &CPop3Server::OnRetr},
    {"dele", &CPop3Server::OnDele},
    {"noop", &CPop3Server::OnNoop},
    {"rset", &CPop3Server::OnRset},
    {"top", &CPop3Server::OnTop},
    {"uidl", &CPop3Server::OnUidl},
    {"apop", &CPop3Server::OnApop},
    {nullptr, nullptr},
};

void Pop3Accept(CListeningSocket* pListener)
{
    CProcessorContextPtr context(new CProcessorContext);
    context->m_nKind = CTX_POP3_SERVER;
    context->m_pListeningSocket = pListener;
    context->StartServerProcessor();
    context = nullptr;
}

void RegisterPop3Server()
{
    RegisterServerStrings();
    RegisterBusyReply(CTX_POP3_SERVER, "-ERR Too many connections, try later\r\n");
    RegisterProcessorClass(
        CTX_POP3_SERVER, [](CProcessorContext* ctx) -> CProcessor* { return new CPop3Server(ctx); }, &Pop3Accept);
}

std::string Pop3UniqueId(const std::string& strElementName)
{
    bool fits = !strElementName.empty() && strElementName.size() <= 70 &&
        std::all_of(strElementName.begin(), strElementName.end(),
                    [](char c) { return c >= 0x21 && c <= 0x7E; });
    if (fits)
        return strElementName;
    // The store's names always fit; anything else is turned into a digest
    // of the name, which stays the same from session to session.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : strElementName)
        hash = (hash ^ c) * 0x100000001b3ull;
    return tw::Format("X%016llX", static_cast<unsigned long long>(hash));
}

CPop3Server::CPop3Server(CProcessorContext* ctx) : CProcessor(ctx)
{
    m_nMaxReceiveBuffer = POP3_MAX_COMMAND_LINE + 2;
}

CPop3Server::~CPop3Server()
{
    try {
        ReleaseMaildrop();
    } catch (...) {
    }
}

void CPop3Server::ReleaseMaildrop()
{
    m_messages.DeleteAll();
}

bool CPop3Server::Start()
{
    if (!AcceptServerConnection("POP3"))
        return false;
    m_pContext->m_nStatus = CTX_STATUS_RUNNING;
    m_nState = POP3_STATE_AUTHORIZATION;
    SendGreeting();
    return true;
}

void CPop3Server::SendGreeting()
{
    Reply(IDS_POP3_READY);
    FlushOutput();
    SetTimeout(POP3_IDLE_TIMEOUT_MS);
}

void CPop3Server::OnTimeout()
{
    EndSession();
}

int CPop3Server::Destroy()
{
    return DestroyWithContext();
}

void CPop3Server::OnInput()
{
    if (HasLine())
        ProcessLine();
}

void CPop3Server::OnReceiveBufferFull()
{
    Reply(IDS_POP3_LINE_TOO_LONG);
    FlushOutput();
    CProcessor::OnReceiveBufferFull();
}

void CPop3Server::SendReply(std::string text)
{
    // What a reply echoes of the client's text (a user name, a command
    // word) goes back without control bytes.
    text = StripControlChars(text);
    if (text.size() > POP3_MAX_REPLY)
        text.resize(POP3_MAX_REPLY);
    LogMail("Socket = %d > Reply: %s", Socket(), text.c_str());
    SendLine(text + "\r\n");
}

void CPop3Server::SendLine(const std::string& text)
{
    // One command is answered per receive notification: whatever the client
    // sent ahead is dropped here.
    m_strBuffer.clear();
    // The lines of one answer leave together (FlushOutput after each
    // command): a retrieved message is one send, not one per reply line.
    m_strOut += text;
    m_strLastReply = text;
    if (m_strOut.size() >= kSendChunk)
        FlushOutput();
}

void CPop3Server::FlushOutput()
{
    if (m_strOut.empty())
        return;
    const int size = static_cast<int>(m_strOut.size());
    int sent = Send(m_strOut.data(), size);
    // The buffer keeps its room for the next answer, unless a long line
    // made it big.
    m_strOut.clear();
    if (m_strOut.capacity() > 4 * kSendChunk)
        m_strOut.shrink_to_fit();
    if (sent != size) {
        long error = GetLastError();
        if (!EndedMeanwhile(static_cast<int>(error)))
            LogUnexpError("Socket = %d, Send Error=%ld", Socket(), error);
        throw CFileException(CFileException::generic, error, "Winsock: Send");
    }
}

void CPop3Server::ProcessLine()
{
    std::string line;
    bool hasNul = false;
    if (!TakeCommandLine(line, hasNul))
        return;
    if (line.size() > POP3_MAX_COMMAND_LINE) {
        OnReceiveBufferFull();
        return;
    }
    if (hasNul) {
        // Not logged: it may be a password.
        LogMail("Socket = %d > Command line with a NUL byte refused", Socket());
        SendReply(kNulRefused);
        FlushOutput();
        return;
    }
    StripLeadingChars(line, " ");
    std::string word = CutWord(line, " ");
    int result = 0;
    if (Dispatch(word, result, line) < 0) {
        // The arguments of a command nobody knows may be anything, a
        // password typed in the wrong place included: they are not logged.
        LogMail("Socket = %d > Command unrecognized: %s", Socket(), word.c_str());
        Reply(IDS_POP3_UNEXPECTED, word);
    }
    FlushOutput();
}

int CPop3Server::Dispatch(const std::string& strWord, int& nResult, const std::string& strArgs)
{
    for (int i = 0; POP3_COMMANDS[i].lpszWord; ++i) {
        if (strcasecmp(POP3_COMMANDS[i].lpszWord, strWord.c_str()) != 0)
            continue;
        KillTimeout();
        // Through a copy: GCC 12's bounds checking calls a member pointer
        // taken straight from an indexed table with the wrong index.
        const auto handler = POP3_COMMANDS[i].pfnHandler;
        nResult = (this->*handler)(strArgs);
        // A reply owed after a pause has the timer already.
        if (!IsReplyOwed())
            SetTimeout(POP3_IDLE_TIMEOUT_MS);
        return i;
    }
    return -1;
}

// USER name: names the user whose maildrop is wanted.
int CPop3Server::OnUser(const std::string& strArgs)
{
    LogMail("Socket = %d > User %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_AUTHORIZATION) {
        Reply(IDS_POP3_UNEXPECTED, "USER");
        return 0;
    }
    std::string args = strArgs;
    m_strUser = CutToken(args, " ");
    CIPostOffice* po = GetMessagePostOffice();
    CIMailBox* user = nullptr;
    // Whatever the reason the user cannot be had, the session stays where
    // it is: PASS is never reached without a user.
    if (!po || po->OpenUser(m_strUser.c_str(), user) != PO_OK || !user) {
        Reply(IDS_POP3_NO_MAILBOX, m_strUser);
        return 1;
    }
    m_user.Attach(user);
    Reply(IDS_POP3_USER_OK, m_strUser);
    m_nState = POP3_STATE_PASSWORD;
    return 1;
}

// PASS password: the whole rest of the line, blanks included, is the
// password. The store checks it against its hash.
int CPop3Server::OnPass(const std::string& strArgs)
{
    LogMail("Socket = %d > PASS ********", Socket());
    if (m_nState != POP3_STATE_PASSWORD) {
        Reply(IDS_POP3_UNEXPECTED, "PASS");
        return 0;
    }
    if (!m_user.Get() || m_user->CheckPassword(strArgs.c_str()) != PO_OK) {
        m_nState = POP3_STATE_AUTHORIZATION;
        m_user.Release();
        std::string peer;
        unsigned port = 0;
        GetPeerName(peer, port);
        const unsigned failures = CountFailedPassword(peer);
        LogMail("Socket = %d, invalid password for '%s' from %s (%u failures from this address)", Socket(),
                ShowControlChars(m_strUser).c_str(), peer.c_str(), failures);
        OweReply(BAD_PASSWORD_DELAY_MS, [this] {
            Reply(IDS_POP3_BAD_PASSWORD);
            FlushOutput();
            SetTimeout(POP3_IDLE_TIMEOUT_MS);
        });
        return 1;
    }
    if (!m_user.TryActivate()) {
        m_nState = POP3_STATE_AUTHORIZATION;
        m_user.Release();
        Reply(IDS_POP3_LOCKED);
        return 1;
    }
    LoadMaildrop();
    long total = 0;
    for (int i = 0; i < m_nMessages; ++i)
        total += m_pSizes[i];
    m_nState = POP3_STATE_TRANSACTION;
    Reply(IDS_POP3_MAILDROP, m_strUser, static_cast<long>(m_nMessages), total);
    StatusLineWithId(Socket(), "POP3-Server: Logon '%s': %ld messages (%ld octets)", m_strUser.c_str(),
                       static_cast<long>(m_nMessages), total);
    return 1;
}

// The maildrop: the messages of the mailbox that load, in folder order.
void CPop3Server::LoadMaildrop()
{
    m_pFolder.Reset(); // the old folder goes before a new one is made
    m_pFolder.Reset(CMailBox::Create(m_user.Get(), m_strUser.c_str()));
    ReleaseMaildrop();
    m_nMessages = std::min(m_pFolder->GetMessageCount(), kMaxMessages);
    m_pDeleted.assign(m_nMessages, 0);
    m_pSizes.assign(m_nMessages, 0);
    m_pFolder->Rewind();
    // The messages take no holds of their own on their bodies: the elements
    // keep them, and while this session has the user activated no one but
    // this session removes the user's elements. So a login writes nothing to
    // the store, and a big maildrop keeps no delivery waiting.
    for (int i = 0; i < m_nMessages;) {
        CMessage* message = m_pFolder->GetNextMessageUnheld();
        if (!message) {
            // The end of the folder or an element that did not load: one
            // slot fewer, and the next message fills this one.
            --m_nMessages;
            continue;
        }
        m_messages.Add(message);
        m_pSizes[i++] = message->m_nEnd;
    }
    m_pDeleted.resize(m_nMessages);
    m_pSizes.resize(m_nMessages);
}

void CPop3Server::CountUnmarked(long& nCount, long& nOctets) const
{
    nCount = 0;
    nOctets = 0;
    for (int i = 0; i < m_nMessages; ++i) {
        if (m_pDeleted[i])
            continue;
        ++nCount;
        nOctets += m_pSizes[i];
    }
}

CMessage* CPop3Server::FindMessage(long n)
{
    uint32_t number = static_cast<uint32_t>(n);
    if (number == 0 || number > static_cast<uint32_t>(m_nMessages)) {
        Reply(IDS_POP3_NO_SUCH_MESSAGE, static_cast<long>(m_nMessages));
        return nullptr;
    }
    if (m_pDeleted[number - 1]) {
        Reply(IDS_POP3_ALREADY_DELETED, n);
        return nullptr;
    }
    return m_messages[static_cast<int>(number - 1)];
}

// QUIT: in the transaction state the marked messages go; in every state the
// user's lock is given back. The client closes the connection.
int CPop3Server::OnQuit(const std::string& strArgs)
{
    LogMail("Socket = %d > QUIT %s", Socket(), strArgs.c_str());
    long marked = 0, failed = 0;
    if (m_nState == POP3_STATE_TRANSACTION) {
        m_nState = POP3_STATE_UPDATE;
        StatusLineWithId(Socket(), "POP3-Server: Update '%s'", m_strUser.c_str());
        for (int i = 0; i < m_nMessages; ++i) {
            if (!m_pDeleted[i])
                continue;
            ++marked;
            if (!RemoveMarked(*m_messages[i], i + 1))
                ++failed;
        }
    }
    m_user.Deactivate();
    m_user.Release();
    m_pFolder.Reset();
    if (failed) {
        // RFC 1939: the messages that were not removed stay, and the client
        // must not take them for gone.
        StatusLineWithId(Socket(), "POP3-Server: Update '%s': %ld of %ld deleted messages not removed",
                         m_strUser.c_str(), failed, marked);
        Reply(IDS_POP3_NOT_REMOVED, failed, marked);
    } else {
        Reply(IDS_POP3_SIGNING_OFF);
    }
    m_nState = POP3_STATE_SIGNED_OFF;
    return 1;
}

bool CPop3Server::RemoveMarked(CMessage& message, long n)
{
    // A message someone else removed first (the status display) is gone as
    // the client asked.
    try {
        if (m_pFolder->RemoveMessage(message.m_strElementName.c_str(), message.m_strBodyName.c_str()) !=
            CMailBox::Removal::Failed)
            return true;
        LogMail("Socket = %d, message %ld (%s) not removed: %s", Socket(), n, message.m_strElementName.c_str(),
                GetLastPOError().c_str());
    } catch (...) {
        LogCatch("CPop3Server::OnQuit");
    }
    return false;
}

int CPop3Server::OnStat(const std::string& strArgs)
{
    LogMail("Socket = %d > STAT %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "STAT");
        return 0;
    }
    long count, octets;
    CountUnmarked(count, octets);
    Reply(IDS_POP3_COUNT_SIZE, count, octets);
    return 1;
}

// LIST [msg]
int CPop3Server::OnList(const std::string& strArgs)
{
    LogMail("Socket = %d > LIST %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "LIST");
        return 0;
    }
    long n;
    if (!IsBlank(strArgs)) {
        if (!ReadNumber(strArgs, n))
            Reply(IDS_POP3_ID_REQUIRED);
        else if (FindMessage(n))
            Reply(IDS_POP3_COUNT_SIZE, n, static_cast<long>(m_pSizes[n - 1]));
        return 1;
    }
    long count, octets;
    CountUnmarked(count, octets);
    Reply(IDS_POP3_LIST_HEAD, count, octets);
    for (int i = 0; i < m_nMessages; ++i)
        if (!m_pDeleted[i])
            Reply(IDS_POP3_LIST_LINE, static_cast<long>(i + 1), static_cast<long>(m_pSizes[i]));
    Reply(IDS_POP3_END);
    return 1;
}

// RETR msg
int CPop3Server::OnRetr(const std::string& strArgs)
{
    LogMail("Socket = %d > RETR %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "RETR");
        return 0;
    }
    long n;
    if (!ReadNumber(strArgs, n)) {
        Reply(IDS_POP3_ID_REQUIRED);
        return 0;
    }
    CMessage* message = FindMessage(n);
    if (!message)
        return 1;
    Reply(IDS_POP3_OCTETS, static_cast<long>(m_pSizes[n - 1]));
    SendText(*message, false, 0);
    Reply(IDS_POP3_END);
    StatusLineWithId(Socket(), "POP3-Server: '%s': Message %ld sent", m_strUser.c_str(), n);
    return 1;
}

// DELE msg: marks the message; it goes at QUIT.
int CPop3Server::OnDele(const std::string& strArgs)
{
    LogMail("Socket = %d > DELE %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "DELE");
        return 0;
    }
    long n;
    if (!ReadNumber(strArgs, n)) {
        Reply(IDS_POP3_ID_REQUIRED);
        return 0;
    }
    if (!FindMessage(n))
        return 1;
    m_pDeleted[n - 1] = 1;
    Reply(IDS_POP3_DELETED, n);
    return 1;
}

int CPop3Server::OnNoop(const std::string& strArgs)
{
    LogMail("Socket = %d > NOOP %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "NOOP");
        return 0;
    }
    Reply(IDS_POP3_OK);
    return 1;
}

// RSET: every mark cleared.
int CPop3Server::OnRset(const std::string& strArgs)
{
    LogMail("Socket = %d > RSET %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "RSET");
        return 0;
    }
    long total = 0;
    for (int i = 0; i < m_nMessages; ++i) {
        m_pDeleted[i] = 0;
        total += m_pSizes[i];
    }
    Reply(IDS_POP3_MAILDROP, m_strUser, static_cast<long>(m_nMessages), total);
    return 1;
}

// TOP msg n: the header block and the first n lines of the body.
int CPop3Server::OnTop(const std::string& strArgs)
{
    LogMail("Socket = %d > TOP %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "TOP");
        return 0;
    }
    long numbers[2];
    if (!ReadNumbers(strArgs, numbers, 2)) {
        Reply(IDS_POP3_ID_AND_LINES_REQUIRED);
        return 0;
    }
    const long n = numbers[0], lines = numbers[1];
    CMessage* message = FindMessage(n);
    if (!message)
        return 1;
    Reply(IDS_POP3_OK);
    SendText(*message, true, lines);
    Reply(IDS_POP3_END);
    StatusLineWithId(Socket(), "POP3-Server: '%s': Top of message %ld sent", m_strUser.c_str(), n);
    return 1;
}

// UIDL [msg]
int CPop3Server::OnUidl(const std::string& strArgs)
{
    LogMail("Socket = %d > UIDL %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "UIDL");
        return 0;
    }
    long n;
    if (!IsBlank(strArgs)) {
        if (!ReadNumber(strArgs, n))
            Reply(IDS_POP3_ID_REQUIRED);
        else if (CMessage* message = FindMessage(n))
            Reply(IDS_POP3_UIDL_ONE, n, Pop3UniqueId(message->m_strElementName));
        return 1;
    }
    Reply(IDS_POP3_OK);
    for (int i = 0; i < m_nMessages; ++i)
        if (!m_pDeleted[i])
            Reply(IDS_POP3_UIDL_LINE, static_cast<long>(i + 1), Pop3UniqueId(m_messages[i]->m_strElementName));
    Reply(IDS_POP3_END);
    return 1;
}

// APOP is not offered: refused before logon, and a client that tries it
// inside a transaction loses the session.
int CPop3Server::OnApop(const std::string& strArgs)
{
    LogMail("Socket = %d > APOP %s", Socket(), strArgs.c_str());
    if (m_nState != POP3_STATE_TRANSACTION) {
        Reply(IDS_POP3_UNEXPECTED, "APOP");
        return 0;
    }
    AfxThrowNotSupportedException();
}

void CPop3Server::SendText(CMessage& message, bool bTop, long nLines)
{
    message.OpenForRead();
    message.m_stream.Seek(message.m_nStart, CFile::begin);

    // The text goes straight into the answer being queued (SendLine's work:
    // the receive buffer was emptied by the reply before it).
    std::string& out = m_strOut;
    bool atLineStart = true; // the next byte begins a line
    bool lineEmpty = true;   // the current line has no text yet
    bool heldCr = false;     // a CR at the end of a block: text, or half a line end
    bool inHeader = bTop;
    long bodyLines = 0;
    bool stopped = false;

    // False when TOP has sent all the lines it was asked for.
    auto beginLine = [&] {
        if (bTop && !inHeader && bodyLines >= nLines)
            return false;
        atLineStart = false;
        return true;
    };
    auto text = [&](const char* p, size_t n) {
        if (n == 0)
            return;
        if (lineEmpty && p[0] == '.')
            out += '.';
        out.append(p, n);
        lineEmpty = false;
    };
    auto endLine = [&] {
        out += "\r\n";
        if (inHeader) {
            if (lineEmpty)
                inHeader = false; // the blank line that ends the header block
        } else {
            ++bodyLines;
        }
        atLineStart = true;
        lineEmpty = true;
    };

    // Takes bytes of the text; false once TOP has sent all it was asked for.
    auto feed = [&](const char* data, size_t got) {
        size_t i = 0;
        while (i < got) {
            // RETR: lines that need nothing of the text's rules go out in one
            // piece, not line by line (TOP counts its lines).
            if (!bTop && atLineStart && !heldCr) {
                const size_t end = EndOfPlainLines(data, i, got);
                if (end > i) {
                    out.append(data + i, end - i);
                    i = end;
                    continue;
                }
            }
            if (atLineStart && !beginLine())
                return false;
            if (heldCr) {
                heldCr = false;
                if (data[i] == '\n') {
                    ++i;
                    endLine();
                    continue;
                }
                text("\r", 1);
            }
            const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', got - i));
            size_t end = lf ? static_cast<size_t>(lf - data) : got;
            size_t n = end - i;
            if (n > 0 && data[end - 1] == '\r') {
                --n;
                heldCr = !lf;
            }
            text(data + i, n);
            i = lf ? end + 1 : got;
            if (lf)
                endLine();
        }
        return true;
    };

    // The header lines put before the stored text (the trace lines, and for
    // mail from the LAN what its client gave) go by the text's own rules: a
    // line of theirs that is a lone "." would otherwise end the answer, and
    // what followed it would reach the client as replies of this server.
    const std::string& prefix = message.m_strHeaderPrefix;
    stopped = !feed(prefix.data(), prefix.size());
    std::string& block = m_strReadBlock; // kept: one allocation per session
    block.resize(kReadBlock);
    while (!stopped) {
        if (!bTop && IsEnded())
            throw CFileException(CFileException::none, 0, "Pop3Server ShouldQuit");
        size_t got = message.m_stream.Read(block.data(), block.size());
        if (got == 0)
            break;
        stopped = !feed(block.data(), got);
        if (out.size() >= kSendChunk)
            FlushOutput();
    }
    if (!stopped) {
        if (heldCr)
            text("\r", 1); // a CR that ends the text is text
        if (!atLineStart)
            endLine(); // the last line had no line end of its own
    }
    message.CloseStream();
}
