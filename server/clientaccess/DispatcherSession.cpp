#include "server/clientaccess/DispatcherSession.h"

#include "server/clientaccess/ServerSession.h"
#include "server/core/FailedPasswords.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/Rcpt.h"
#include "server/core/StatusLines.h"

#include "platform/Exceptions.h"
#include "platform/Mailslot.h"
#include "platform/TimeScale.h"
#include "platform/WinThread.h"
#include "platform/WorkerThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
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
    std::string source; // the request's address; empty for this computer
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

// Whether a registered session is the requester's own: the same computer
// name and the same address as the one it was set up from.
bool IsRequesters(CServerSession* server, const Lookup& l)
{
    return server && server->m_strPeer == l.expectedPeer && server->m_strSource == l.source;
}

std::string Requester(const std::string& computer, const std::string& name, const tw::MailslotPeer& from)
{
    return Pair("Connect", computer, name) + " from " + from.ToString();
}

} // namespace

unsigned LanCheckThreads()
{
    return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

int LanSessionsPerSource(int limit)
{
    return std::max(1, limit / 8);
}

int LanPasswordlessSessions(int limit)
{
    return std::max(1, limit - limit / 4);
}

LanCap LanCapReached(const LanLoad& load, bool local, bool existing, bool passwordless)
{
    if (load.pending >= MAX_PENDING_CONNECTS)
        return {"too many requests being handled", false};
    if (!local && load.pendingFromSource >= MAX_PENDING_PER_SOURCE)
        return {"too many requests from its address being handled", false};
    if (existing)
        return {}; // a continuation takes no new place
    // Each cap first for the sessions that hold places, then with the
    // set-ups in hand, which may yet fail.
    struct Cap {
        int held, inHand, cap;
        const char* why;
    } caps[] = {
        {load.sessions, static_cast<int>(load.pendingNew), load.limit, "no room for another session"},
        {local ? 0 : load.fromSource, local ? 0 : static_cast<int>(load.pendingNewFromSource),
         local ? INT_MAX : LanSessionsPerSource(load.limit), "too many sessions from its address"},
        {passwordless ? load.passwordless : 0, passwordless ? static_cast<int>(load.pendingPasswordless) : 0,
         passwordless ? LanPasswordlessSessions(load.limit) : INT_MAX,
         "the places left are kept for sessions with a password"},
    };
    for (const Cap& c : caps) {
        if (c.held >= c.cap)
            return {c.why, true};
        if (c.held + c.inHand >= c.cap)
            return {c.why, false};
    }
    return {};
}

CDispatcherSession::CDispatcherSession()
    : CNetSession(false, LAN_IDLE_NEVER),
      m_halfOpen([this](const CSetupRequest& request, uint16_t seq) { MakeAnswered(request, seq); },
                 [](const CSetupRequest& request) {
                     Line(Pair("Create ServerSession", request.computer, request.name) + " failed");
                 })
{
}

CDispatcherSession::~CDispatcherSession()
{
    // No session is made any more; owed refusals go out now (checks still
    // waiting are dropped); then the set-ups still running end.
    m_bEnding = true;
    m_halfOpen.Stop();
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
        if (!StartSessionThread(DISPATCHER_NAME))
            return false;
        m_halfOpen.Start();
        return true;
    } catch (...) {
        LogCatch("CDispatcherSession::InitDispatcherSession");
        return false;
    }
}

void CDispatcherSession::OnDone()
{
    // Sessions made after this would outlive the shut-down's close of them.
    m_bEnding = true;
    m_halfOpen.Stop();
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
    // A request whose blocks came from more than one address is nobody's.
    if (m_channel.m_bReadFromMixed)
        return 0;
    try {
        size_t n = m_nRecvLength > 4 ? m_nRecvLength - 4 : 0;
        const char* p = reinterpret_cast<const char*>(ReceivedPayload());
        HandleConnect(std::string(p, strnlen(p, n)), m_channel.m_readFrom);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    return 0;
}

void CDispatcherSession::HandleConnect(const std::string& request, const tw::MailslotPeer& from)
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
    // This computer's clients come over the local sockets, and only they
    // speak for it; one of them naming another computer has no address to
    // be answered at.
    if (from.local != EqualNoCase(computer, GetLocalComputerName()))
        return;
    Line(Pair("Request for create ServerSession", computer, name));
    std::string key = SessionKey(computer, name);
    Lookup lookup;
    lookup.expectedPeer = ExpectedPeer(computer);
    lookup.source = from.Address();
    int found = WithSession(
        key.c_str(),
        [](const char*, CNetSession* session, void* user) {
            auto* l = static_cast<Lookup*>(user);
            auto* server = dynamic_cast<CServerSession*>(session);
            // The dispatcher's own name is nobody's to continue.
            if (IsRequesters(server, *l))
                l->session = server;
            return 0;
        },
        &lookup);
    if (found < 0)
        Start(key, computer, name, rest, from, false);
    else if (lookup.session)
        Start(key, computer, name, rest, from, true);
    else
        Reject(computer, name, from);
}

void CDispatcherSession::Start(const std::string& key, const std::string& computer, const std::string& name,
                               const std::string& rest, const tw::MailslotPeer& from, bool existing)
{
    Reap();
    auto pending = std::make_unique<Pending>();
    pending->key = key;
    pending->computer = computer;
    pending->name = name;
    pending->rest = rest;
    pending->from = from;
    pending->source = from.Address();
    pending->local = from.local;
    pending->existing = existing;
    pending->passwordless = CServerSession::KindOf(name) == CServerSession::kindProfile;
    pending->checking = !pending->passwordless;
    pending->dispatcher = this;
    LanCap cap;
    Pending* request = nullptr;
    {
        LanLoad load = Load(pending->local, pending->source);
        std::unique_lock<std::mutex> lock(m_pendingMutex);
        for (const auto& other : m_pending) {
            // The same client asking again: it asks once more if it must.
            if (other->key == key && other->from == from) {
                lock.unlock();
                LogLan("%s: request dropped, one for this session is still being handled",
                       Requester(computer, name, from).c_str());
                return;
            }
            bool sameSource = !pending->local && other->source == pending->source;
            load.pendingFromSource += sameSource;
            if (other->refusing || other->checking)
                continue; // waits for its answer or its check, no thread
            ++load.pending;
            // A set-up whose session is registered already is counted
            // with the sessions.
            if (!other->existing && !FindSession(other->key.c_str())) {
                ++load.pendingNew;
                load.pendingNewFromSource += sameSource;
                load.pendingPasswordless += other->passwordless;
            }
        }
        cap = LanCapReached(load, pending->local, existing, pending->passwordless);
        if (!cap) {
            request = pending.get();
            m_pending.push_back(std::move(pending));
        }
    }
    if (cap) {
        LogLan("%s: %s, %s", Requester(computer, name, from).c_str(), cap.lasting ? "refused" : "dropped for now",
               cap.why);
        if (cap.lasting)
            Reject(computer, name, from);
        return;
    }
    if (request->passwordless)
        StartWorker(request);
    else
        QueueCheck(request);
}

namespace {

// The address a request's failures are counted under.
std::string FailureKey(bool local, const std::string& source)
{
    return local ? std::string("SelfServ") : source;
}

} // namespace

void CDispatcherSession::QueueCheck(Pending* pending)
{
    const bool penalised = HasRecentFailedPassword(FailureKey(pending->local, pending->source));
    std::optional<Pending*> dropped;
    bool queued;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        queued = m_toCheck.Push(pending->source, penalised, pending, dropped);
    }
    if (!queued)
        dropped = pending;
    if (dropped) {
        LogLan("%s: dropped for now, too many password checks wait",
               Requester((*dropped)->computer, (*dropped)->name, (*dropped)->from).c_str());
        Finish(*dropped);
    }
    if (queued)
        m_work.Post([this] { CheckNext(); });
}

void CDispatcherSession::CheckNext()
{
    std::optional<Pending*> next;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // An address whose wrong password was answered since goes behind.
        next = m_toCheck.Pop([](const std::string& source) {
            return HasRecentFailedPassword(FailureKey(source.empty(), source));
        });
    }
    if (!next)
        return; // its place went to a later comer
    if (m_bEnding) {
        Finish(*next); // nobody to set up a session for
        return;
    }
    Check(*next);
}

LanLoad CDispatcherSession::Load(bool local, const std::string& source, const CSetupRequest* self)
{
    struct Count {
        bool local;
        const std::string& source;
        LanLoad load;
    } count {local, source, {}};
    count.load.limit = GetSessionLimit();
    count.load.sessions = CountSessions();
    ForEachSession(
        [](const char*, CNetSession* session, void* user) {
            auto* c = static_cast<Count*>(user);
            auto* server = dynamic_cast<CServerSession*>(session);
            if (!server)
                return 0;
            c->load.fromSource += !c->local && server->m_strSource == c->source;
            c->load.passwordless += server->m_nKind == CServerSession::kindProfile;
            return 0;
        },
        &count);
    // An acknowledged answer's session is as good as made: the client goes
    // on as if it were, and its next request must find it counted.
    for (const CSetupRequest& r : m_halfOpen.Acknowledged()) {
        if (self && r.from == self->from && r.computer == self->computer && r.name == self->name)
            continue;
        if (FindSession(r.key.c_str()))
            continue; // made already, and counted
        ++count.load.sessions;
        count.load.fromSource += !local && r.from.Address() == source;
        count.load.passwordless += CServerSession::KindOf(r.name) == CServerSession::kindProfile;
    }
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
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        pending->checking = false;
    }
    const std::string source = FailureKey(pending->local, pending->source);
    if (pending->check == CServerSession::checkOk)
        ForgiveFailedPasswords(source);
    if (pending->check == CServerSession::checkBadPassword) {
        LogLan("%s: invalid password from %s (%u failures from this address)",
               Pair("Connect", pending->computer, pending->name).c_str(), source.c_str(),
               CountFailedPassword(source));
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            size_t waiting = 0;
            for (const auto& other : m_pending)
                waiting += other->refusing;
            if (waiting < MAX_WAITING_REFUSALS)
                pending->refusing = true;
        }
        if (!pending->refusing) {
            LogLan("%s: not answered, too many wrong passwords wait for their answer",
                   Requester(pending->computer, pending->name, pending->from).c_str());
            Finish(pending);
            return;
        }
        // The answer waits on the queue, no thread with it; the request
        // counts as its address's until it has gone, and holds no name.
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
    // A session of this name came up while the credentials were checked
    // (this client's, acknowledged meanwhile, or another's): the request is
    // one for that session now.
    if (!pending->existing && !pending->local && pending->check == CServerSession::checkOk &&
        FindSession(pending->key.c_str()))
        pending->existing = true;
    // Another computer's new session: answered now, made when the answer is
    // acknowledged.
    const bool halfOpen = !pending->local && !pending->existing;
    if (pending->check == CServerSession::checkOk && !(halfOpen && pending->passwordless)) {
        // Credentials that passed hold the name: one set-up, answer or
        // continuation of it at a time.
        bool other = false, sameClient = false;
        if (auto holder = m_halfOpen.NameHolder(pending->key)) {
            other = true;
            sameClient = !pending->local && holder->from.address == pending->from.address &&
                         EqualNoCase(holder->computer, pending->computer);
        }
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            for (const auto& p : m_pending) {
                if (p.get() != pending && p->settingUp && p->key == pending->key) {
                    other = true;
                    sameClient = p->source == pending->source && p->local == pending->local &&
                                 ExpectedPeer(p->computer) == ExpectedPeer(pending->computer);
                }
            }
            if (!other && !halfOpen)
                pending->settingUp = true;
        }
        if (other) {
            // Another computer's session is being made under this name, as
            // good as held; the same computer's asks again.
            if (!sameClient)
                Reject(pending->computer, pending->name, pending->from);
            else
                LogLan("%s: request dropped, its session is being set up",
                       Requester(pending->computer, pending->name, pending->from).c_str());
            Finish(pending);
            return;
        }
    }
    if (halfOpen) {
        AnswerRequest(*pending);
        Finish(pending);
        return;
    }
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
    Answer(pending.computer, pending.name, noUser ? NETCMD_NO_USER : NETCMD_BAD_PASSWORD, pending.from);
    RefusalLine(ExpectedPeer(pending.computer), pending.key, noUser);
    Line(Pair("Create ServerSession", pending.computer, pending.name) + " failed");
}

void CDispatcherSession::Finish(Pending* pending)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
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

bool CDispatcherSession::SettingUp(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    return std::any_of(m_pending.begin(), m_pending.end(),
                       [&key](const auto& p) { return p->settingUp && p->key == key; });
}

void CDispatcherSession::CreateSession(const Pending& pending)
{
    // The credentials were checked on the work queue (a profile session
    // has none).
    if (pending.check != CServerSession::checkOk) {
        AnswerRefusal(pending);
        return;
    }
    MakeSession(pending.computer, pending.name, pending.from, 0);
}

void CDispatcherSession::MakeSession(const std::string& computer, const std::string& name,
                                     const tw::MailslotPeer& from, uint16_t answeredSeq)
{
    auto* session = new CServerSession;
    session->m_strSource = from.Address();
    session->m_from = from;
    if (session->InitServerSession(computer.c_str(), name.c_str(), answeredSeq)) {
        Line(Pair("Create ServerSession", computer, name) + " OK!");
    } else {
        delete session;
        Line(Pair("Create ServerSession", computer, name) + " failed");
    }
}

void CDispatcherSession::AnswerRequest(const Pending& pending)
{
    CSetupRequest request;
    request.computer = pending.computer;
    request.name = pending.name;
    request.key = pending.key;
    request.from = pending.from;
    request.holdsName = !pending.passwordless;
    switch (m_halfOpen.Answer(request)) {
    case CSetupCache::added:
        break;
    case CSetupCache::duplicate:
        LogLan("%s: request dropped, one for this session is still being handled",
               Requester(pending.computer, pending.name, pending.from).c_str());
        break;
    case CSetupCache::full:
        LogLan("%s: dropped for now, too many answers wait for their acknowledgement",
               Requester(pending.computer, pending.name, pending.from).c_str());
        break;
    }
}

void CDispatcherSession::MakeAnswered(const CSetupRequest& request, uint16_t seq)
{
    if (m_bEnding)
        return;
    // The client has its "Ready": a refusal now is told on its session's
    // channel, where its next reply would come.
    LanCap cap;
    if (FindSession(request.key.c_str())) {
        cap = {"its name was taken meanwhile", true};
    } else {
        // Only the places that sessions hold count: this client has
        // nothing in hand.
        const LanLoad load = Load(false, request.from.Address(), &request);
        cap = LanCapReached(load, false, false,
                            CServerSession::KindOf(request.name) == CServerSession::kindProfile);
    }
    if (cap) {
        LogLan("%s: acknowledged, but refused: %s", Requester(request.computer, request.name, request.from).c_str(),
               cap.why);
        Reject(request.computer, request.name, request.from);
        return;
    }
    MakeSession(request.computer, request.name, request.from, seq);
}

uint32_t CDispatcherSession::NewSessionProc(void* param)
{
    auto* pending = static_cast<Pending*>(param);
    try {
        // Another client's session may have taken the name meanwhile; or
        // this one's came up from a request it had sent before.
        if (FindSession(pending->key.c_str()))
            ContinueSession(pending);
        else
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
        ContinueSession(pending);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    pending->dispatcher->Finish(pending);
    return 0;
}

void CDispatcherSession::ContinueSession(Pending* pending)
{
    Line(Pair("Continue ServerSession", pending->computer, pending->key));
    const CServerSession::CheckResult check = pending->check;
    // Take the session's command lock under the registry's lock, so the
    // session cannot go meanwhile; while the lock is held its end waits.
    Lookup lookup;
    lookup.expectedPeer = ExpectedPeer(pending->computer);
    lookup.source = pending->source;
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
                if (!IsRequesters(server, *l))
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
        if (!(lookup.busy || lookup.ending) || pending->dispatcher->m_bEnding ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (CServerSession* session = lookup.session) {
        std::lock_guard<CCriticalSection> held(session->m_csCommand, std::adopt_lock);
        if (check == CServerSession::checkOk) {
            // Another port of the session's address takes the session over
            // only when its own port has gone quiet (a client that started
            // again), never from under a client that still talks.
            if (!(pending->from == session->m_from) &&
                session->m_channel.SinceHeard() < std::chrono::milliseconds(tw::ScaledMs(LAN_REBIND_SILENCE_MS))) {
                LogLan("%s: request dropped, its session still hears its client at %s",
                       Requester(pending->computer, pending->name, pending->from).c_str(),
                       session->m_from.ToString().c_str());
            } else {
                session->Continue(pending->from);
            }
        } else {
            const bool noUser = check == CServerSession::checkNoUser;
            // On the session's channel when it leads to the requester;
            // a client that asks from a new port of the same computer
            // is answered there.
            if (session->m_from == pending->from)
                session->SafeWrite(noUser ? NETCMD_NO_USER : NETCMD_BAD_PASSWORD);
            else
                Answer(pending->computer, pending->name, noUser ? NETCMD_NO_USER : NETCMD_BAD_PASSWORD,
                       pending->from);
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
        // The name is another computer's: another name, or another
        // address.
        pending->dispatcher->Reject(pending->computer, pending->name, pending->from);
    }
}

void CDispatcherSession::Reject(const std::string& computer, const std::string& name, const tw::MailslotPeer& from)
{
    Answer(computer, name, NETCMD_REJECT, from);
    Line(Pair("Reject", computer, name));
}

void CDispatcherSession::Answer(const std::string& computer, const std::string& name, uint32_t code,
                                const tw::MailslotPeer& from)
{
    std::string target = from.local ? "\\\\.\\mailslot\\&tw\\SelfClnt\\" + SplitChannelName(name)
                                    : "\\\\" + computer + "\\mailslot\\&tw\\" + computer + "\\" + SplitChannelName(name);
    CMailSlot slot;
    CFileException error;
    if (!slot.Open(target, CMailSlot::modeWriteEnd, &error)) {
        LogUnexpError("THREAD_CATCH:CDispatcherSession: File-specific exception");
        return;
    }
    uint8_t message[4] = {static_cast<uint8_t>(code), 0, 0, 0};
    try {
        if (!from.local)
            slot.Bind(from);
        slot.Write(message, sizeof message);
    } catch (...) {
        LogCatch("CDispatcherSession");
    }
    slot.Abort();
}
