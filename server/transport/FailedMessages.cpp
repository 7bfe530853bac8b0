#include "server/transport/FailedMessages.h"

#include "platform/TimeScale.h"

#include <algorithm>

namespace {

CFailedMessages::Clock::duration Scaled(std::chrono::milliseconds ms)
{
    return tw::Scaled(ms);
}

} // namespace

CFailedMessages::Clock::duration CFailedMessages::FirstPause()
{
    return Scaled(std::chrono::seconds(1));
}

CFailedMessages::Clock::duration CFailedMessages::LongestPause()
{
    return Scaled(std::chrono::hours(1));
}

CFailedMessages::Clock::duration CFailedMessages::GiveUpAfter()
{
    return Scaled(std::chrono::hours(24));
}

bool CFailedMessages::IsResting(const std::string& element, Clock::time_point now) const
{
    auto it = m_entries.find(element);
    return it != m_entries.end() && (it->second.keptAside || now < it->second.next);
}

bool CFailedMessages::IsDue(const std::string& element, Clock::time_point now) const
{
    auto it = m_entries.find(element);
    return it != m_entries.end() && !it->second.keptAside && now - it->second.first >= GiveUpAfter();
}

CFailedMessages::Clock::duration CFailedMessages::Failed(const std::string& element, Clock::time_point now)
{
    Entry& e = m_entries[element];
    if (e.failures == 0)
        e.first = now;
    Clock::duration pause = FirstPause();
    for (int i = 0; i < e.failures && pause < LongestPause(); ++i)
        pause *= 2;
    pause = std::min(pause, LongestPause());
    ++e.failures;
    e.next = now + pause;
    return pause;
}

void CFailedMessages::Worked(const std::string& element)
{
    m_entries.erase(element);
}

void CFailedMessages::KeepAside(const std::string& element)
{
    m_entries[element].keptAside = true;
}

bool CFailedMessages::IsKeptAside(const std::string& element) const
{
    auto it = m_entries.find(element);
    return it != m_entries.end() && it->second.keptAside;
}

CFailedMessages::Clock::time_point CFailedMessages::NextTry() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [name, e] : m_entries)
        if (!e.keptAside)
            next = std::min(next, e.next);
    return next;
}
