#pragma once
// Named synchronisation objects shared by processes of the same user: a named
// mutex (one log file written by several processes) and a named event used
// only to tell whether another process already made it (one server per
// computer). Both are flock()s on files under LockDirectory(); the kernel
// drops them when a process dies, so a crash never leaves a stale lock.
#include <mutex>
#include <string>

namespace tw {

// $XDG_RUNTIME_DIR/Quorvane/ when that is set, else /tmp/Quorvane-<uid>/;
// created (mode 0700) on first use. Returns "" when it cannot be made or is
// not a private directory of this user (then no named object can be made).
std::string LockDirectory();

// The file name a name maps to: every byte outside [A-Za-z0-9._-] becomes
// %XX, so no name can reach outside the directory. Very long names are cut
// and made unique with a hash of the whole name.
std::string LockFileName(const std::string& name);

} // namespace tw

// A mutex that every process opening the same name shares. Lock() is
// re-entrant neither across threads nor within one: one thread holds it at a
// time, as a kernel mutex would.
class CNamedMutex {
public:
    CNamedMutex() = default;
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;
    ~CNamedMutex();

    // Opens (making it when needed) the mutex of this name. *pCreated tells
    // whether no other holder (in this or another process) had it open.
    // With initiallyOwned the caller holds the mutex when Create returns, so
    // what it does as the first holder is done before anyone else gets in.
    bool Create(const std::string& name, bool initiallyOwned, bool* pCreated);
    bool IsOpen() const { return m_fdLock >= 0; }
    void Lock();
    void Unlock();
    void Close();

private:
    std::mutex m_threads; // flock() does not exclude threads sharing one descriptor
    int m_fdLock = -1;     // held exclusively while locked
    int m_fdPresence = -1; // held shared while open: others see the mutex exists
};

// The named event as the server uses it: Create tells whether another
// process (or another object in this one) holds the same name.
class CNamedEvent {
public:
    CNamedEvent() = default;
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;
    ~CNamedEvent();

    // False when the event cannot be made at all; *pAlreadyExists is true
    // when someone else holds it (this object then holds nothing).
    bool Create(const std::string& name, bool* pAlreadyExists);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

private:
    int m_fd = -1;
};
