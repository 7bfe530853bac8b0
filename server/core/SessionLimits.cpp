/*
 * Turns the process's open-files limit into session caps and keeps the counts that are held
 * against them. CurrentSessionLimits derives the caps afresh on each call unless a set of its own
 * was given, so a new LAN wish counts at once. CPeerSlot checks and counts a session under
 * g_mutex, while HasRoomForSession takes no lock and judges only the counts its caller hands it.
 */
#include "server/core/SessionLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

std::mutex g_mutex;
std::optional<SessionLimits> g_set; // a test's own
std::optional<uint64_t> g_openFiles; // read once
unsigned g_lanWanted = kDefaultLanSessions;
std::unordered_map<std::string, unsigned> g_perAddress;
// Atomic because these counters are used without g_mutex.
std::atomic<int> g_listening[kSessionKinds];

// The dispatcher and one session.
constexpr unsigned kMinLanSessions = 2;

uint64_t OpenFilesLocked()
{
    if (!g_openFiles) {
        rlimit limit{};
        uint64_t files = 1024; // what a process gets when it cannot ask
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
            files = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
        g_openFiles = files;
    }
    return *g_openFiles;
}

} // namespace

SessionLimits SessionLimitsFor(uint64_t openFiles, unsigned lanWanted)
{
    // An unlimited or huge limit still gives a number of threads a machine
    // can hold.
    openFiles = std::min<uint64_t>(openFiles, 1u << 20);
    // With 1024 files and 256 LAN sessions wanted, the reserve is 256 and the budget 768. The LAN
    // gets 768 / 4 / 6 = 32 sessions, which take 192 descriptors; the other 576 give 192 TCP
    // sessions, 24 per address.
    const uint64_t reserve = 128 + openFiles / 8;
    const uint64_t budget = openFiles > reserve ? openFiles - reserve : 0;
    SessionLimits limits;
    // A LAN session costs twice what a TCP one does; the LAN may take a
    // quarter of the budget, the TCP sessions keep the rest.
    const uint64_t lanMost = budget / 4 / kDescriptorsPerLanSession;
    // The minimum wins even over an empty budget: 128 files still give 2 LAN sessions and 1 TCP
    // session.
    limits.lanSessions =
        static_cast<unsigned>(std::max<uint64_t>(kMinLanSessions, std::min<uint64_t>(lanWanted, lanMost)));
    const uint64_t lanTaken = uint64_t{limits.lanSessions} * kDescriptorsPerLanSession;
    const uint64_t tcpBudget = budget > lanTaken ? budget - lanTaken : 0;
    limits.overall = static_cast<unsigned>(std::max<uint64_t>(1, tcpBudget / kDescriptorsPerSession));
    // One address may hold an eighth: a client cannot take every place.
    limits.perAddress = std::max(1u, limits.overall / 8);
    return limits;
}

uint64_t OpenFilesLimit()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return OpenFilesLocked();
}

SessionLimits CurrentSessionLimits()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_set)
        return *g_set;
    return SessionLimitsFor(OpenFilesLocked(), g_lanWanted);
}

SessionLimits SetLanSessionsWanted(unsigned lanWanted)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lanWanted = lanWanted;
    }
    // Called after the lock is released, since it takes the same non-recursive mutex.
    return CurrentSessionLimits();
}

void SetSessionLimits(const SessionLimits* limits)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (limits)
        g_set = *limits;
    else
        g_set.reset();
}

unsigned ReservedSessions(const SessionLimits& limits)
{
    // Below 8 sessions this is 0, so nothing is kept back.
    return limits.overall / 8;
}

bool HasRoomForSession(const SessionLimits& limits, const SessionCounts& counts, int kind)
{
    const unsigned reserve = ReservedSessions(limits);
    uint64_t taken = counts.total;
    for (int other = 0; other < kSessionKinds; ++other) {
        // With a reserve of 24, another listening kind that runs 4 sessions adds 20 to taken; one
        // that runs 30 adds nothing.
        if (other != kind && counts.listening[other] && counts.running[other] < reserve)
            taken += reserve - counts.running[other];
    }
    return taken < limits.overall;
}

void SetListening(int kind, bool listening)
{
    // A count, not a flag: a kind listens until its last listener stops.
    if (kind >= 0 && kind < kSessionKinds)
        g_listening[kind] += listening ? 1 : -1;
}

bool IsListening(int kind)
{
    return kind >= 0 && kind < kSessionKinds && g_listening[kind] > 0;
}

bool CPeerSlot::Take(const std::string& address)
{
    // Give and CurrentSessionLimits lock g_mutex themselves, so both come before the lock here.
    Give();
    const unsigned cap = CurrentSessionLimits().perAddress;
    std::lock_guard<std::mutex> lock(g_mutex);
    unsigned& count = g_perAddress[address];
    if (count >= cap) {
        // Only a cap of 0 leads here; the lookup above has just made the entry.
        if (count == 0)
            g_perAddress.erase(address);
        return false;
    }
    ++count;
    m_strAddress = address;
    m_bHeld = true;
    return true;
}

void CPeerSlot::Give()
{
    if (!m_bHeld)
        return;
    m_bHeld = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_perAddress.find(m_strAddress);
    // Dropping the entry at zero keeps the map to addresses with sessions.
    if (found != g_perAddress.end() && --found->second == 0)
        g_perAddress.erase(found);
}

unsigned SessionsFrom(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_perAddress.find(address);
    return found == g_perAddress.end() ? 0 : found->second;
}
