#pragma once
// "Output SMTP Mail": the worker that walks the outgoing queue, dials first
// when the post office asks for it, and hands one message at a time to the
// SMTP dispatcher window, waiting for each session to end.
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/FailedMessages.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

class CMailBox;
class CMessage;

// Between two passes over a queue that gave nothing new the worker sleeps
// at least this long, whatever the configured period: a period of 0 must not
// turn the worker into a busy loop.
constexpr uint64_t kMinOutputSleepMs = 60000;

class COutputSmtpMail {
public:
    // stop: the worker's stop flag (set by whoever ends the worker); period:
    // the retry period in milliseconds.
    COutputSmtpMail(std::atomic<bool>& stop, uint64_t periodMs);
    // The same with the stop flag of a mail worker record.
    COutputSmtpMail(std::atomic<int>& stop, uint64_t periodMs);
    ~COutputSmtpMail();
    COutputSmtpMail(const COutputSmtpMail&) = delete;
    COutputSmtpMail& operator=(const COutputSmtpMail&) = delete;

    // The worker's loop, until the stop flag is set; returns 0.
    int Run();
    // One turn of the loop; exceptions are caught and logged.
    void Turn();

    // The retry sleep: one-second steps, each after a test of the stop flag.
    void RetrySleep();
    uint64_t SleepMs() const;
    bool IsStopping() const { return m_pStopFlag ? m_pStopFlag->load() != 0 : m_pStop->load(); }

    // Stands in for the real hand-over in tests (nullptr: RunSmtpSender).
    CDeliveryAttempt (*m_pfnRunSmtpSender)(CMessage*) = nullptr;

private:
    // Dials when the post office says so; false when that failed.
    bool DialFirst();
    // A message for a domain whose attempt reached no server in this pass
    // waits for the next one without asking again; it is returned to its
    // sender when the three days are over. False for any other message.
    bool WaitsForNextPass(CMessage& message, const std::string& domain);
    // The pass is over: what it knew of elements and peers is forgotten.
    void EndPass();

    std::atomic<bool>* m_pStop = nullptr;
    std::atomic<int>* m_pStopFlag = nullptr;
    uint64_t m_nPeriodMs;
    // Elements that attempts of this pass stored again (the messages came
    // back from a session that did not deliver them all): they wait for the
    // next pass, while the pass goes on with the elements behind them.
    std::set<std::string> m_cameBack;
    class CDialUp* m_pDialUp = nullptr;
    // Messages whose attempts failed: they rest while the others go on.
    CFailedMessages m_failed;
};

// The retry period in milliseconds from the post office's routing record's
// minutes, computed without overflow.
uint64_t RetryPeriodMs(uint32_t minutes);

// The running output worker's stop flag (false when none runs).
bool OutputWorkerStopRequested();

