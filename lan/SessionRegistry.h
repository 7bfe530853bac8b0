#pragma once
// The process-wide registry of live LAN sessions: session name (lower case)
// to session. It does not own the sessions; a session is in it from its
// start until its DoneSession. Every operation takes the registry's lock;
// a session takes it only inside its own DoneSession, after marking itself
// ended.
//
// Past the session limit (profile value MAX_LAN_SESSIONS, default 256,
// the dispatcher included) a new name is refused and logged.
#include <cstdint>
#include <string>

class CNetSession;
class CWinApp;

constexpr const char* MAX_LAN_SESSIONS = "MAX_LAN_SESSIONS";
constexpr int DEFAULT_MAX_LAN_SESSIONS = 256;

using SESSION_CALLBACK = int (*)(const char* key, CNetSession* session, void* user);

CNetSession* FindSession(const char* name);
// Sets the entry (an entry of the same name is replaced). False, with a
// LAN log line, when the name is new and the registry is full.
bool AddSession(const char* name, CNetSession* session);
// Removes the entry if present; with session given, only when it is that
// session's (a newer session under the same name stays).
void RemoveSession(const char* name, const CNetSession* session = nullptr);
int CountSessions();
// Calls fn for the entries as they were at the start, in name order, under
// the registry's lock; an entry that an earlier call removed is skipped, so
// a callback may end sessions. Stops at and returns the first non-zero
// result; else 0.
int ForEachSession(SESSION_CALLBACK fn, void* user);
// Calls fn for the session registered under name, under the registry's
// lock, so the session cannot be deleted meanwhile (its DoneSession needs
// that lock to leave); -1 when there is none.
int WithSession(const char* name, SESSION_CALLBACK fn, void* user);
// DoneSession(1) on every session.
void CloseAllSessions();

// Some registered session's name, up to its first ".", is "&tw&cp&po"
// (ignoring case): the control panel's administrator is connected.
bool IsAdministratorSessionRegistered();

void SetSessionLimit(int limit);
int GetSessionLimit();
// The limit from the program's profile, section "Settings".
int ReadSessionLimit(const CWinApp& app);
