/*
 * Keeps one failure record per queue element, by element name, and turns it into a decision: rest,
 * try again, give up or keep aside. A worker asks IsResting first and IsDue second; a pass that
 * throws goes to PassOver, one that succeeds to Worked. GiveUp ends in KeepAside, Worked or, when
 * storing fails, PassOver. The map has no lock, so a single thread must use the object.
 */
#include "server/transport/FailedMessages.h"

#include "platform/TimeScale.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/StoreBatch.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/TransportStatus.h"
#include "server/transport/UndeliveredMessage.h"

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

// The age counts from the first failure, so the pauses between tries do not postpone it. It stays
// true during a pause, which is why the caller has to rule out IsResting first.
bool CFailedMessages::IsDue(const std::string& element, Clock::time_point now) const
{
    auto it = m_entries.find(element);
    return it != m_entries.end() && !it->second.keptAside && now - it->second.first >= GiveUpAfter();
}

CFailedMessages::Clock::duration CFailedMessages::Failed(const std::string& element, Clock::time_point now)
{
    // Entries of elements that left the queue some other way (deleted from
    // the status display, say) are forgotten once they would long have
    // been given up.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->first != element && !it->second.keptAside && now - it->second.first > 2 * GiveUpAfter()
                 ? m_entries.erase(it)
                 : std::next(it);
    Entry& e = m_entries[element];
    // Set at the first failure and then left alone, so an element whose GiveUp failed is still due
    // when its pause ends.
    if (e.failures == 0)
        e.first = now;
    Clock::duration pause = FirstPause();
    // With 0, 1, 2 and 3 earlier failures the unscaled pause is 1, 2, 4 and 8 s; with 12 it
    // reaches 4096 s and is cut to 3600 s. Stopping at the limit also keeps the doubling from
    // overflowing.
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

CFailedMessages::Clock::time_point CFailedMessages::NextTry() const
{
    // Elements kept aside do not count, or the worker would wake for something it may not try. The
    // result lies in the past when a pause has already run out.
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [name, e] : m_entries)
        if (!e.keptAside)
            next = std::min(next, e.next);
    return next;
}

void CFailedMessages::PassOver(const std::string& worker, CMailBox* queue, const std::string& element)
{
    LogCatch(worker.c_str());
    const auto pause = Failed(element, Clock::now());
    LogUnexpError("%s: %s: %s could not be worked; the queue goes on, and it is tried again in %lld s",
                  worker.c_str(), queue->GetName().c_str(), element.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
}

bool CFailedMessages::GiveUp(const std::string& worker, CMailBox* queue, CMessage* message,
                             const std::function<void(CMessage*)>& route)
{
    const std::string element = queue->GetCurrentElement();
    const std::string body = queue->GetCurrentBody();
    const std::string id = ShowControlChars(message->GetMessageId());
    if (IsReportOrNullSender(*message)) {
        KeepAside(element);
        LogUnexpError("%s: %s: %s ('%s') could not be worked for a day and has nobody to return it to; "
                      "kept aside in the queue",
                      worker.c_str(), queue->GetName().c_str(), element.c_str(), id.c_str());
        return false;
    }
    try {
        // Declared before the batch, so that unwinding ends the batch first; both are gone before
        // the catch block logs the failure.
        CHeldReports held;
        CStoreBatch batch;
        batch.Require(); // the report and the removal go together or not at all
        CMessagePtr report(MakeUndeliveredMessage(message, kDeliveringTimeout));
        if (report)
            route(report.Get());
        queue->TakeOutMessage(element, body);
        batch.Commit();
        held.Release();
    } catch (...) {
        PassOver(worker, queue, element);
        return false;
    }
    // Forgotten only after the commit: if storing fails, the element is still queued and its
    // history is needed.
    Worked(element);
    LogUnexpError("%s: %s: %s ('%s') could not be worked for a day; returned to its sender", worker.c_str(),
                  queue->GetName().c_str(), element.c_str(), id.c_str());
    return true;
}
