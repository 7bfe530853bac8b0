#include "server/core/FailedPasswords.h"

#include "platform/TimeScale.h"

#include <chrono>
#include <list>
#include <mutex>
#include <unordered_map>

namespace {

// The counts are for the log, and must not grow without bound under a
// spread-out attack: beyond this many addresses the one that failed longest
// ago is forgotten, so an address that keeps guessing keeps its count.
constexpr size_t kMaxCountedAddresses = 4096;

using Clock = std::chrono::steady_clock;

struct Entry {
    unsigned count = 0;
    std::list<std::string>::iterator age; // place in g_byAge
    Clock::time_point last;               // the last failure
    bool penalised = true;                // no right password since
};

std::mutex g_mutex;
std::unordered_map<std::string, Entry> g_failures;
// Addresses, the one that failed last at the front.
std::list<std::string> g_byAge;

} // namespace

unsigned CountFailedPassword(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    if (found != g_failures.end()) {
        g_byAge.splice(g_byAge.begin(), g_byAge, found->second.age);
        found->second.last = Clock::now();
        found->second.penalised = true;
        return ++found->second.count;
    }
    if (g_failures.size() >= kMaxCountedAddresses) {
        g_failures.erase(g_byAge.back());
        g_byAge.pop_back();
    }
    g_byAge.push_front(address);
    g_failures.emplace(address, Entry {1, g_byAge.begin(), Clock::now(), true});
    return 1;
}

unsigned FailedPasswords(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    return found == g_failures.end() ? 0 : found->second.count;
}

bool HasRecentFailedPassword(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    return found != g_failures.end() && found->second.penalised &&
           Clock::now() - found->second.last < std::chrono::milliseconds(tw::ScaledMs(PASSWORD_PENALTY_MS));
}

void ForgiveFailedPasswords(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    if (found != g_failures.end())
        found->second.penalised = false;
}
