#include "server/clientaccess/DispatcherSession.h"

#include "server/clientaccess/ServerSession.h"
#include "server/core/FailedPasswords.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/Rcpt.h"
#include "server/core/StatusLines.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "platform/WinThread.h"
#include "platform/WorkerThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

void Line(const std::string& text)
{
    StatusLine("%s", text.c_str());
    LogLan("%s", text.c_str());
}

std::string Pair(const char* what, const std::string& a, const std::string& b)
{
    return std::string(what) + " (" + ShowControlChars(a) + "," + ShowControlChars(b) + ")";
}

// How long a continuation waits for the session to finish the command it is
// handling: a file transfer's reads wait 30 s each.
constexpr auto kContinueWait = std::chrono::seconds(90);

struct Lookup {
    std::string expectedPeer;
    CServerSession* session = nullptr;
    bool busy = false;
    // The client's session is ending: it still holds its name for a moment.
    bool ending = false;
    bool registered = false;
};

// The line that says why a session's credentials were refused.
void RefusalLine(const std::string& peer, const std::string& key, bool noUser)
{
    const std::string shown = ShowControlChars(key);
    Line(ShowControlChars(peer) + "\\" + shown + ": " +
         (noUser ? "User not found or locked'" + shown + "'" : "Invalid password for '" + shown + "'"));
}

} // namespace

int LanSessionsPerSource(int limit)
{
    return std::max(1, limit / 8);
}

int LanPasswordlessSessions(int limit)
{
    return std::max(1, limit - limit / 4);
}

std::string LanSourceOf(const std::string& computer)
{
    if (EqualNoCase(computer, GetLocalComputerName()))
        return {};
    std::string address = tw::MailslotComputerAddress(computer);
    // A name nobody has sent from: its answers go nowhere; such requests
    // share one count.
    return address.empty() ? std::string("(unknown)") : address;
}

const char* LanCapReached(const LanLoad& load, bool local, bool existing, bool passwordless)
{
    if (load.pending >= MAX_PENDING_CONNECTS)
        return "too many requests being handled";
    if (!local && load.pendingFromSource >= MAX_PENDING_PER_SOURCE)
        return "too many requests from its address being handled";
    if (existing)
        return nullptr; // a continuation takes no new place
    if (load.sessions + static_cast<int>(load.pendingNew) >= load.limit)
        return "no room for another session";
    if (!local && load.fromSource + static_cast<int>(load.pendingNewFromSource) >= LanSessionsPerSource(load.limit))
        return "too many sessions from its address";
    if (passwordless && load.passwordless + static_cast<int>(load.pendingPasswordless) >=
                            LanPasswordlessSessions(load.limit))
        return "the places left are kept for sessions with a password";
    return nullptr;
}

CDispatcherSession::CDispatcherSession() : CNetSession(false, LAN_IDLE_NEVER) {}

CDispatcherSession::~CDispatcherSession()
{
    // Owed refusals go out now; then the set-ups still running end.
    m_work.Stop();
    WaitForPending();
}

bool CDispatcherSession::InitDispatcherSession()
{
    try {
        CFileException error;
        if (!m_channel.OpenChannel(nullptr, nullptr, nullptr, nullptr, &error)) {
            LogUnexpError("THREAD_CATCH:CDispatcherSession::InitDispatcherSession: File-specific exception");
            return false;
        }
        m_strPeer = "SERVER";
        m_strName = DISPATCHER_NAME;
        return StartSessionThread(DISPATCHER_NAME);
    } catch (...) {
        LogCatch("CDispatcherSession::InitDispatcherSession");
        return false;
    }
}

void CDispatcherSession::OnDone()
{
    if (m_onDone)
        m_onDone(this);
    Line(Pair("Done DispatcherSession", m_strPeer, m_strName));
}

int CDispatcherSession::OnPacket()
{
    // The dispatcher ends only when the server stops it, not on a client's
    // NETCMD_END.
    if (ReceivedCommand() != NETCMD_CONNECT)
        return 0;
    try {
        size_t n = m_nRecvLength > 4 ? m_nRecvLength - 4 : 0;
        const char* p = reinterpret_cast<const char*>(ReceivedPayload());
        HandleConnect(std::string(p, strnlen(p, n)));
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    return 0;
}

void CDispatcherSession::HandleConnect(const std::string& request)
{
    std::string text = request;
    std::string word = CutWord(text, " ");
    std::string computer = CutWord(text, " ");
    std::string name = CutWord(text, " ");
    const std::string& rest = text;
    if (!EqualNoCase(word, "Connect") || computer.empty() || name.empty())
        return;
    // Both become mailslot names; the two local directories are no
    // computer's.
    if (!tw::IsValidComputerName(computer) || !tw::IsValidSessionName(name) || EqualNoCase(computer, "SelfServ") ||
        EqualNoCase(computer, "SelfClnt"))
        return;
    Line(Pair("Request for create ServerSession", computer, name));
    std::string key = SessionKey(computer, name);
    Lookup lookup;
    lookup.expectedPeer = ExpectedPeer(computer);
    int found = WithSession(
        key.c_str(),
        [](const char*, CNetSession* session, void* user) {
            auto* l = static_cast<Lookup*>(user);
            auto* server = dynamic_cast<CServerSession*>(session);
            // The dispatcher's own name is nobody's to continue.
            if (server && server->m_strPeer == l->expectedPeer)
                l->session = server;
            return 0;
        },
        &lookup);
    if (found < 0)
        Start(key, computer, name, rest, false);
    else if (lookup.session)
        Start(key, computer, name, rest, true);
    else
        Reject(computer, name);
}

void CDispatcherSession::Start(const std::string& key, const std::string& computer, const std::string& name,
                               const std::string& rest, bool existing)
{
    Reap();
    auto pending = std::make_unique<Pending>();
    pending->key = key;
    pending->computer = computer;
    pending->name = name;
    pending->rest = rest;
    pending->source = LanSourceOf(computer);
    pending->local = pending->source.empty();
    pending->existing = existing;
    pending->passwordless = CServerSession::KindOf(name) == CServerSession::kindProfile;
    pending->dispatcher = this;
    const char* refusal = nullptr;
    Pending* request = nullptr;
    {
        LanLoad load = Load(*pending);
        const std::string peer = ExpectedPeer(computer);
        std::unique_lock<std::mutex> lock(m_pendingMutex);
        // A name being set up or continued for another computer is taken, as
        // it is once that session runs.
        if (auto held = m_pendingKeys.find(key); held != m_pendingKeys.end() && held->second != peer) {
            lock.unlock();
            Reject(computer, name);
            return;
        }
        // One request per key; the client asks again if it must.
        if (m_pendingKeys.count(key)) {
            LogLan("%s: request dropped, one for this session is still being handled",
                   Pair("Connect", computer, name).c_str());
            return;
        }
        for (const auto& other : m_pending) {
            ++load.pending;
            bool sameSource = !pending->local && other->source == pending->source;
            load.pendingFromSource += sameSource;
            // A set-up whose session is registered already is counted
            // with the sessions.
            if (!other->existing && !FindSession(other->key.c_str())) {
                ++load.pendingNew;
                load.pendingNewFromSource += sameSource;
                load.pendingPasswordless += other->passwordless;
            }
        }
        refusal = LanCapReached(load, pending->local, existing, pending->passwordless);
        if (!refusal) {
            m_pendingKeys.emplace(key, peer);
            request = pending.get();
            m_pending.push_back(std::move(pending));
        }
    }
    if (refusal) {
        LogLan("%s: refused, %s", Pair("Connect", computer, name).c_str(), refusal);
        Reject(computer, name);
        return;
    }
    if (request->passwordless)
        StartWorker(request);
    else
        m_work.Post([this, request] { Check(request); });
}

LanLoad CDispatcherSession::Load(const Pending& request)
{
    struct Count {
        const Pending* request;
        LanLoad load;
    } count {&request, {}};
    count.load.limit = GetSessionLimit();
    count.load.sessions = CountSessions();
    ForEachSession(
        [](const char*, CNetSession* session, void* user) {
            auto* c = static_cast<Count*>(user);
            auto* server = dynamic_cast<CServerSession*>(session);
            if (!server)
                return 0;
            c->load.fromSource += !c->request->local && server->m_strSource == c->request->source;
            c->load.passwordless += server->m_nKind == CServerSession::kindProfile;
            return 0;
        },
        &count);
    return count.load;
}

void CDispatcherSession::Check(Pending* pending)
{
    try {
        pending->check = CServerSession::CheckCredentials(pending->name, pending->rest);
    } catch (...) {
        LogCatch("CDispatcherSession");
        pending->check = CServerSession::checkNoUser;
    }
    if (pending->check == CServerSession::checkBadPassword) {
        const std::string source = pending->local ? std::string("SelfServ") : pending->source;
        LogLan("%s: invalid password from %s (%u failures from this address)",
               Pair("Connect", pending->computer, pending->name).c_str(), source.c_str(),
               CountFailedPassword(source));
        // The answer waits on the queue, no thread with it; the key stays
        // taken until it has gone.
        m_work.Post(
            [this, pending] {
                if (pending->existing)
                    StartWorker(pending);
                else
                    Refuse(pending);
            },
            BAD_PASSWORD_DELAY_MS);
        return;
    }
    if (pending->check == CServerSession::checkNoUser && !pending->existing)
        Refuse(pending);
    else
        StartWorker(pending);
}

void CDispatcherSession::StartWorker(Pending* pending)
{
    CWinThread* thread =
        AfxBeginThread(pending->existing ? &CDispatcherSession::ContinueProc : &CDispatcherSession::NewSessionProc,
                       pending, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (!thread) {
        LogLan("%s: no thread for the request", Pair("Connect", pending->computer, pending->name).c_str());
        Finish(pending);
        return;
    }
    thread->m_bAutoDelete = false;
    pending->thread = thread;
    thread->ResumeThread();
}

void CDispatcherSession::Refuse(Pending* pending)
{
    try {
        AnswerRefusal(*pending);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    Finish(pending);
}

void CDispatcherSession::AnswerRefusal(const Pending& pending)
{
    const bool noUser = pending.check == CServerSession::checkNoUser;
    Answer(pending.computer, pending.name, noUser ? NETCMD_NO_USER : NETCMD_BAD_PASSWORD);
    RefusalLine(ExpectedPeer(pending.computer), pending.key, noUser);
    Line(Pair("Create ServerSession", pending.computer, pending.name) + " failed");
}

void CDispatcherSession::Finish(Pending* pending)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingKeys.erase(pending->key);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->get() == pending) {
            m_finished.splice(m_finished.end(), m_pending, it);
            break;
        }
    }
}

void CDispatcherSession::Reap()
{
    std::list<std::unique_ptr<Pending>> done;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        done.swap(m_finished);
    }
    for (auto& pending : done) {
        if (!pending->thread)
            continue; // refused without a set-up
        pending->thread->WaitForThread(INFINITE_WAIT);
        delete pending->thread;
    }
}

void CDispatcherSession::WaitForPending()
{
    for (;;) {
        Reap();
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            if (m_pending.empty() && m_finished.empty())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CDispatcherSession::CreateSession(const Pending& pending)
{
    // The credentials were checked on the work queue (a profile session
    // has none).
    if (pending.check != CServerSession::checkOk) {
        AnswerRefusal(pending);
        return;
    }
    auto* session = new CServerSession;
    session->m_strSource = pending.source;
    if (session->InitServerSession(pending.computer.c_str(), pending.name.c_str())) {
        Line(Pair("Create ServerSession", pending.computer, pending.name) + " OK!");
    } else {
        delete session;
        Line(Pair("Create ServerSession", pending.computer, pending.name) + " failed");
    }
}

uint32_t CDispatcherSession::NewSessionProc(void* param)
{
    auto* pending = static_cast<Pending*>(param);
    try {
        CreateSession(*pending);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    pending->dispatcher->Finish(pending);
    return 0;
}

uint32_t CDispatcherSession::ContinueProc(void* param)
{
    auto* pending = static_cast<Pending*>(param);
    try {
        Line(Pair("Continue ServerSession", pending->computer, pending->key));
        const CServerSession::CheckResult check = pending->check;
        // Take the session's command lock under the registry's lock, so the
        // session cannot go meanwhile; while the lock is held its end waits.
        Lookup lookup;
        lookup.expectedPeer = ExpectedPeer(pending->computer);
        auto deadline = std::chrono::steady_clock::now() + kContinueWait;
        for (;;) {
            lookup.busy = false;
            lookup.ending = false;
            lookup.registered = false;
            WithSession(
                pending->key.c_str(),
                [](const char*, CNetSession* session, void* user) {
                    auto* l = static_cast<Lookup*>(user);
                    l->registered = true;
                    auto* server = dynamic_cast<CServerSession*>(session);
                    if (!server || server->m_strPeer != l->expectedPeer)
                        return 0;
                    if (!server->m_csCommand.try_lock()) {
                        l->busy = true;
                        return 0;
                    }
                    bool done;
                    {
                        CSectionLock lock(server->m_csSession);
                        done = server->m_bDone;
                    }
                    if (done) {
                        server->m_csCommand.unlock();
                        l->ending = true;
                    } else {
                        l->session = server;
                    }
                    return 0;
                },
                &lookup);
            if (!(lookup.busy || lookup.ending) || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (CServerSession* session = lookup.session) {
            std::lock_guard<CCriticalSection> held(session->m_csCommand, std::adopt_lock);
            if (check == CServerSession::checkOk) {
                session->Continue();
            } else {
                const bool noUser = check == CServerSession::checkNoUser;
                session->SafeWrite(noUser ? NETCMD_NO_USER : NETCMD_BAD_PASSWORD);
                RefusalLine(session->m_strPeer, session->m_strName, noUser);
            }
        } else if (!lookup.registered) {
            // The session ended before it could be taken up: the client gets
            // a new one, as if it had asked a moment later.
            CreateSession(*pending);
        } else if (lookup.busy || lookup.ending) {
            LogLan("%s: the session stayed busy, not continued",
                   Pair("Continue ServerSession", pending->computer, pending->key).c_str());
        } else {
            // Meanwhile the name became another computer's.
            pending->dispatcher->Reject(pending->computer, pending->name);
        }
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    pending->dispatcher->Finish(pending);
    return 0;
}

void CDispatcherSession::Reject(const std::string& computer, const std::string& name)
{
    Answer(computer, name, NETCMD_REJECT);
    Line(Pair("Reject", computer, name));
}

void CDispatcherSession::Answer(const std::string& computer, const std::string& name, uint32_t code)
{
    bool local = EqualNoCase(computer, GetLocalComputerName());
    std::string target = local ? "\\\\.\\mailslot\\&tw\\SelfClnt\\" + SplitChannelName(name)
                               : "\\\\" + computer + "\\mailslot\\&tw\\" + computer + "\\" + SplitChannelName(name);
    CMailSlot slot;
    CFileException error;
    if (!slot.Open(target, CMailSlot::modeWriteEnd, &error)) {
        LogUnexpError("THREAD_CATCH:CDispatcherSession: File-specific exception");
        return;
    }
    uint8_t message[4] = {static_cast<uint8_t>(code), 0, 0, 0};
    try {
        slot.Write(message, sizeof message);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    slot.Abort();
}
