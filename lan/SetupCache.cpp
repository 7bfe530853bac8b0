/*
 * Follows session requests from their first send until the client acknowledges them or time runs
 * out. Add puts a record in m_first, Take moves it to m_again when it is due to be resent, and
 * OnDatagram moves it to m_acknowledged, where it collects early blocks until Finish removes it.
 * m_index and m_names point at the list nodes and must change together with the lists, all under
 * m_mutex; the methods ending in Locked expect it held. A worker alternates WaitForWork and Take
 * and does the sending itself.
 */
#include "lan/SetupCache.h"

#include "lan/MailSlot.h"
#include "lan/NetChannel.h"

#include "platform/TimeScale.h"

#include <algorithm>

namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

// Both values are at least 1: a capacity of 0 would refuse every request.
CSetupCache::CSetupCache(size_t capacity, uint32_t ackTimeoutMs, uint16_t sends)
    : m_nCapacity(std::max<size_t>(capacity, 1)), m_nAckTimeout(ackTimeoutMs), m_nSends(std::max<uint16_t>(sends, 1))
{
}

// Add and Finish both build the path here, and it must equal the one a client's datagram arrives
// with, or OnDatagram finds no record.
std::string CSetupCache::SessionPath(const std::string& computer, const std::string& name)
{
    return "&tw\\" + computer + "\\" + SplitChannelName(name);
}

// The port keeps two programs on one computer apart. Address 5, port 700 and path ABC give
// "5:700|abc".
std::string CSetupCache::Index(const tw::MailslotPeer& from, std::string_view path)
{
    // Paths name their slots without regard to case, as the read ends do.
    return std::to_string(from.address) + ":" + std::to_string(from.port) + "|" + Lower(path);
}

CSetupCache::Clock::duration CSetupCache::AckWait() const
{
    return std::chrono::milliseconds(tw::ScaledMs(m_nAckTimeout));
}

CSetupCache::AddResult CSetupCache::Add(const CSetupRequest& request, Clock::time_point now,
                                        std::vector<CSetupRequest>& dropped)
{
    std::string index = Index(request.from, SessionPath(request.computer, request.name));
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated request leaves the waiting record, its seq and its send time as they are.
        if (m_index.count(index))
            return duplicate;
        // Makes room by dropping unacknowledged records, oldest first, and reports them in
        // dropped. Acknowledged ones are never dropped, so a cache filled with them answers full.
        while (m_first.size() + m_again.size() + m_acknowledged.size() >= m_nCapacity)
            if (!DropOldestLocked(dropped))
                return full;
        // Taken before the insertion. If a record was already waiting, its deadline comes earlier
        // than the new one and the waiter's sleep is still right.
        first = m_first.empty() && m_again.empty();
        Record record;
        record.index = index;
        record.request = request;
        // The lists stay sorted by send time only if callers pass times that do not go backwards;
        // Take and WaitForWork look no further than the front.
        record.sentAt = now;
        m_first.push_back(std::move(record));
        auto it = std::prev(m_first.end());
        m_index.emplace(std::move(index), std::make_pair(&m_first, it));
        if (request.holdsName)
            m_names.emplace(Lower(request.key), &*it);
    }
    // A waiter with nothing to wait for learns the new time.
    if (first)
        m_changed.notify_all();
    return added;
}

std::optional<CSetupRequest> CSetupCache::NameHolder(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_names.find(Lower(key));
    if (it == m_names.end())
        return std::nullopt;
    // A copy, since the record may be erased once the lock is released.
    return it->second->request;
}

// Includes records that Take has already handed out; they stay here until Finish.
std::vector<CSetupRequest> CSetupCache::Acknowledged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CSetupRequest> out;
    out.reserve(m_acknowledged.size());
    for (const Record& r : m_acknowledged)
        out.push_back(r.request);
    return out;
}

void CSetupCache::EraseLocked(Records& list, Records::iterator it)
{
    if (it->request.holdsName) {
        // Several records may hold the same key, so the entry is picked by the record's address.
        auto range = m_names.equal_range(Lower(it->request.key));
        for (auto name = range.first; name != range.second; ++name) {
            if (name->second == &*it) {
                m_names.erase(name);
                break;
            }
        }
    }
    m_index.erase(it->index);
    // Last, because the key and index used above live in the record.
    list.erase(it);
}

bool CSetupCache::DropOldestLocked(std::vector<CSetupRequest>& dropped)
{
    // Those sent again are older than those sent once.
    Records& list = !m_again.empty() ? m_again : m_first;
    if (list.empty())
        return false;
    dropped.push_back(list.front().request);
    EraseLocked(list, list.begin());
    return true;
}

// True only when a datagram acknowledges a record. Local senders, datagrams too short for a header
// and unknown paths are turned away with false.
bool CSetupCache::OnDatagram(std::string_view path, const uint8_t* data, size_t size, const tw::MailslotPeer& from)
{
    if (from.local || size < BlockHeader::kSize)
        return false;
    const BlockHeader h = BlockHeader::Load(data);
    std::string index = Index(from, path);
    bool work = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_index.find(index);
        if (found == m_index.end())
            return false;
        Records* list = found->second.first;
        auto it = found->second.second;
        // Blocks that follow the acknowledgement are copied for Finish; those beyond
        // LAN_SETUP_HELD_BLOCKS or above the datagram size are not kept. They give the worker
        // nothing to do, hence false.
        if (list == &m_acknowledged) {
            // The client goes on at once; its session's read end may not
            // be there yet.
            if (it->held.size() < LAN_SETUP_HELD_BLOCKS && size <= LAN_MAX_DATAGRAM)
                it->held.emplace_back(data, data + size);
            return false;
        }
        // Only the acknowledgement of the current send counts, as on a
        // channel: a late one of the first send does not.
        if (h.length != LAN_LEN_ACK || h.flag != it->seq)
            return false;
        // Splicing moves the node without copying it, so the iterator in m_index and the pointer
        // in m_names stay valid. Only the list noted in m_index has to be updated.
        m_acknowledged.splice(m_acknowledged.end(), *list, it);
        found->second.first = &m_acknowledged;
        work = true;
    }
    m_changed.notify_all();
    return work;
}

CSetupCache::Work CSetupCache::Take(Clock::time_point now)
{
    Work work;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::duration wait = AckWait();
    for (Record& r : m_acknowledged) {
        // Handed out once; the record itself stays to collect blocks.
        if (!r.taken) {
            r.taken = true;
            work.acknowledged.push_back({r.request, r.seq});
        }
    }
    // The front is the oldest, so the first record not yet due ends the loop.
    while (!m_again.empty() && now - m_again.front().sentAt >= wait) {
        work.expired.push_back(m_again.front().request);
        EraseLocked(m_again, m_again.begin());
    }
    // With a wait of 1000 ms and sends left, a record sent at 0 is resent at 1000 under the next
    // seq, and expires at 2000 if no acknowledgement of that seq has come.
    while (!m_first.empty() && now - m_first.front().sentAt >= wait) {
        auto it = m_first.begin();
        if (it->sends >= m_nSends) {
            work.expired.push_back(it->request);
            EraseLocked(m_first, it);
            continue;
        }
        // Sent again under a new seq; its wait starts now, after every
        // other record sent again before it.
        ++it->sends;
        ++it->seq;
        it->sentAt = now;
        work.resend.push_back({it->request, it->seq});
        m_again.splice(m_again.end(), m_first, it);
        // Without this, a later acknowledgement would be spliced out of the wrong list.
        m_index[it->index].first = &m_again;
    }
    return work;
}

// Has to agree with what Take acts on: a looser test would make the worker spin, a stricter one
// would leave due records lying.
bool CSetupCache::HasWorkLocked(Clock::time_point now) const
{
    const Clock::duration wait = AckWait();
    if (std::any_of(m_acknowledged.begin(), m_acknowledged.end(), [](const Record& r) { return !r.taken; }))
        return true;
    return (!m_first.empty() && now - m_first.front().sentAt >= wait) ||
           (!m_again.empty() && now - m_again.front().sentAt >= wait);
}

void CSetupCache::WaitForWork(Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (m_bWoken || now >= until || HasWorkLocked(now))
            break;
        // Sleeps to the nearest deadline. With until at 5000, the oldest record sent at 1000 and a
        // wait of 1500, it wakes at 2500 and checks again.
        Clock::time_point next = until;
        const Clock::duration wait = AckWait();
        if (!m_first.empty())
            next = std::min(next, m_first.front().sentAt + wait);
        if (!m_again.empty())
            next = std::min(next, m_again.front().sentAt + wait);
        m_changed.wait_until(lock, next);
    }
    // The first waiter to leave uses up the wake, so the flag suits a single waiting thread.
    m_bWoken = false;
}

void CSetupCache::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept as a flag, so a wake that comes before the wait begins is not lost.
        m_bWoken = true;
    }
    m_changed.notify_all();
}

// Returns the held blocks in order of arrival and forgets the request; later datagrams for the
// path are no longer collected here. An empty result means either no blocks or no acknowledged
// record.
std::vector<std::vector<uint8_t>> CSetupCache::Finish(const CSetupRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_index.find(Index(request.from, SessionPath(request.computer, request.name)));
    if (found == m_index.end() || found->second.first != &m_acknowledged)
        return {};
    // Moved out first, because erasing destroys the record that owns them.
    std::vector<std::vector<uint8_t>> held = std::move(found->second.second->held);
    EraseLocked(m_acknowledged, found->second.second);
    return held;
}

size_t CSetupCache::Size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first.size() + m_again.size() + m_acknowledged.size();
}
