/*
 * Maps lower-cased names to running sessions in one process-wide table behind one lock. Lookups
 * and callbacks work under that lock, and a session's DoneSession needs it to remove its entry, so
 * a session found by a callback stays alive until the callback returns. The session limit is kept
 * apart in an atomic.
 */
#include "lan/SessionRegistry.h"

#include "lan/NetSession.h"
#include "lan/LanLog.h"

#include "platform/Sync.h"
#include "platform/WinApp.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

namespace {

struct Registry {
    CCriticalSection lock;
    std::map<std::string, CNetSession*> sessions;
};

// Built on first use, so it is ready even for a caller that runs during static initialization.
Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

std::atomic<int> g_nLimit {DEFAULT_MAX_LAN_SESSIONS};

// Folds ASCII letters alone, whatever the locale; a null name becomes the empty key.
std::string Key(const char* name)
{
    std::string key = name ? name : "";
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

} // namespace

// The lock is gone on return, so the caller must know by other means that the session still lives.
// WithSession keeps the lock for the whole use.
CNetSession* FindSession(const char* name)
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    auto it = r.sessions.find(Key(name));
    return it == r.sessions.end() ? nullptr : it->second;
}

bool AddSession(const char* name, CNetSession* session)
{
    Registry& r = TheRegistry();
    std::string key = Key(name);
    CSectionLock lock(r.lock);
    auto it = r.sessions.find(key);
    // Only a new name counts against the limit: with 256 of 256 entries taken, a known name can
    // still be replaced.
    if (it == r.sessions.end() && static_cast<int>(r.sessions.size()) >= g_nLimit.load()) {
        LanLogLan("Session limit %d reached: session (%s) refused", g_nLimit.load(), ShowControlChars(key).c_str());
        return false;
    }
    r.sessions[key] = session;
    return true;
}

void RemoveSession(const char* name, const CNetSession* session)
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    auto it = r.sessions.find(Key(name));
    if (it != r.sessions.end() && (!session || it->second == session))
        r.sessions.erase(it);
}

int CountSessions()
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    return static_cast<int>(r.sessions.size());
}

int ForEachSession(SESSION_CALLBACK fn, void* user)
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    // A snapshot: callbacks may remove entries (the lock is re-entrant), and
    // a removed session may be gone, so each entry is checked again before
    // its call. Sessions of other threads cannot leave meanwhile: they need
    // this lock to do so.
    std::vector<std::pair<std::string, CNetSession*>> snapshot(r.sessions.begin(), r.sessions.end());
    for (const auto& [key, session] : snapshot) {
        auto it = r.sessions.find(key);
        // The pointer is compared too, because the name may by now belong to another session.
        if (it == r.sessions.end() || it->second != session)
            continue;
        if (int rc = fn(key.c_str(), session, user))
            return rc;
    }
    return 0;
}

// A callback that itself returns -1 cannot be told from a missing session.
int WithSession(const char* name, SESSION_CALLBACK fn, void* user)
{
    Registry& r = TheRegistry();
    std::string key = Key(name);
    CSectionLock lock(r.lock);
    auto it = r.sessions.find(key);
    if (it == r.sessions.end())
        return -1;
    return fn(key.c_str(), it->second, user);
}

// Joins session threads while holding the registry's lock. That works because a thread being
// joined finds m_bDone set and leaves DoneSession before it needs the lock; a handler that used
// the registry would block the join. A session already ending by itself is not waited for.
void CloseAllSessions()
{
    ForEachSession(
        [](const char*, CNetSession* session, void*) {
            session->DoneSession(1);
            return 0;
        },
        nullptr);
}

bool IsAdministratorSessionRegistered()
{
    return ForEachSession(
               [](const char* key, CNetSession*, void*) {
                   // Keys are in lower case already.
                   std::string name = key;
                   // Without a dot, find gives npos and the whole name is compared. "&tw&cp&po.3"
                   // matches, "&tw&cp&pr.0" does not.
                   return name.substr(0, name.find('.')) == "&tw&cp&po" ? 1 : 0;
               },
               nullptr) != 0;
}

void SetSessionLimit(int limit)
{
    // A lower limit ends no session; it just refuses new names until enough have left.
    g_nLimit = limit > 0 ? limit : DEFAULT_MAX_LAN_SESSIONS;
}

int GetSessionLimit()
{
    return g_nLimit.load();
}

int ReadSessionLimit(const CWinApp& app)
{
    int limit = app.GetProfileInt("Settings", MAX_LAN_SESSIONS, DEFAULT_MAX_LAN_SESSIONS);
    return limit > 0 ? limit : DEFAULT_MAX_LAN_SESSIONS;
}
