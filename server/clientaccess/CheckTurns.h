#pragma once
// CCheckTurns: credentials waiting for their check, by the address they came
// from, in two classes: addresses with no recent wrong password first, then
// those that have one (Dovecot's auth penalty: a guesser's checks wait
// behind everybody else's). Within a class the addresses take turns, one
// check each, so an address that sends many waits behind its own, not
// others behind it. At most a fixed number wait: when that many do, an item
// of an address without a penalty takes the place of the latest of one with
// a penalty; any other is turned away.
//
// Not thread-safe: its owner locks.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

template <class T>
class CCheckTurns {
public:
    explicit CCheckTurns(size_t capacity) : m_nCapacity(capacity) {}

    // False: item was turned away (the queue is full). dropped: an item
    // that lost its place to this one.
    bool Push(const std::string& source, bool penalised, T item, std::optional<T>& dropped)
    {
        dropped.reset();
        if (m_nSize >= m_nCapacity) {
            if (penalised || m_turns[1].empty())
                return false;
            // The latest comer of the address whose turn is farthest.
            const std::string last = m_turns[1].back();
            auto waiting = m_waiting[1].find(last);
            dropped = waiting->second.back();
            waiting->second.pop_back();
            if (waiting->second.empty()) {
                m_waiting[1].erase(waiting);
                m_turns[1].pop_back();
            }
            --m_nSize;
        }
        Append(penalised ? 1 : 0, source, {item});
        ++m_nSize;
        return true;
    }

    // The next item to check, if any. penalisedNow(source): whether an
    // address has had a wrong password since its items were queued; those
    // then go behind the others.
    template <class F>
    std::optional<T> Pop(F penalisedNow)
    {
        for (;;) {
            const int cls = m_turns[0].empty() ? 1 : 0;
            if (m_turns[cls].empty())
                return std::nullopt;
            const std::string source = m_turns[cls].front();
            m_turns[cls].pop_front();
            auto waiting = m_waiting[cls].find(source);
            if (cls == 0 && penalisedNow(source)) {
                std::deque<T> moved = std::move(waiting->second);
                m_waiting[0].erase(waiting);
                Append(1, source, moved);
                continue;
            }
            T item = waiting->second.front();
            waiting->second.pop_front();
            if (waiting->second.empty())
                m_waiting[cls].erase(waiting);
            else
                m_turns[cls].push_back(source);
            --m_nSize;
            return item;
        }
    }

    size_t Size() const { return m_nSize; }

private:
    void Append(int cls, const std::string& source, const std::deque<T>& items)
    {
        auto& waiting = m_waiting[cls][source];
        if (waiting.empty())
            m_turns[cls].push_back(source);
        waiting.insert(waiting.end(), items.begin(), items.end());
    }

    const size_t m_nCapacity;
    size_t m_nSize = 0;
    // [0]: addresses without a penalty; [1]: with one.
    std::map<std::string, std::deque<T>> m_waiting[2];
    std::deque<std::string> m_turns[2];
};
