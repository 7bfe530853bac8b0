#pragma once
// Taking turns at writing with other processes. Inside the library only.
//
// SQLite lets a process that finds the file locked by another try again
// after a sleep, and a server's writes follow one another without a pause:
// such a process would only get in by chance. So a writer that waits for the
// file says so (announces its wait), with a shared lock on a byte of the post
// office's .lock file of its own for that wait (the server's flock on the
// whole file is apart from it), and a process about to begin a write first
// lets any other that says so go, for a while at most. One that does not
// take its turn meanwhile is stopped or stuck: it is not waited for again
// until its wait ends; a wait that begins later, of that process or
// another, has a byte of its own, and is waited for.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct sqlite3;

namespace po {

// The turn of one post office's write connection. Every call is made by the
// thread that holds the write connection's mutex.
class ProcessTurn {
public:
    // The longest a write waits for another process that holds the file.
    static constexpr std::chrono::milliseconds kFileWait{15000};

    // Becomes the busy handler of write (the connection of the post office
    // at path). Without the .lock file (a folder this process cannot write)
    // writes take turns as SQLite alone lets them.
    ProcessTurn(const std::string& path, sqlite3* write);
    ProcessTurn(const ProcessTurn&) = delete;
    ~ProcessTurn();

    // Before a transaction begins: lets another process that says it waits
    // go first, for a while at most.
    void AwaitOthers();
    // After the transaction (committed or not): this process no longer says
    // that it waits.
    void End();

    // For its life, a wait of the write connection for the file lasts at most
    // limit: for the store's own steps that had better give up soon than hold
    // every write up.
    class ShortWait {
    public:
        ShortWait(ProcessTurn& turn, std::chrono::milliseconds limit) : m_turn(turn) { m_turn.m_busyLimit = limit; }
        ShortWait(const ShortWait&) = delete;
        ~ShortWait() { m_turn.m_busyLimit = kFileWait; }

    private:
        ProcessTurn& m_turn;
    };

private:
    static int OnBusy(void* self, int count);
    void SayWaiting();
    // The bytes of the waits that other processes announce now.
    std::vector<off_t> Announced() const;

    // The .lock file, the byte of this process's wait while it announces
    // one, the end of the wait for the file, and the waits of others that
    // were let go first once and are not waited for again.
    int m_fd = -1;
    bool m_waiting = false;
    off_t m_byte = 0;
    std::chrono::steady_clock::time_point m_busyDeadline{};
    std::chrono::milliseconds m_busyLimit{kFileWait};
    std::vector<off_t> m_letGo;
};

} // namespace po
