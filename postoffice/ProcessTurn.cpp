#include "postoffice/ProcessTurn.h"

#include "platform/TimeScale.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace po {

namespace {
// How often a waiting writer tries again.
constexpr auto kTurnPoll = std::chrono::milliseconds(1);
// The longest a writer lets another process go first.
constexpr auto kTurnWait = std::chrono::seconds(2);
// The most waits of others looked at: more than a handful of processes
// waiting for one post office at once is not a case to serve.
constexpr size_t kMostSeen = 64;

// Every wait of this process locks a byte no other wait locks: the process
// id and the wait's number. Never byte 0, where writers of earlier builds
// all said that they wait, and where they are still seen.
off_t NewByte()
{
    static std::atomic<uint32_t> s_waits{0};
    return off_t(uint64_t(::getpid()) << 32 | ++s_waits);
}

// The bytes [first, first + length) of the .lock file (length 0: to its end,
// however far).
struct flock Range(short type, off_t first, off_t length)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = first;
    range.l_len = length;
    return range;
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
    if (m_fd < 0 || m_waiting)
        return;
    m_byte = NewByte();
    struct flock range = Range(F_RDLCK, m_byte, 1);
    m_waiting = ::fcntl(m_fd, F_OFD_SETLK, &range) == 0;
}

std::vector<off_t> ProcessTurn::Announced() const
{
    // Each probe finds one lock of another open file in a part of the file
    // (the first the kernel meets, not the lowest); the parts on either side
    // of it are searched next. Byte ranges [first, last], last -1: to the end.
    std::vector<off_t> found;
    std::vector<std::pair<off_t, off_t>> parts{{0, -1}};
    while (!parts.empty() && found.size() < kMostSeen) {
        const auto [first, last] = parts.back();
        parts.pop_back();
        struct flock probe = Range(F_WRLCK, first, last < 0 ? 0 : last - first + 1);
        if (::fcntl(m_fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            continue;
        found.push_back(probe.l_start);
        if (probe.l_start > first)
            parts.emplace_back(first, probe.l_start - 1);
        const off_t after = probe.l_start + probe.l_len;
        if (probe.l_len > 0 && (last < 0 || after <= last))
            parts.emplace_back(after, last);
    }
    return found;
}

void ProcessTurn::AwaitOthers()
{
    if (m_fd < 0 || m_waiting)
        return;
    const auto start = std::chrono::steady_clock::now();
    const auto longest = tw::Scaled(kTurnWait);
    // It takes the file as soon as this process's last write has ended.
    for (;;) {
        const std::vector<off_t> waiting = Announced();
        auto seen = [&](off_t byte) { return std::find(waiting.begin(), waiting.end(), byte) != waiting.end(); };
        auto letGo = [&](off_t byte) { return std::find(m_letGo.begin(), m_letGo.end(), byte) != m_letGo.end(); };
        // A wait that ended is forgotten: its byte is not locked again.
        std::erase_if(m_letGo, [&](off_t byte) { return !seen(byte); });
        if (std::all_of(waiting.begin(), waiting.end(), letGo))
            return;
        if (std::chrono::steady_clock::now() - start >= longest) {
            for (off_t byte : waiting)
                if (!letGo(byte))
                    m_letGo.push_back(byte);
            return;
        }
        std::this_thread::sleep_for(kTurnPoll);
    }
}

void ProcessTurn::End()
{
    if (m_waiting) {
        struct flock range = Range(F_UNLCK, m_byte, 1);
        ::fcntl(m_fd, F_OFD_SETLK, &range);
    }
    m_waiting = false;
}

} // namespace po
