/*
 * Runs one client's session on the server side of the LAN link, from opening its channel to
 * answering its commands. InitServerSession opens the channel, finds the mailbox user if the kind
 * of session has one, starts the thread and sees that "Ready" goes out once. After that OnPacket
 * looks up each received command in s_commands and calls its handler, which answers through the
 * same channel. Handlers share the selected user m_user, the folder and the message list, and run
 * under m_csCommand, which Continue and OnDone also take. A handler returns 0 to go on, and -1 or
 * SESSION_REFUSED when the session is to end.
 */
#include "server/clientaccess/ServerSession.h"

#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/Message.h"
#include "server/core/Rcpt.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "platform/WinThread.h"
#include "postoffice/DistinguishedName.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <strings.h>

namespace {

// One bit per kind of session. The masks fill the served column of s_commands, and OnPacket tests
// them with 1u << m_nKind, so a new kind needs its own bit here.
constexpr unsigned kU = 1u << CServerSession::kindUser;
constexpr unsigned kA = 1u << CServerSession::kindAdmin;
constexpr unsigned kP = 1u << CServerSession::kindProfile;
// Size of the buffers that receive the administrator's name and the selected user's name,
// terminating NUL included.
constexpr unsigned kNameSize = 32;
// The disk is asked again after this much more text, not at every message.
constexpr uint64_t kRoomCheckStep = 64 * 1024;

// Lowest byte first whatever the machine's own order, the order ReadIndex expects from the client:
// 258 (0x102) becomes 02 01 00 00.
void StoreDword(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

double Rate(uint32_t length, int64_t ms)
{
    // A transfer quicker than the clock's step shows an infinite rate.
    return static_cast<double>(length) / static_cast<double>(ms);
}

// The body stream of a submitted message, as the file a transfer writes:
// counts what arrives and refuses what would leave the store's disk without
// its reserve, as the SMTP server does.
class CSubmittedText : public CFile {
public:
    // Keeps a reference only, so the message that owns the stream must outlive this object, as it
    // does in OnPutMessage.
    explicit CSubmittedText(COleStream& stream) : m_stream(stream) {}

    void Write(const void* buffer, size_t count) override
    {
        // Counted before the check and before the write, so the space asked for includes the block
        // at hand.
        m_nBytes += count;
        // The first block is checked because m_nCheckedAt is still 0, later ones once 64 KiB have
        // been added. With blocks of 1000 bytes the checks come at 1000 and then at 67000, the
        // first total not below 1000 + 65536.
        if (m_nBytes - m_nCheckedAt >= kRoomCheckStep || m_nCheckedAt == 0) {
            m_nCheckedAt = m_nBytes;
            uint64_t free = 0;
            const uint64_t wanted = m_nBytes + LAN_FREE_SPACE_RESERVE + 1;
            // When the free space cannot be learned the text is accepted. Only a known shortage
            // refuses it.
            if (GetActivePOFreeSpace(free, wanted) && free < wanted) {
                LogLan("Submitted message of %llu bytes refused: the disk is full",
                       static_cast<unsigned long long>(m_nBytes));
                // Thrown before the block reaches the stream. It leaves ReceiveFile and
                // OnPutMessage, so the message is not queued and no NETCMD_OK is sent.
                throw CFileException(CFileException::diskFull, -1, "LAN submission");
            }
        }
        m_stream.Write(buffer, count);
    }
    // The rest of the CFile interface for a sink that is only appended to: length and position are
    // both the bytes counted so far, and Seek moves nothing.
    size_t Read(void*, size_t) override { AfxThrowNotSupportedException(); }
    uint64_t GetLength() const override { return m_nBytes; }
    uint64_t GetPosition() const override { return m_nBytes; }
    uint64_t Seek(int64_t, int) override { return m_nBytes; }
    void Flush() override {}
    // Closing does nothing here because the stream belongs to the message, and OnPutMessage still
    // has to call EndWrite on it.
    void Close() override {}
    void Abort() override {}
    bool IsOpen() const override { return true; }

    uint64_t m_nBytes = 0;

private:
    COleStream& m_stream;
    uint64_t m_nCheckedAt = 0;
};

} // namespace

std::string GetLocalComputerName()
{
    return tw::MailslotComputerName();
}

// A profile session's name is the same on different computers, so the computer is added to tell
// them apart: name "P" from "PC1" would give "P\PC1". Other names stay as they are, whichever
// computer they come from.
std::string SessionKey(const std::string& computer, const std::string& name)
{
    return name == PROFILE_SESSION_NAME ? name + "\\" + computer : name;
}

// Gives the name InitServerSession puts into m_strPeer for the same computer. The two must stay in
// step, or a session on the server's own computer would not be matched.
std::string ExpectedPeer(const std::string& computer)
{
    return EqualNoCase(computer, GetLocalComputerName()) ? "SelfServ" : computer;
}

// Accepts 1 to 250 characters from 0x21 to 0x7E, so blanks, control characters, line breaks and
// 8-bit bytes all fail. OnPutMessage replaces an id that fails instead of refusing the message.
bool IsAcceptableMessageId(const std::string& id)
{
    if (id.empty() || id.size() > 250)
        return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return true;
}

// Columns: the command, the kinds of session it is served to, whether a user must be selected, and
// the handler. The handlers marked true use m_user without testing it, so the flag must stay true
// for them. An admin session starts with no user and gets one through NETCMD_ACTIVATE_USER.
const CServerSession::CommandEntry CServerSession::s_commands[] = {
    {NETCMD_PUT_MESSAGE, kU | kA, false, &CServerSession::OnPutMessage},
    {NETCMD_GET_POSTOFFICE, kU | kA | kP, false, &CServerSession::OnGetPostOffice},
    {NETCMD_GET_WHOLE_POSTOFFICE, kA, false, &CServerSession::OnGetWholePostOffice},
    {NETCMD_GET_COUNT, kU | kA | kP, false, &CServerSession::OnGetCount},
    {NETCMD_GET_MESSAGE, kU | kA | kP, false, &CServerSession::OnGetMessage},
    {NETCMD_REMOVE_MESSAGE, kU | kA | kP, false, &CServerSession::OnRemoveMessage},
    {NETCMD_GET_MESSAGE_ID, kU | kA | kP, false, &CServerSession::OnGetMessageId},
    {NETCMD_GET_TOP, kU | kA | kP, false, &CServerSession::OnGetTop},
    {NETCMD_GET_SIZE, kU | kA | kP, false, &CServerSession::OnGetSize},
    {NETCMD_CHANGE_PASSWORD, kU | kA, false, &CServerSession::OnChangePassword},
    {NETCMD_ADD_ALIAS, kU | kA, true, &CServerSession::OnAddAlias},
    {NETCMD_REMOVE_ALIAS, kU | kA, false, &CServerSession::OnRemoveAlias},
    {NETCMD_CHANGE_NAME, kA, true, &CServerSession::OnChangeName},
    {NETCMD_REMOVE_USER, kA, false, &CServerSession::OnRemoveUser},
    {NETCMD_GET_USER, kU | kA, true, &CServerSession::OnGetUser},
    {NETCMD_ACTIVATE_USER, kU | kA, false, &CServerSession::OnActivateUser},
    {NETCMD_SET_ADMIN, kA, false, &CServerSession::OnSetAdmin},
    {NETCMD_SAVE_PO_CONFIG, kA, false, &CServerSession::OnSavePoConfig},
    {NETCMD_CREATE_USER, kA, false, &CServerSession::OnCreateUser},
    {NETCMD_SET_SERVER_CONFIG, kA, false, &CServerSession::OnSetServerConfig},
    {NETCMD_SET_DN, kA, true, &CServerSession::OnSetDn},
};

namespace {
std::atomic<int> g_nLiveSessions {0};
}

// The constructor and destructor keep the count, so it is right however a session ends. It is
// atomic because sessions may come and go on different threads.
CServerSession::CLiveCount::CLiveCount()
{
    ++g_nLiveSessions;
}

CServerSession::CLiveCount::~CLiveCount()
{
    --g_nLiveSessions;
}

int CServerSession::LiveSessions()
{
    return g_nLiveSessions.load();
}

CServerSession::CServerSession() : CNetSession(true, 0)
{
    // The same limit CHalfOpenSessions gives its table, so an answer nobody acknowledges is sent
    // equally often before and after the session is made.
    m_channel.m_nMaxSendsUnheard = LAN_ANSWER_SENDS_UNHEARD;
}

CServerSession::~CServerSession()
{
    // The thread must be gone before the user, the folder and the list are.
    if (m_pThread) {
        // The object is being destroyed already, so ending the session must not delete it a second
        // time.
        m_bDeleteOnDone = false;
        try {
            DoneSession(1);
        } catch (...) {
            // An exception that left a destructor would end the whole program, so it is logged and
            // goes no further.
            LogCatch("CServerSession::~CServerSession");
        }
    }
    // The messages were read from the folder, so they go before it.
    m_messages.clear();
    m_pFolder.Reset();
}

// The admin name must match exactly, while the profile prefix matches in either letter case. Any
// other name is taken as a mailbox user's, and whether that user exists is found out later by
// FindUser or CheckCredentials.
CServerSession::Kind CServerSession::KindOf(const std::string& name)
{
    if (name == ADMIN_SESSION_NAME)
        return kindAdmin;
    if (strncasecmp(name.c_str(), PROFILE_SESSION_PREFIX, std::strlen(PROFILE_SESSION_PREFIX)) == 0)
        return kindProfile;
    return kindUser;
}

// Cleans peer, name and text of control characters, so callers may pass a client's words as they
// came, whereas direct LogLan calls must clean them themselves. The finished line is handed on as
// an argument of "%s", so a percent sign in it is not read as a format.
void CServerSession::Status(bool lan, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    std::string line = ShowControlChars(m_strPeer) + "\\" + ShowControlChars(m_strName) + ": " + ShowControlChars(text);
    StatusLine("%s", line.c_str());
    if (lan)
        LogLan("%s", line.c_str());
}

// ---- set-up

bool CServerSession::InitServerSession(const char* computer, const char* name, uint16_t answeredSeq)
{
    // Nothing thrown during set-up reaches the caller; it is logged and reported as false, like a
    // missing channel, user or thread.
    try {
        std::string strComputer = computer ? computer : "";
        std::string strName = name ? name : "";
        // The key, not the bare name, is kept, because it is what status lines, the thread and the
        // kind go by. The channel below is still opened under strName.
        m_strName = SessionKey(strComputer, strName);
        m_nKind = KindOf(m_strName);
        CFileException error;
        bool local = EqualNoCase(strComputer, GetLocalComputerName());
        m_strPeer = local ? "SelfServ" : strComputer;
        // A session of this name that just ended may still hold its read
        // end for a moment: a client that reconnects at once waits for it.
        bool opened = false;
        // Up to 20 tries with 50 ms before each but the first, so a name still in use is waited
        // for at most about 19 * 50 = 950 ms, besides the time the opening takes.
        for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
            if (attempt > 0)
                QThread::msleep(50);
            // A failed try may have opened one of the two ends. Both are closed before the next
            // try opens them again.
            if (m_channel.m_readSlot.IsOpen())
                m_channel.m_readSlot.Abort();
            if (m_channel.m_writeSlot.IsOpen())
                m_channel.m_writeSlot.Abort();
            // Bound to where the request came from (a session made without
            // one takes the address set for the computer).
            const tw::MailslotPeer* peer = m_from.local == local ? &m_from : nullptr;
            opened = local ? m_channel.OpenChannel(".", strName.c_str(), "SelfServ", "SelfClnt", &error, peer)
                           : m_channel.OpenChannel(strComputer.c_str(), strName.c_str(), strComputer.c_str(),
                                                   strComputer.c_str(), &error, peer);
            if (!opened && m_channel.m_readSlot.IsOpen())
                break; // the client's own read end is missing: nobody to wait for
        }
        if (!opened) {
            // Nobody to answer: the client's read end is not there.
            LogLan("%s\\%s: channel not opened (error %ld)", ShowControlChars(m_strPeer).c_str(),
                   ShowControlChars(m_strName).c_str(), static_cast<long>(error.m_lOsError));
            return false;
        }
        // A nonzero answeredSeq means the client has already acknowledged a "Ready" sent under it
        // by CHalfOpenSessions. The channel must take over that number before its first write,
        // NETCMD_NO_USER and NETCMD_REJECT included, so that the client sees the numbering go on.
        if (answeredSeq)
            m_channel.AdoptSent(answeredSeq);
        // A profile session has no mailbox user. An admin session passes FindUser without one.
        if (m_nKind != kindProfile) {
            if (!FindUser()) {
                SafeWrite(NETCMD_NO_USER);
                Status(true, "User not found or locked'%s'", m_strName.c_str());
                return false;
            }
        }
        // No command runs before the client has its "Ready".
        CSectionLock lock(m_csCommand);
        if (!StartSessionThread(m_strName)) {
            // The sessions are at their limit: the client is told so.
            SafeWrite(NETCMD_REJECT);
            Status(true, "Reject: no room for another session");
            return false;
        }
        // With an answeredSeq the client has its "Ready" already, and a second one would be an
        // answer it did not ask for.
        if (!answeredSeq) {
            static const char ready[] = "Ready";
            SendPacket(ready, sizeof ready, NETCMD_READY);
        }
        return true;
    } catch (...) {
        LogCatch("CServerSession::InitServerSession");
        return false;
    }
}

// The part before the first dot, so one user can have several sessions: "ann.2" belongs to "ann".
// Without a dot find gives npos and substr returns the whole name. CheckCredentials cuts the name
// the same way and must go on doing so.
std::string CServerSession::UserName() const
{
    return m_strName.substr(0, m_strName.find('.'));
}

bool CServerSession::FindUser()
{
    if (m_nKind == kindAdmin)
        return true;
    CIPostOffice* po = GetMessagePostOffice();
    CIMailBox* user = nullptr;
    std::string name = UserName();
    if (!po || po->OpenUser(name.c_str(), user) != PO_OK || !user)
        return false;
    // The opened user is handed to m_user, which holds it until it is released, so unlike in
    // CheckCredentials there is no Release here. The folder is made for the same user.
    m_user.Attach(user);
    m_pFolder.Reset(CMailBox::Create(user, name.c_str()));
    return true;
}

// Works without a session, from the name and the text that came with the request. For an admin
// session that text is "<administrator> <password>", for a user session the password alone.
CServerSession::CheckResult CServerSession::CheckCredentials(const std::string& name, const std::string& rest)
{
    Kind kind = KindOf(name);
    if (kind == kindProfile)
        return checkOk;
    CIPostOffice* po = GetMessagePostOffice();
    if (!po)
        return checkNoUser;
    std::string password = rest;
    std::string userName;
    if (kind == kindAdmin) {
        // "<administrator> <password>": the name must be the post office's
        // administrator, letter case counting.
        userName = CutWord(password, " ");
        char admin[kNameSize] = {};
        if (po->GetAdminName(admin, sizeof admin) != PO_OK || userName != admin)
            return checkBadPassword;
    } else {
        userName = name.substr(0, name.find('.'));
    }
    CIMailBox* user = nullptr;
    // An administrator without a mailbox gives the same result as a wrong password; for a user
    // session the two are told apart.
    if (po->OpenUser(userName.c_str(), user) != PO_OK || !user)
        return kind == kindAdmin ? checkBadPassword : checkNoUser;
    // The result is kept first so that the user is released whether or not the password was right.
    bool ok = user->CheckPassword(password.c_str()) == PO_OK;
    user->Release();
    return ok ? checkOk : checkBadPassword;
}

// Deactivates first, while m_user still refers to the user whose activation it holds.
void CServerSession::ReleaseUser()
{
    m_user.Deactivate();
    m_user.Release();
}

// Lets a client that connects again go on with this session. Taking m_csCommand makes it wait for
// a running command, so "Ready" does not land in the middle of that command's answer.
void CServerSession::Continue(const tw::MailslotPeer& from)
{
    CSectionLock lock(m_csCommand);
    ReleaseUser();
    // The channel is bound to the new address before "Ready" is sent, since the answer has to
    // reach the place the client now sends from.
    if (!(from == m_from)) {
        m_channel.BindPeer(from);
        m_from = from;
    }
    m_channel.ResetReadHeaders();
    static const char ready[] = "Ready";
    SendPacket(ready, sizeof ready, NETCMD_READY);
}

void CServerSession::OnDone()
{
    // A command of the session's own thread stops at its next wait, and a
    // continuation in progress finishes, before the session goes.
    if (!(m_pThread && m_pThread->IsCurrentThread())) {
        // The flag is set before the readers are woken, so that a reader finds it set when it
        // looks. On the session's own thread this is left out, as there is no other command to
        // interrupt.
        m_bStop = true;
        m_channel.WakeReaders();
    }
    { CSectionLock lock(m_csCommand); }
    std::string line = "Done ServerSession (" + ShowControlChars(m_strPeer) + "," + ShowControlChars(m_strName) + ")";
    StatusLine("%s", line.c_str());
    LogLan("%s", line.c_str());
}

// ---- commands

int CServerSession::OnPacket()
{
    // The base class sees each packet first, and a nonzero result from it ends the handling here.
    if (int rc = CNetSession::OnPacket())
        return rc;
    uint32_t code = ReceivedCommand();
    // Neither a packet without a command nor an OK from the client calls for an answer.
    if (code == 0 || code == NETCMD_OK)
        return 0;
    // Held until the handler returns, so Continue, OnDone and the "Ready" of InitServerSession
    // cannot mix with a command.
    CSectionLock lock(m_csCommand);
    for (const CommandEntry& entry : s_commands) {
        if (entry.code != code)
            continue;
        // A known command that this kind may not use is treated like an unknown one. A user
        // session sending NETCMD_REMOVE_USER, served to kA alone, gets 0 from the mask test,
        // leaves the loop and is refused.
        if (!(entry.served & (1u << m_nKind)) || (entry.needsUser && !m_user.Get()))
            break;
        return (this->*entry.handler)();
    }
    LogLan("%s\\%s: command %u refused, session ended", ShowControlChars(m_strPeer).c_str(),
           ShowControlChars(m_strName).c_str(), static_cast<unsigned>(code));
    return SESSION_REFUSED;
}

// The first 4 received bytes are the command code. The text ends at its first NUL or, without one,
// at the end of the packet: 10 bytes received leave 6, and "ann" with a NUL and two more bytes
// gives "ann". A packet of 4 bytes or fewer gives an empty text.
std::string CServerSession::PayloadText() const
{
    size_t n = m_nRecvLength > 4 ? m_nRecvLength - 4 : 0;
    const char* p = reinterpret_cast<const char*>(ReceivedPayload());
    return std::string(p, strnlen(p, n));
}

// The text split at its first count - 1 line feeds; false when one is missing.
bool CServerSession::SplitFields(int count, std::vector<std::string>& fields) const
{
    std::string text = PayloadText();
    fields.clear();
    for (int i = 0; i < count - 1; ++i) {
        size_t lf = text.find('\n');
        if (lf == std::string::npos)
            return false;
        fields.push_back(text.substr(0, lf));
        text.erase(0, lf + 1);
    }
    // The last field keeps whatever is left, further line feeds included: with count 2,
    // "ann\nx\ny" gives "ann" and "x\ny". So a field that may hold line feeds has to come last.
    fields.push_back(text);
    return true;
}

// An admin session may name any user, a user session just its own, with letter case counting.
bool CServerSession::IsOwnUser(const std::string& name) const
{
    return m_nKind == kindAdmin || name == UserName();
}

// Read lowest byte first and as signed, so FF FF FF FF is -1, which MessageAt turns down.
int CServerSession::ReadIndex() const
{
    const uint8_t* p = ReceivedPayload();
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// On a bad index or a message already removed it sends NETCMD_NO_MESSAGE itself, so callers given
// null return 0 and send nothing more. The pointer stays owned by m_messages and is valid until
// that entry is reset.
CMessage* CServerSession::MessageAt(int index)
{
    if (index < 0 || index >= static_cast<int>(m_messages.size()) || !m_messages[static_cast<size_t>(index)]) {
        static const char nul = 0;
        SendPacket(&nul, 1, NETCMD_NO_MESSAGE);
        return nullptr;
    }
    return m_messages[static_cast<size_t>(index)].get();
}

// Sends three values of 4 bytes each, of which the last two are zero.
void CServerSession::SendDwords(uint32_t code, uint32_t value)
{
    uint8_t triple[12] = {};
    StoreDword(triple, value);
    SendPacket(triple, sizeof triple, code);
}

void CServerSession::SendOk()
{
    static const char nul = 0;
    SendPacket(&nul, 1, NETCMD_OK);
}

// Takes the message's object first, then its text, and queues it once both are complete. NETCMD_OK
// goes out last, so a client that does not get it cannot count on the message having been taken.
int CServerSession::OnPutMessage()
{
    CMessagePtr message;
    // The client's body names are dropped at every level as the message
    // loads, so nothing it names can ever be given back in its name.
    ReceiveObjectWith([&](CArchive& ar) { message.Reset(CMessage::LoadFromClient(ar)); });
    message->PrepareSubmitted(false);
    // A sender that would break the SMTP commands it goes into is no
    // sender: nothing is stored, and the client sees its session end
    // instead of NETCMD_OK. (A recipient of that kind is reported to the
    // sender by the worker that routes the message.)
    if (!IsSendableAddress(message->m_sender.m_strAddress)) {
        Status(true, "Message refused: the sender's address holds a line break or a NUL byte");
        throw CFileException(CFileException::generic, -1, "LAN submission");
    }
    // It becomes a header line and an identifier other users see.
    if (!IsAcceptableMessageId(message->m_strMessageId))
        message->m_strMessageId = NewMessageId();
    // Set from the session's own peer and name, replacing whatever the client's object carried.
    message->m_strOriginHost = m_strPeer + "\\" + m_strName;
    QElapsedTimer timer;
    timer.start();
    if (message->CreateStream(false) < 0)
        throw CFileException(CFileException::generic, -1, "CreateStream");
    // The transfer writes through this wrapper, which can stop it when the disk runs short. Its
    // count gives the message's length afterwards.
    CSubmittedText text(message->m_stream);
    ReceiveFile(&text);
    int64_t ms = timer.elapsed();
    // What arrived is the text, whatever lengths the client's object gave.
    message->m_nLength = static_cast<uint32_t>(text.m_nBytes);
    // The text is finished before the queue sees the message.
    if (message->EndWrite() < 0)
        throw CFileException(CFileException::generic, -1, "EndWrite");
    Status(true, "Message received, Length=%ld, Time=%ld, Performance=%.3f kB/s", static_cast<long>(text.m_nBytes),
           static_cast<long>(ms), Rate(static_cast<uint32_t>(text.m_nBytes), ms));
    CMailBox* queue = GetMapiToSmtpBox();
    if (!queue)
        throw CFileException(CFileException::generic, -1, "MailBox: MapiToSmtp");
    queue->PutMessage(message.Get());
    if (CServerContext* context = ServerContext())
        context->IncMessagesReceived();
    SendOk();
    return 0;
}

// The code, a NUL, then the post office's form (as a user sees it, or
// whole); a form the store could not write is logged, the peer sees the
// archive end where it stopped.
int CServerSession::SendPostOfficeForm(uint32_t code, bool whole, const char* what)
{
    static const char nul = 0;
    SendPacket(&nul, 1, code);
    CIPostOffice* po = GetMessagePostOffice();
    // Starts as failed so that a missing post office is logged too. The archive is sent even then,
    // empty, because the client has the code already and expects one to follow.
    PORESULT result = PO_E_FAILED;
    StoreArchive([&](CArchive& ar) {
        if (po)
            result = whole ? po->SerializeWhole(ar) : po->Serialize(ar);
    });
    if (result != PO_OK)
        LogLan("%s\\%s: the %s could not be sent whole", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str(), whole ? "whole post office" : "post office");
    Status(true, "%s sent", what);
    return 0;
}

int CServerSession::OnGetPostOffice()
{
    return SendPostOfficeForm(NETCMD_POSTOFFICE, false, "PostOffice");
}

int CServerSession::OnGetWholePostOffice()
{
    return SendPostOfficeForm(NETCMD_WHOLE_POSTOFFICE, true, "WholePostOffice");
}

int CServerSession::OnGetCount()
{
    uint32_t count = 0;
    // Only FindUser makes a folder, and just for a user session, so admin and profile sessions are
    // told 0.
    if (m_user.Get() && m_pFolder) {
        for (const auto& entry : m_messages)
            if (entry)
                ++count;
        // Loaded once: later mail is for a later session, and indices stay
        // fixed, also once every listed message is removed. Only a list
        // that found the mailbox empty is read again.
        if (m_messages.empty()) {
            int n = m_pFolder->GetMessageCount();
            if (n > 0) {
                m_messages.resize(static_cast<size_t>(n));
                m_pFolder->Rewind();
                // Each round either fills a place or lowers n, so the loop ends. If the third of 5
                // messages cannot be read, the others take places 0 to 3 and n becomes 4. The list
                // keeps its size of 5 with the last place empty, which MessageAt answers as no
                // message.
                for (int i = 0; i < n;) {
                    CMessage* message = m_pFolder->GetNextMessage();
                    if (!message) {
                        --n;
                        continue;
                    }
                    m_messages[static_cast<size_t>(i++)].reset(message);
                }
                count = static_cast<uint32_t>(n);
            }
        }
    }
    SendDwords(NETCMD_COUNT, count);
    return 0;
}

// Serves both commands in the same order: a code, the message's object, then the text.
int CServerSession::SendText(int index, bool top)
{
    CMessage* message = MessageAt(index);
    if (!message)
        return 0;
    // A body that is gone is no message, answered before anything is sent.
    try {
        message->OpenForRead();
    } catch (const CException&) {
        // Leaves the stream closed after a failed opening, so the test below covers the failure as
        // well.
        message->m_stream.Abort();
    }
    if (!message->m_stream.IsOpen()) {
        static const char nul = 0;
        SendPacket(&nul, 1, NETCMD_NO_MESSAGE);
        return 0;
    }
    // Closes the stream on each way out, also when a send throws because the client has gone. The
    // message stays in the list, so a stream left open would stay open with it. An exception from
    // closing must not leave the destructor, hence the Abort.
    struct Closer {
        CMessage* m;
        ~Closer()
        {
            try {
                m->CloseStream();
            } catch (...) {
                m->m_stream.Abort();
            }
        }
    } closer{message};
    SendDwords(top ? NETCMD_TOP : NETCMD_MESSAGE, 1);
    SendObject(message);
    message->m_stream.Seek(message->m_nStart, CFile::begin);
    // For the top, the header's length: m_nStart 100 and m_nBodyStart 700 give 600. The comparison
    // keeps the unsigned difference from wrapping round when the body does not start later. A
    // whole message passes 0.
    uint32_t length = top && message->m_nBodyStart > message->m_nStart ? message->m_nBodyStart - message->m_nStart : 0;
    QElapsedTimer timer;
    timer.start();
    SendFile(&message->m_stream, length);
    int64_t ms = timer.elapsed();
    if (top) {
        Status(true, "Top of message %d sent, Length=%ld", index, static_cast<long>(length));
    } else {
        Status(true, "Message %d sent, Length=%ld, Time=%ld, Performance=%.3f kB/s", index,
               static_cast<long>(message->m_nEnd), static_cast<long>(ms), Rate(message->m_nEnd, ms));
        // Tops are not counted as messages sent.
        if (CServerContext* context = ServerContext())
            context->IncMessagesSent();
    }
    return 0;
}

int CServerSession::OnGetMessage()
{
    return SendText(ReadIndex(), false);
}

int CServerSession::OnGetTop()
{
    return SendText(ReadIndex(), true);
}

int CServerSession::OnRemoveMessage()
{
    int index = ReadIndex();
    CMessage* message = MessageAt(index);
    if (!message)
        return 0;
    // The folder gives the element's hold back only when this call removed
    // the element: one removed elsewhere meanwhile is not released twice.
    const CMailBox::Removal removal = m_pFolder
        ? m_pFolder->RemoveMessage(message->m_strElementName.c_str(), message->m_strBodyName.c_str())
        : CMailBox::Removal::Removed;
    if (removal == CMailBox::Removal::Failed) {
        // The command has no answer: the client learns of the failure as of
        // any change the post office did not make, by the session's end. The
        // message stays for its next session.
        Status(true, "Message %d not removed, session ended", index);
        return -1;
    }
    // A message that somebody else removed is what the client wanted, so it is logged and handled
    // as a success.
    if (removal == CMailBox::Removal::Gone)
        LogLan("%s\\%s: message %d was already removed", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str(), index);
    // The place is emptied, not erased, so the other indices keep their meaning: after 0 of 3 is
    // removed, 1 and 2 still name the same messages. The message is destroyed here, so nothing
    // below may use the pointer.
    m_messages[static_cast<size_t>(index)].reset();
    Status(true, "Message %d removed", index);
    return 0;
}

int CServerSession::OnGetMessageId()
{
    int index = ReadIndex();
    CMessage* message = MessageAt(index);
    if (!message)
        return 0;
    std::string id = message->m_strMessageId;
    // Leaves room in the buffer for the 4 bytes of the code and the closing NUL: a buffer of 1024
    // bytes would hold an id of 1019. A longer id is cut.
    if (id.size() > m_nBufSize - 5)
        id.resize(m_nBufSize - 5);
    SendPacket(id.c_str(), static_cast<uint32_t>(id.size() + 1), NETCMD_MESSAGE_ID);
    Status(false, "Id of message %d sent", index);
    return 0;
}

int CServerSession::OnGetSize()
{
    CMessage* message = MessageAt(ReadIndex());
    if (!message)
        return 0;
    // The stored text plus the header prefix, so 1000 and 200 are reported as 1200.
    SendDwords(NETCMD_SIZE, message->m_nLength + static_cast<uint32_t>(message->m_strHeaderPrefix.size()));
    return 0;
}

// Opens the user by name, apart from the selected m_user, and releases it before saving. True
// means that the change was made and also saved.
bool CServerSession::ChangeNamedUser(const std::string& name, const std::function<PORESULT(CIMailBox*)>& change)
{
    CIPostOffice* po = GetMessagePostOffice();
    CIMailBox* user = nullptr;
    if (!po || po->OpenUser(name.c_str(), user) != PO_OK || !user)
        return false;
    const bool ok = change(user) == PO_OK;
    user->Release();
    // Saved even after a failed change: what the session changed before
    // is kept.
    return po->Save() == PO_OK && ok;
}

int CServerSession::OnChangePassword()
{
    std::vector<std::string> f;
    // A missing field or another user's name ends the session before anything is opened.
    if (!SplitFields(2, f) || !IsOwnUser(f[0]))
        return SESSION_REFUSED;
    // The client is told OK only for a password that is kept.
    if (!ChangeNamedUser(f[0], [&](CIMailBox* user) { return user->SetPassword(f[1].c_str()); })) {
        Status(true, "Password change for '%s' failed, session ended", f[0].c_str());
        return -1;
    }
    SendOk();
    Status(false, "Password changed");
    return 0;
}

int CServerSession::OnAddAlias()
{
    std::vector<std::string> f;
    // The alias goes to the selected user. The first field appears just in the status line.
    if (!SplitFields(2, f))
        return SESSION_REFUSED;
    if (m_user->AddAlias(f[1].c_str()) >= 0) {
        CIPostOffice* po = GetMessagePostOffice();
        // The alias is already in place when the save fails, so the client is still told 1 and the
        // failure goes to the log.
        if (po && po->Save() != PO_OK)
            LogLan("%s\\%s: save after AddAlias failed", ShowControlChars(m_strPeer).c_str(),
                   ShowControlChars(m_strName).c_str());
        SendDwords(NETCMD_ADD_ALIAS_RESULT, 1);
        Status(false, "AddAlias: '%s', '%s'", f[0].c_str(), f[1].c_str());
    } else {
        SendDwords(NETCMD_ADD_ALIAS_RESULT, 0);
        Status(false, "AddAlias failed: '%s', '%s'", f[0].c_str(), f[1].c_str());
    }
    return 0;
}

int CServerSession::OnRemoveAlias()
{
    std::vector<std::string> f;
    if (!SplitFields(2, f) || !IsOwnUser(f[0]))
        return SESSION_REFUSED;
    // This command has no answer, so a failure is logged and the session goes on.
    if (!ChangeNamedUser(f[0], [&](CIMailBox* user) { return user->RemoveAlias(f[1].c_str()); }))
        LogLan("%s\\%s: RemoveAlias '%s', '%s' failed", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str(), ShowControlChars(f[0]).c_str(), ShowControlChars(f[1]).c_str());
    Status(false, "RemoveAlias '%s', '%s'", f[0].c_str(), f[1].c_str());
    return 0;
}

int CServerSession::OnChangeName()
{
    std::vector<std::string> f;
    if (!SplitFields(3, f))
        return SESSION_REFUSED;
    // Changes the selected user; the first field is used for the lines alone. Nothing is saved
    // here, so the change waits for a command that saves, such as NETCMD_SAVE_PO_CONFIG.
    if (m_user->ChangeName(f[1].c_str(), f[2].c_str()) != PO_OK)
        LogLan("%s\\%s: ChangeName of '%s' failed", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str(), ShowControlChars(f[0]).c_str());
    Status(false, "User name changed: '%s', '%s', '%s'", f[0].c_str(), f[1].c_str(), f[2].c_str());
    return 0;
}

int CServerSession::OnRemoveUser()
{
    std::string name = PayloadText();
    CIPostOffice* po = GetMessagePostOffice();
    if (!po || po->RemoveUser(name.c_str()) != PO_OK) {
        // No answer either way: the client asks the post office whether the
        // user went. The status line says what happened.
        Status(true, "RemoveUser '%s' failed", name.c_str());
        return 0;
    }
    if (m_user.Get()) {
        // The selection goes only when it was the user removed; another
        // selected user, and its activation, stay as they were.
        char selected[kNameSize] = {};
        // When the selected user's name can no longer be read, it is taken to be the one removed
        // and let go.
        if (m_user->GetName(selected, sizeof selected) != PO_OK || name == selected) {
            m_user.Deactivate();
            m_user.Release();
        }
    }
    Status(false, "User removed : '%s'", name.c_str());
    return 0;
}

int CServerSession::OnGetUser()
{
    std::string name = PayloadText();
    static const char nul = 0;
    SendPacket(&nul, 1, NETCMD_USER);
    // Stays failed unless Serialize sets it, so a form that breaks off is logged. What is sent is
    // the selected user; the name in the packet serves the status line.
    PORESULT result = PO_E_FAILED;
    StoreArchive([&](CArchive& ar) { result = m_user->Serialize(ar); });
    if (result != PO_OK)
        LogLan("%s\\%s: the user could not be sent whole", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str());
    Status(false, "CopyUser: user sent: '%s'", name.c_str());
    return 0;
}

int CServerSession::OnActivateUser()
{
    std::vector<std::string> f;
    if (!SplitFields(2, f))
        return SESSION_REFUSED;
    // "ann\n1" activates. Any other second field, an empty one included, deactivates.
    bool activate = !f[1].empty() && f[1][0] == '1';
    bool ok = false;
    if (m_nKind == kindAdmin) {
        if (activate) {
            CIPostOffice* po = GetMessagePostOffice();
            CIMailBox* user = nullptr;
            if (po && po->OpenUser(f[0].c_str(), user) == PO_OK && user) {
                // The former user is let go only after the new one was opened, so a name that is
                // not found leaves the selection as it was. If the new user cannot be activated,
                // none is selected afterwards.
                ReleaseUser();
                m_user.Attach(user);
                ok = m_user.TryActivate();
                if (!ok)
                    m_user.Release();
            }
        } else {
            ok = m_user.Deactivate();
            m_user.Release();
        }
    } else {
        // A user session acts on its own user whatever name it sends.
        ok = activate ? m_user.TryActivate() : m_user.Deactivate();
    }
    SendDwords(NETCMD_ACTIVATE_RESULT, ok ? 1 : 0);
    Status(false, "User '%s' %s %s", f[0].c_str(), activate ? "activate" : "unactivate", ok ? "succeeded" : "failed");
    return 0;
}

int CServerSession::OnSetAdmin()
{
    std::string name = PayloadText();
    CIPostOffice* po = GetMessagePostOffice();
    // No answer is sent, and a failure shows in the log alone.
    if (!po || po->SetAdminName(name.c_str()) != PO_OK)
        LogLan("%s\\%s: SetAdminName '%s' failed", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str(), ShowControlChars(name).c_str());
    Status(false, "New Admin '%s'", name.c_str());
    return 0;
}

int CServerSession::OnSavePoConfig()
{
    CIPostOffice* po = GetMessagePostOffice();
    // Saves what earlier commands changed. The client gets OK, or sees its session end.
    if (!po || po->Save() != PO_OK) {
        Status(true, "PO configuration not saved, session ended");
        return -1;
    }
    SendOk();
    Status(false, "PO configuration saved");
    return 0;
}

int CServerSession::OnCreateUser()
{
    std::string name, password, text;
    DistinguishedName dn;
    // The fields are read in the order the client wrote them. The user is created after the whole
    // archive has loaded, so one that breaks off with an exception creates nobody.
    LoadArchive([&](CArchive& ar) {
        ar >> name >> password >> text;
        dn.Serialize(ar);
    });
    CIPostOffice* po = GetMessagePostOffice();
    if (!po || po->CreateUser(name.c_str(), password.c_str(), text.c_str(), dn.ToText(), 0) != PO_OK) {
        Status(true, "Create User '%s' failed, session ended", name.c_str());
        return -1;
    }
    SendOk();
    // The password never goes into a line.
    Status(false, "Created User '%s' Pass <password>", name.c_str());
    return 0;
}

int CServerSession::OnSetServerConfig()
{
    CIPostOffice* po = GetMessagePostOffice();
    CIServerConfig* config = nullptr;
    if (!po || po->GetServerConfig(config) != PO_OK || !config)
        throw CFileException(CFileException::generic, -1, "GetServerConfig");
    PORESULT result = PO_E_FAILED;
    try {
        LoadArchive([&](CArchive& ar) { result = config->Serialize(ar); });
    } catch (...) {
        // The configuration is released before the exception goes on, since the Release below is
        // not reached then.
        config->Release();
        throw;
    }
    config->Release();
    if (result != PO_OK)
        LogLan("%s\\%s: the server's configuration was not taken", ShowControlChars(m_strPeer).c_str(),
               ShowControlChars(m_strName).c_str());
    Status(false, "Server's configuration saved");
    return 0;
}

int CServerSession::OnSetDn()
{
    // Taken before LoadArchive receives more from the client, because PayloadText reads the packet
    // received last. The name is for the status lines; the change goes to the selected user.
    std::string name = PayloadText();
    DistinguishedName dn;
    LoadArchive([&](CArchive& ar) { dn.Serialize(ar); });
    if (m_user->SetDistinguishedName(dn.ToText()) != PO_OK) {
        Status(true, "DistinguishedName change for '%s' failed, session ended", name.c_str());
        return -1;
    }
    SendOk();
    Status(false, "DistinguishedName changed for '%s'", name.c_str());
    return 0;
}
