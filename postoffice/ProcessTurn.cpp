#include "postoffice/ProcessTurn.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace po {

namespace {
constexpr off_t kTurnByte = 0;
// How often a waiting writer tries again.
constexpr auto kTurnPoll = std::chrono::milliseconds(1);
// The longest a writer lets another process go first. One that says it waits
// for longer, though nothing of this process holds the file meanwhile, is
// stopped or stuck: no write waits for another's turn for a while after.
constexpr auto kTurnWait = std::chrono::seconds(2);
constexpr auto kTurnIgnored = std::chrono::seconds(30);

struct flock TurnRange(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kTurnByte;
    range.l_len = 1;
    return range;
}

bool TurnLock(int fd, short type)
{
    struct flock range = TurnRange(type);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}
} // namespace

ProcessTurn::ProcessTurn(const std::string& path, sqlite3* write)
{
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    sqlite3_busy_handler(write, &ProcessTurn::OnBusy, this);
}

ProcessTurn::~ProcessTurn()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int ProcessTurn::OnBusy(void* self, int count)
{
    auto* turn = static_cast<ProcessTurn*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        turn->m_busyDeadline = now + turn->m_busyLimit;
        turn->SayWaiting();
    }
    if (now >= turn->m_busyDeadline)
        return 0;
    std::this_thread::sleep_for(kTurnPoll);
    return 1;
}

void ProcessTurn::SayWaiting()
{
    if (m_fd >= 0 && !m_waiting)
        m_waiting = TurnLock(m_fd, F_RDLCK);
}

bool ProcessTurn::AnotherWaits() const
{
    // Any lock of another open file that an exclusive one would meet.
    struct flock probe = TurnRange(F_WRLCK);
    return ::fcntl(m_fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void ProcessTurn::AwaitOthers()
{
    if (m_fd < 0 || m_waiting)
        return;
    const auto start = std::chrono::steady_clock::now();
    if (start < m_othersIgnoredUntil)
        return;
    // It takes the file as soon as this process's last write has ended.
    while (AnotherWaits()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= kTurnWait) {
            m_othersIgnoredUntil = now + kTurnIgnored;
            return;
        }
        std::this_thread::sleep_for(kTurnPoll);
    }
}

void ProcessTurn::End()
{
    if (m_waiting)
        TurnLock(m_fd, F_UNLCK);
    m_waiting = false;
}

} // namespace po
