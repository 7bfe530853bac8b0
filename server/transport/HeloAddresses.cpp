/*
 * Resolves host names on detached threads and shares each result through a table keyed by the
 * lower-cased name. Find returns the entry for a name, starting a thread when there is no fresh
 * one; PrepareHeloAddress stops there, while LookUpHeloAddress waits on the entry for its end. Two
 * kinds of lock are in play: the table's, and one in each Lookup. Where both are held, the table's
 * is taken first.
 */
#include "server/transport/HeloAddresses.h"

#include "platform/TimeScale.h"
#include "server/core/HeaderText.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxKnown = 4096;
constexpr int kMaxRunning = 16;
constexpr std::chrono::minutes kKeep{10};

struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::string address;
    Clock::time_point endedAt;
};

// Never destroyed: a lookup thread that outlives the rest of the program
// still finds it.
struct Known {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Lookup>> names;
    int running = 0;
    std::function<std::string(const std::string&)> resolver;
};

Known& TheKnown()
{
    static auto* known = new Known;
    return *known;
}

std::string SystemResolve(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    // The address is copied out as text before the list is freed. Asking for AF_INET alone is what
    // makes the cast to sockaddr_in valid.
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(result);
    return text;
}

// A running lookup counts as fresh, so a second caller joins it and the clean-up of a full table
// leaves it in place.
bool IsFresh(Lookup& lookup, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lookup.mutex);
    return !lookup.ended || now - lookup.endedAt < kKeep;
}

// The lookup of the name: known, on its way, or started now; nullptr when
// too many are running.
std::shared_ptr<Lookup> Find(const std::string& host)
{
    Known& known = TheKnown();
    const std::string key = LowerAscii(host);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(known.mutex);
    auto it = known.names.find(key);
    if (it != known.names.end() && IsFresh(*it->second, now))
        return it->second;
    // An expired answer is not used as a fallback: with 16 threads running, the caller gets
    // nullptr.
    if (known.running >= kMaxRunning)
        return nullptr;
    if (known.names.size() >= kMaxKnown) {
        for (auto i = known.names.begin(); i != known.names.end();)
            i = IsFresh(*i->second, now) ? std::next(i) : known.names.erase(i);
        if (known.names.size() >= kMaxKnown)
            return nullptr;
    }
    // An expired entry is replaced, not reset, because a caller may still hold the old one.
    auto lookup = std::make_shared<Lookup>();
    auto resolver = known.resolver ? known.resolver : SystemResolve;
    try {
        std::thread([lookup, resolver, host] {
            std::string address = resolver(host);
            {
                // This lock has to end before the table's is taken below: Find locks them in the
                // opposite order, and holding both here could deadlock.
                std::lock_guard<std::mutex> l(lookup->mutex);
                lookup->address = address;
                lookup->ended = true;
                lookup->endedAt = Clock::now();
            }
            lookup->done.notify_all();
            std::lock_guard<std::mutex> k(TheKnown().mutex);
            --TheKnown().running;
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    // Counting after the start is sound because the table's lock is still held, so the thread
    // cannot count itself down first. A thread that failed to start has left neither a count nor
    // an entry.
    ++known.running;
    known.names[key] = lookup;
    return lookup;
}

} // namespace

void PrepareHeloAddress(const std::string& host)
{
    if (!host.empty())
        Find(host);
}

std::string LookUpHeloAddress(const std::string& host)
{
    if (host.empty())
        return {};
    std::shared_ptr<Lookup> lookup = Find(host);
    if (!lookup)
        return {};
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The condition also covers a lookup that ended before the wait began. After a timeout the
    // thread runs on, and its answer serves a later call.
    if (!lookup->done.wait_for(lock, tw::Scaled(HELO_LOOKUP_LIMIT), [&] { return lookup->ended; }))
        return {};
    return lookup->address;
}

void SetHeloResolverForTests(std::function<std::string(const std::string&)> resolver)
{
    Known& known = TheKnown();
    std::lock_guard<std::mutex> lock(known.mutex);
    known.resolver = std::move(resolver);
    known.names.clear();
}
