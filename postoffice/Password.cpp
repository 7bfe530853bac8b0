/*
 * Makes and checks salted password hashes through crypt_r, and limits how many run at once in the
 * process. Hashing and checking both pass through one shared gate, which hands out numbered
 * tickets under a mutex and admits them in order as slots come free. A slot is given back when the
 * hash ends, by return or by exception. The work memory of crypt_r is allocated per call and wiped
 * afterwards, so threads share nothing but the gate.
 */
#include "postoffice/Password.h"

#include "postoffice/StoreError.h"

#include <crypt.h>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace po {

namespace {

constexpr unsigned kMaxHashSlots = 8;

// The turnstile in front of every hash: tickets are served in order, each
// once a slot is free.
class CHashGate {
public:
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Drawn under the mutex, so the order of the numbers is the order in which threads got in
        // here.
        const uint64_t ticket = m_nNextTicket++;
        // Both conditions are needed: the first keeps the order, the second the limit. With 2
        // slots and tickets 0, 1 and 2, the first two run together; ticket 2 is already next in
        // line but waits until one of them leaves.
        m_changed.wait(lock, [&] { return ticket == m_nServing && m_nRunning < Slots(); });
        ++m_nServing;
        ++m_nRunning;
        m_nPeak = std::max(m_nPeak, m_nRunning);
        // The next ticket may go too when another slot is free.
        m_changed.notify_all();
    }

    void Leave()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_nRunning;
        }
        // All waiters are woken because only the one with the next ticket can go on; waking a
        // single thread might pick another, which would go back to sleep and leave the slot idle.
        m_changed.notify_all();
    }

    // Reads m_nSlots without locking, so the caller must hold m_mutex.
    unsigned Slots() const
    {
        if (m_nSlots)
            return m_nSlots;
        const unsigned cores = std::thread::hardware_concurrency();
        // hardware_concurrency may answer 0 when it does not know, and 0 slots would block every
        // hash for good. So 0 gives 1, 4 stays 4 and 16 gives 8.
        return std::clamp(cores, 1u, kMaxHashSlots);
    }

    void SetSlots(unsigned slots)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Hashes already running are not stopped when the number shrinks; new ones wait until
            // enough have left.
            m_nSlots = slots;
        }
        m_changed.notify_all();
    }

    unsigned Peak(bool reset)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unsigned peak = m_nPeak;
        // Starts again from the hashes running now rather than from 0, since they belong to the
        // new period too.
        if (reset)
            m_nPeak = m_nRunning;
        return peak;
    }

    unsigned SlotsNow()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Slots();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_nNextTicket = 0;
    uint64_t m_nServing = 0;
    unsigned m_nRunning = 0;
    unsigned m_nPeak = 0;
    unsigned m_nSlots = 0; // 0: from the cores
};

CHashGate& Gate()
{
    // Never destroyed: a thread may hash while the program ends.
    static auto* gate = new CHashGate;
    return *gate;
}

// One crypt_r, in its turn.
template <class F>
auto Hashing(F hash)
{
    Gate().Enter();
    struct Leave {
        ~Leave() { Gate().Leave(); }
    } leave;
    return hash();
}

bool SameBytes(const char* a, const char* b, size_t n)
{
    // Differences are gathered over all n bytes without stopping at the first, so the time taken
    // does not tell how much of the hash matched.
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

std::string HashPassword(const std::string& password)
{
    // crypt_r takes a C string and would stop at the NUL, so everything behind it would silently
    // not count.
    if (password.find('\0') != std::string::npos)
        throw StoreError(PO_E_FAILED, "a password cannot hold a NUL character");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // count 0: the library's default cost; NULL random bytes: it reads the
    // system's random source itself.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))
        throw StoreError(PO_E_FAILED, "cannot make a password salt");
    auto data = std::make_unique<crypt_data>();
    std::string result = Hashing([&]() -> std::string {
        const char* hash = crypt_r(password.c_str(), setting, data.get());
        // crypt_r may report failure by a string beginning with '*' instead of a null pointer. The
        // hash lies inside data, so it is copied into a string before data is wiped below.
        return hash && hash[0] != '*' ? hash : "";
    });
    explicit_bzero(data.get(), sizeof(crypt_data));
    if (result.empty())
        throw StoreError(PO_E_FAILED, "cannot hash the password");
    return result;
}

bool VerifyPassword(const std::string& typed, const std::string& hash)
{
    // Refused without taking a turn at the gate: no stored hash, one not in the '$' form, or a
    // typed password with a NUL, which HashPassword never accepts.
    if (hash.empty() || hash[0] != '$' || typed.find('\0') != std::string::npos)
        return false;
    auto data = std::make_unique<crypt_data>();
    bool ok = Hashing([&] {
        // The stored hash serves as the setting, since it carries the method, cost and salt; the
        // same password then gives the same string again.
        const char* result = crypt_r(typed.c_str(), hash.c_str(), data.get());
        // The lengths must be equal before SameBytes runs, because it reads hash.size() bytes from
        // both sides.
        return result && result[0] != '*' && strlen(result) == hash.size() &&
               SameBytes(result, hash.c_str(), hash.size());
    });
    explicit_bzero(data.get(), sizeof(crypt_data));
    return ok;
}

unsigned PasswordHashSlots()
{
    return Gate().SlotsNow();
}

void SetPasswordHashSlots(unsigned slots)
{
    Gate().SetSlots(slots);
}

unsigned PasswordHashPeak(bool reset)
{
    return Gate().Peak(reset);
}

} // namespace po
