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
#include <map>
#include <string>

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
    bool IsKeptAside(const std::string& element) const;
    // When the next resting element may be tried; Clock::time_point::max()
    // when none waits.
    Clock::time_point NextTry() const;
    bool IsEmpty() const { return m_entries.empty(); }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point first;
        Clock::time_point next;
        bool keptAside = false;
    };
    std::map<std::string, Entry> m_entries;
};
