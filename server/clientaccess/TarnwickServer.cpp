#include "server/clientaccess/TarnwickServer.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/MemFile.h"
#include "platform/SocketFile.h"
#include "postoffice/DistinguishedName.h"
#include "server/core/FailedPasswords.h"
#include "server/core/HeaderText.h"
#include "server/core/StatusLines.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/Message.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int kAdminNameSize = 32;
// A command is logged up to this many bytes: an alias of 60 KiB need not
// make a log line of that size.
constexpr size_t kMaxLoggedCommand = 512;

// The words whose argument holds a password: only the word is logged.
bool CarriesSecret(const std::string& word)
{
    return strcasecmp(word.c_str(), "logon") == 0 || strcasecmp(word.c_str(), "changePassword") == 0 ||
        strcasecmp(word.c_str(), "CreateUser") == 0;
}

// How much of a text from the peer goes into a log line.
int LoggedLength(const std::string& text)
{
    return static_cast<int>(std::min(text.size(), kMaxLoggedCommand));
}

// A connection beyond a cap is told so in the protocol's own framing, as one
// reply string (its length byte, then the text), and closed: a client can
// tell a full server from one that does not speak TW.
constexpr char kTwBusyReply[] = "\x23" "ERR Too many connections, try later";
static_assert(sizeof kTwBusyReply - 2 == 0x23, "the length byte counts the text");

bool IsTimeout(const CFileException& e)
{
    return e.m_lOsError == ETIMEDOUT;
}

// The read was ended because the session was: it ends without a word more.
bool EndedWhileReading(const CFileException& e)
{
    return e.m_lOsError == ECANCELED;
}

} // namespace

const CTarnwickServer::TW_COMMAND CTarnwickServer::TW_COMMANDS[] = {
    {"logon", &CTarnwickServer::OnLogon},
    {"logoff", &CTarnwickServer::OnLogoff},
    {"changePassword", &CTarnwickServer::OnChangePassword},
    {"getPostoffice", &CTarnwickServer::OnGetPostoffice},
    {"getUser", &CTarnwickServer::OnGetUser},
    {"addAlias", &CTarnwickServer::OnAddAlias},
    {"removeAlias", &CTarnwickServer::OnRemoveAlias},
    {"SwitchAdminToCpl", &CTarnwickServer::OnSwitchAdminToCpl},
    {"GetWholePostOffice", &CTarnwickServer::OnGetWholePostOffice},
    {"SetAdminName", &CTarnwickServer::OnSetAdminName},
    {"SavePoCfg", &CTarnwickServer::OnSavePoCfg},
    {"SetServerInfo", &CTarnwickServer::OnSetServerInfo},
    {"CreateUser", &CTarnwickServer::OnCreateUser},
    {"RemoveUser", &CTarnwickServer::OnRemoveUser},
    {"ChangeDistinguishedName", &CTarnwickServer::OnChangeDistinguishedName},
    {"ChangeName", &CTarnwickServer::OnChangeName},
    {"ActivateUser", &CTarnwickServer::OnActivateUser},
    {"noop", &CTarnwickServer::OnNoop},
    {nullptr, nullptr},
};

void TwAccept(CListeningSocket* pListener)
{
    AcceptConnection(pListener, CTX_TW_SERVER);
}

void RegisterTarnwickServer()
{
    RegisterBusyReply(CTX_TW_SERVER, kTwBusyReply);
    RegisterProcessorClass(
        CTX_TW_SERVER, [](CProcessorContext* ctx) -> CProcessor* { return new CTarnwickServer(ctx); }, &TwAccept);
}

CTarnwickServer::CTarnwickServer(CProcessorContext* ctx) : CProcessor(ctx) {}

CTarnwickServer::~CTarnwickServer() = default;

bool CTarnwickServer::Start()
{
    if (!AcceptServerConnection("Tarnwick"))
        return false;
    m_nState = TW_STATE_CONNECTED;
    m_pContext->m_nStatus = CTX_STATUS_RUNNING;
    SendGreeting();
    return true;
}

void CTarnwickServer::SendGreeting()
{
    SendReply("OK Ready");
    SetTimeout(IdleTimeout());
}

unsigned CTarnwickServer::IdleTimeout() const
{
    return IsLoggedOn() ? TW_IDLE_TIMEOUT : TW_LOGON_TIMEOUT;
}

void CTarnwickServer::OnTimeout()
{
    if (!IsLoggedOn())
        LogTw("Socket = %d > No logon within %u s, session ends", Socket(), TW_LOGON_TIMEOUT / 1000);
    EndSession();
}

int CTarnwickServer::Destroy()
{
    return DestroyWithContext();
}

// ---- framing

bool CTarnwickServer::ReadCommand(std::string& text)
{
    CSocketFile file(this);
    file.SetReadDeadline(IdleTimeout());
    CArchive ar(&file, CArchive::load, 4096);
    bool fits = false;
    try {
        fits = ar.ReadString(text, IsLoggedOn() ? TW_MAX_COMMAND : TW_MAX_COMMAND_BEFORE_LOGON);
    } catch (const CFileException& e) {
        if (EndedWhileReading(e))
            return false;
        if (!IsTimeout(e))
            throw;
        LogTw("Socket = %d > Command did not arrive in time, session ends", Socket());
        EndSession();
        return false;
    }
    // Whatever came behind the command in the same receive goes with the
    // archive: one command per notification, answered before the next.
    ar.Abort();
    if (!fits) {
        EndTooLong("Command");
        return false;
    }
    return true;
}

void CTarnwickServer::EndTooLong(const char* lpszWhat)
{
    LogTw("Socket = %d > %s too long, session ends", Socket(), lpszWhat);
    StatusLineWithId(Socket(), "Tarnwick: %s too long, session ends", lpszWhat);
    EndSession();
}

void CTarnwickServer::SendReply(const std::string& text)
{
    m_strBuffer.clear();
    CSocketFile file(this);
    CArchive ar(&file, CArchive::store, 4096);
    ar << text;
    ar.Close();
    LogTw("Socket = %d > Reply: %s", Socket(), text.c_str());
}

template <class F>
void CTarnwickServer::SendObject(const char* lpszName, F serialize)
{
    // The object is made whole before a byte of it leaves: a store that
    // fails half-way must not leave the peer with half an object.
    CMemFile bytes;
    PORESULT result = PO_E_FAILED;
    {
        CArchive ar(&bytes, CArchive::store, 4096);
        result = serialize(ar);
        if (result == PO_OK)
            ar.Close();
        else
            ar.Abort();
    }
    if (result != PO_OK) {
        LogTw("Socket = %d > %s Failed (0x%08X), session ends", Socket(), lpszName, static_cast<unsigned>(result));
        EndSession();
        return;
    }
    CSocketFile file(this);
    file.Write(bytes.Data().data(), bytes.Data().size());
    LogTw("Socket = %d > Archive store OK", Socket());
}

template <class F>
bool CTarnwickServer::ReceiveObject(F load)
{
    SendReply("OK ...");
    CSocketFile file(this);
    file.SetReadDeadline(TW_IDLE_TIMEOUT);
    file.SetReadLimit(TW_MAX_OBJECT);
    CArchive ar(&file, CArchive::load, 4096);
    try {
        load(ar);
    } catch (const CArchiveException& e) {
        if (e.m_cause != CArchiveException::endOfFile || file.PeerClosed())
            throw;
        EndTooLong("Object");
        return false;
    } catch (const CFileException& e) {
        if (EndedWhileReading(e))
            return false;
        if (!IsTimeout(e))
            throw;
        LogTw("Socket = %d > Object did not arrive in time, session ends", Socket());
        EndSession();
        return false;
    }
    ar.Abort();
    return true;
}

// ---- one command

void CTarnwickServer::OnInput()
{
    std::string text;
    if (!ReadCommand(text))
        return;
    m_strBuffer = text;
    std::string word = CutWord(m_strBuffer, " ");
    // What follows an unknown word may be a password typed in the wrong
    // place: only the word is logged, as for the words that carry one.
    const int command = FindCommand(word);
    if (CarriesSecret(word))
        LogTw("Socket = %d > Command: %s ********", Socket(), word.c_str());
    else if (command >= 0)
        LogTw("Socket = %d > Command: %.*s", Socket(), LoggedLength(text), text.c_str());
    else
        LogTw("Socket = %d > Command: %.*s", Socket(), LoggedLength(word), word.c_str());
    std::string args = m_strBuffer;
    if (command < 0) {
        LogTw("Socket = %d > Invalid command: %.*s", Socket(), LoggedLength(word), word.c_str());
        SendReply("ERR Invalid command");
    } else {
        Run(command, args);
    }
    m_strBuffer.clear();
}

int CTarnwickServer::FindCommand(const std::string& strWord)
{
    for (int i = 0; TW_COMMANDS[i].lpszWord; ++i)
        if (strcasecmp(TW_COMMANDS[i].lpszWord, strWord.c_str()) == 0)
            return i;
    return -1;
}

void CTarnwickServer::Run(int nCommand, std::string& strArgs)
{
    KillTimeout();
    // Through a copy: GCC 12's bounds checking calls a member pointer taken
    // straight from an indexed table with the wrong index.
    const auto handler = TW_COMMANDS[nCommand].pfnHandler;
    (this->*handler)(strArgs);
    // A handler may have ended the session (no timer then), or owe its
    // reply after a pause, whose timer runs.
    if (!IsEnded() && !IsReplyOwed())
        SetTimeout(IdleTimeout());
}

bool CTarnwickServer::Expect(bool served, const char* lpszName)
{
    if (!served)
        SendReply(std::string("ERR Unexpected command ") + lpszName);
    return served;
}

bool CTarnwickServer::ExpectUser(const char* lpszName)
{
    return Expect(m_user.Get() != nullptr, lpszName);
}

void CTarnwickServer::ReplyResult(bool ok, const char* lpszName)
{
    if (ok) {
        SendReply(std::string("OK ") + lpszName + " Ok");
        return;
    }
    LogTw("Socket = %d > %s failed: %s", Socket(), lpszName, GetLastPOError().c_str());
    SendReply(std::string("ERR ") + lpszName + " Failed");
}

void CTarnwickServer::LetUserGo()
{
    m_user.Deactivate();
    m_user.Release();
    m_strUser.clear();
}

// ---- the commands

// logon <name> <blanks> <password>: the password is all the rest, blanks
// included, and is checked by the store.
int CTarnwickServer::OnLogon(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_CONNECTED, "Logon"))
        return 0;
    std::string name = CutWord(strArgs, " ");
    const std::string& password = strArgs;
    CIPostOffice* po = GetMessagePostOffice();
    CIMailBox* user = nullptr;
    if (!po || po->OpenUser(name.c_str(), user) != PO_OK || !user) {
        SendReply("ERR Logon: User not found");
        return 1;
    }
    m_user.Attach(user);
    if (m_user->CheckPassword(password.c_str()) != PO_OK) {
        m_user.Release();
        std::string peer;
        unsigned port = 0;
        GetPeerName(peer, port);
        LogTw("Socket = %d, invalid password for '%s' from %s (%u failures from this address)", Socket(),
              ShowControlChars(name).c_str(), peer.c_str(), CountFailedPassword(peer));
        OweReply(BAD_PASSWORD_DELAY_MS, [this] {
            SendReply("ERR Logon: Invalid password");
            SetTimeout(IdleTimeout());
        });
        return 1;
    }
    if (!m_user.TryActivate()) {
        // Held, not activated, until the next logon, logoff or the end.
        SendReply("ERR Logon: User already activate");
        return 1;
    }
    m_strUser = name;
    m_nState = TW_STATE_USER;
    SendReply("OK Logon Ok");
    return 1;
}

int CTarnwickServer::OnLogoff(std::string&)
{
    if (m_nState == TW_STATE_USER) {
        CIPostOffice* po = GetMessagePostOffice();
        if (po && po->Save() != PO_OK)
            LogTw("Socket = %d > Save at logoff failed: %s", Socket(), GetLastPOError().c_str());
    }
    StatusLineWithId(Socket(), "Logoff, Tarnwick processor (SERVER) will be destroyed");
    SendReply("OK Logooff Ok");
    LetUserGo();
    m_nState = TW_STATE_LOGGED_OFF;
    return 1;
}

int CTarnwickServer::OnChangePassword(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_USER || m_nState == TW_STATE_ADMIN, "ChangePassword") ||
        !ExpectUser("ChangePassword"))
        return 0;
    ReplyResult(m_user->SetPassword(strArgs.c_str()) == PO_OK, "ChangePassword");
    return 1;
}

int CTarnwickServer::OnGetPostoffice(std::string&)
{
    if (!Expect(m_nState == TW_STATE_USER, "GetPostoffice"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    SendObject("getPostoffice", [&](CArchive& ar) { return po ? po->Serialize(ar) : PO_E_FAILED; });
    return 1;
}

int CTarnwickServer::OnGetUser(std::string&)
{
    if (!Expect(m_nState == TW_STATE_USER, "GetUser"))
        return 0;
    SendObject("getUser", [&](CArchive& ar) { return m_user->Serialize(ar); });
    return 1;
}

int CTarnwickServer::OnAddAlias(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_USER || m_nState == TW_STATE_ADMIN, "AddAlias") || !ExpectUser("AddAlias"))
        return 0;
    ReplyResult(m_user->AddAlias(strArgs.c_str()) >= 0, "AddAlias");
    return 1;
}

int CTarnwickServer::OnRemoveAlias(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_USER || m_nState == TW_STATE_ADMIN, "RemoveAlias") ||
        !ExpectUser("RemoveAlias"))
        return 0;
    ReplyResult(m_user->RemoveAlias(strArgs.c_str()) == PO_OK, "RemoveAlias");
    return 1;
}

// Only the post office's administrator, by the exact name (letter case
// counts), gets administrator mode.
int CTarnwickServer::OnSwitchAdminToCpl(std::string&)
{
    if (!Expect(m_nState == TW_STATE_USER, "SwitchAdminToCpl"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    char admin[kAdminNameSize] = {};
    if (!po || po->GetAdminName(admin, sizeof admin) != PO_OK || m_strUser != admin) {
        SendReply("ERR SwitchAdminToCpl Failed");
        return 1;
    }
    LetUserGo();
    m_nState = TW_STATE_ADMIN;
    SendReply("OK SwitchAdminToCpl Ok");
    return 1;
}

int CTarnwickServer::OnGetWholePostOffice(std::string&)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "GetWholePostOffice"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    SendObject("GetWholePostOffice", [&](CArchive& ar) { return po ? po->SerializeWhole(ar) : PO_E_FAILED; });
    return 1;
}

int CTarnwickServer::OnSetAdminName(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "SetAdminName"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    ReplyResult(po && po->SetAdminName(strArgs.c_str()) == PO_OK, "SetAdminName");
    return 1;
}

int CTarnwickServer::OnSavePoCfg(std::string&)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "SavePoCfg"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    ReplyResult(po && po->Save() == PO_OK, "SavePoCfg");
    return 1;
}

int CTarnwickServer::OnSetServerInfo(std::string&)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "SetServerInfo"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    CIServerConfig* config = nullptr;
    if (!po || po->GetServerConfig(config) != PO_OK || !config) {
        // No "OK ...": the peer sends no settings.
        ReplyResult(false, "SetServerInfo");
        return 1;
    }
    PORESULT result = PO_E_FAILED;
    bool read = false;
    try {
        read = ReceiveObject([&](CArchive& ar) { result = config->Serialize(ar); });
    } catch (...) {
        config->Release();
        throw;
    }
    config->Release();
    if (read)
        ReplyResult(result == PO_OK, "SetServerInfo");
    return 1;
}

// CreateUser <name> <blanks> <password> LF <text>, then the new user's
// distinguished name as an object.
int CTarnwickServer::OnCreateUser(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "CreateUser"))
        return 0;
    std::string name = CutWord(strArgs, " ");
    std::string password = CutWord(strArgs, "\n");
    const std::string& text = strArgs;
    DistinguishedName dn;
    if (!ReceiveObject([&](CArchive& ar) { dn.Serialize(ar); }))
        return 1;
    CIPostOffice* po = GetMessagePostOffice();
    ReplyResult(po && po->CreateUser(name.c_str(), password.c_str(), text.c_str(), dn.ToText(), 0) == PO_OK,
                "CreateUser");
    return 1;
}

// Removes the user selected with ActivateUser ON.
int CTarnwickServer::OnRemoveUser(std::string&)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "RemoveUser"))
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    if (m_strUser.empty() || !m_user.Get() || !po || po->RemoveUser(m_strUser.c_str()) != PO_OK) {
        // A user that is still there is not left locked by this session.
        LetUserGo();
        ReplyResult(false, "RemoveUser");
        return 1;
    }
    // The user is gone: there is no lock left to give back.
    m_user.Release();
    m_strUser.clear();
    ReplyResult(true, "RemoveUser");
    return 1;
}

int CTarnwickServer::OnChangeDistinguishedName(std::string&)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "ChangeDistinguishedName") || !ExpectUser("ChangeDistinguishedName"))
        return 0;
    DistinguishedName dn;
    if (!ReceiveObject([&](CArchive& ar) { dn.Serialize(ar); }))
        return 1;
    ReplyResult(m_user->SetDistinguishedName(dn.ToText()) == PO_OK, "ChangeDistinguishedName");
    return 1;
}

// ChangeName <new name> <blanks> <text>, on the selected user.
int CTarnwickServer::OnChangeName(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "ChangeName") || !ExpectUser("ChangeName"))
        return 0;
    std::string first = CutWord(strArgs, " ");
    const std::string& second = strArgs;
    bool ok = m_user->ChangeName(first.c_str(), second.c_str()) == PO_OK;
    // The selection follows the user to its new name, so that a later
    // RemoveUser removes this user and not whoever takes the old name.
    if (ok)
        m_strUser = first;
    ReplyResult(ok, "ChangeName");
    return 1;
}

// ActivateUser <name> <blanks> ON|OFF: selects a user (and locks it) or lets
// the selected one go.
int CTarnwickServer::OnActivateUser(std::string& strArgs)
{
    if (!Expect(m_nState == TW_STATE_ADMIN, "ActivateUser"))
        return 0;
    std::string name = CutWord(strArgs, " ");
    std::string sw = CutWord(strArgs, " ");
    if (strcasecmp(sw.c_str(), "ON") == 0) {
        CIPostOffice* po = GetMessagePostOffice();
        CIMailBox* user = nullptr;
        if (!po || po->OpenUser(name.c_str(), user) != PO_OK || !user) {
            SendReply("ERR ActivateUser Failed");
            return 1;
        }
        LetUserGo();
        m_user.Attach(user);
        if (!m_user.TryActivate()) {
            m_user.Release();
            SendReply("ERR ActivateUser Failed");
            return 1;
        }
        m_strUser = name;
        SendReply("OK ActivateUser Ok");
    } else if (strcasecmp(sw.c_str(), "OFF") == 0) {
        bool ok = m_user.Deactivate();
        m_user.Release();
        m_strUser.clear();
        SendReply(ok ? "OK ActivateUser Ok" : "ERR ActivateUser Failed");
    } else {
        SendReply("ERR ActivateUser: Bad Switch");
    }
    return 1;
}

int CTarnwickServer::OnNoop(std::string&)
{
    return 1;
}
