#include "server/core/FailedPasswords.h"

#include <mutex>
#include <unordered_map>

namespace {

// An address beyond the table's size starts it afresh: the counts are for
// the log, and must not grow without bound under a spread-out attack.
constexpr size_t kMaxCountedAddresses = 4096;
std::mutex g_mutex;
std::unordered_map<std::string, unsigned> g_failures;

} // namespace

unsigned CountFailedPassword(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failures.size() >= kMaxCountedAddresses && g_failures.count(address) == 0)
        g_failures.clear();
    return ++g_failures[address];
}

unsigned FailedPasswords(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_failures.find(address);
    return found == g_failures.end() ? 0 : found->second;
}
