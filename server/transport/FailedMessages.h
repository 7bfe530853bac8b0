#pragma once
// CFailedMessages: the queue elements whose pass failed, kept by one queue's
// worker, so that one message that always fails does not hold up those
// behind it. A failed element rests (the others are worked meanwhile) and is
// tried again after a pause that doubles with each failure, up to an hour;
// once it has failed for a day its worker gives it up: it is returned to
// its sender, or, when there is nobody to tell, kept aside in the queue
// (never tried again by this run, named once in the log).
//
// Only this run's failures are known: after a restart every element is
// tried again from the start.
#include <chrono>
#include <functional>
#include <map>
#include <string>

class CMailBox;
class CMessage;

class CFailedMessages {
public:
    using Clock = std::chrono::steady_clock;

    // All durations go through the test time scale.
    static Clock::duration FirstPause();
    static Clock::duration LongestPause();
    static Clock::duration GiveUpAfter();

    // True while the element waits for its next try (or was kept aside).
    bool IsResting(const std::string& element, Clock::time_point now) const;
    // True when the element has failed for long enough to be given up.
    bool IsDue(const std::string& element, Clock::time_point now) const;
    // Notes a failed pass of the element; returns the pause it now rests.
    Clock::duration Failed(const std::string& element, Clock::time_point now);
    // The element was worked (or left the queue): it is forgotten.
    void Worked(const std::string& element);
    // The element stays in the queue and is not tried again.
    void KeepAside(const std::string& element);
    // When the next resting element may be tried; Clock::time_point::max()
    // when none waits.
    Clock::time_point NextTry() const;
    bool IsEmpty() const { return m_entries.empty(); }

    // A pass of the element failed (call inside the catch): the exception
    // and the pause go to the log, and the element rests.
    void PassOver(const std::string& worker, CMailBox* queue, const std::string& element);
    // Gives up the queue's current message, which has failed for a day:
    // the report to its sender (handed to route) and the removal of its
    // element are one store transaction; with nobody to tell, it is kept
    // aside. When storing fails it rests again. True when that transaction
    // was committed.
    bool GiveUp(const std::string& worker, CMailBox* queue, CMessage* message,
                const std::function<void(CMessage*)>& route);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point first;
        Clock::time_point next;
        bool keptAside = false;
    };
    std::map<std::string, Entry> m_entries;
};
