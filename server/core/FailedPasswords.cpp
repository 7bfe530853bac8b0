#include "server/core/FailedPasswords.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace {

// The counts are for the log, and must not grow without bound under a
// spread-out attack: beyond this many addresses the one that failed longest
// ago is forgotten, so an address that keeps guessing keeps its count.
constexpr size_t kMaxCountedAddresses = 4096;

struct Entry {
    unsigned count = 0;
    std::list<std::string>::iterator age; // place in g_byAge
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
        return ++found->second.count;
    }
    if (g_failures.size() >= kMaxCountedAddresses) {
        g_failures.erase(g_byAge.back());
        g_byAge.pop_back();
    }
    g_byAge.push_front(address);
    g_failures.emplace(address, Entry {1, g_byAge.begin()});
    return 1;
}

unsigned FailedPasswords(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    return found == g_failures.end() ? 0 : found->second.count;
}
