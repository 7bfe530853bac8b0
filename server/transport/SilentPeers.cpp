/*
 * Keeps a map, guarded by one mutex, from a peer's kind and lowercased name to how and when it
 * failed. Note writes entries, Find reads them and drops an outdated one it meets, and Forget
 * empties the map.
 */
#include "server/transport/SilentPeers.h"

#include "platform/TimeScale.h"
#include "server/core/HeaderText.h"

#include <algorithm>

CSilentPeers::Key CSilentPeers::MakeKey(Kind kind, const std::string& key)
{
    // Host names and domains are the same in any case.
    return {kind, LowerAscii(key)};
}

void CSilentPeers::Note(Kind kind, const std::string& key, How how)
{
    if (how == How::None || key.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Key k = MakeKey(kind, key);
    // Only a new key can push out the oldest entry; noting a known peer again at the limit just
    // renews its time.
    if (!m_entries.count(k) && m_entries.size() >= kMaxEntries) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
        m_entries.erase(oldest);
    }
    m_entries[k] = Entry{how, Clock::now()};
}

CSilentPeers::How CSilentPeers::Find(Kind kind, const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(MakeKey(kind, key));
    if (it == m_entries.end())
        return How::None;
    if (Clock::now() - it->second.since >= tw::Scaled(std::chrono::milliseconds(kLifeMs))) {
        m_entries.erase(it);
        return How::None;
    }
    return it->second.how;
}

void CSilentPeers::Forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

size_t CSilentPeers::Size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

CSilentPeers& SilentPeers()
{
    // Never deleted, so threads still running while the process exits can go on using it.
    static CSilentPeers* peers = new CSilentPeers;
    return *peers;
}
