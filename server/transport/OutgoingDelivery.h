#pragma once
// One delivery attempt of a queued outgoing message, on the SMTP dispatcher
// window's thread, and what becomes of the message when its session ends.
#include <cstdint>
#include <memory>

class CEvent;
class CMessage;
class CSmtpClient;

// How one delivery attempt of a queued message began, as the SMTP dispatcher
// window's thread gives it back to the output worker.
struct CDeliveryAttempt {
    enum Start {
        NoSession,  // no peer was reached
        LoopedBack, // the only peer was this server: delivered here
        Running,    // a session runs; done is signalled when it has ended
        Failed,     // the attempt threw
    };
    Start start = NoSession;
    // Whether the element taken from the outgoing queue goes: the message
    // was delivered here, returned to its sender, or is the session's now.
    // The output worker removes it (once a running session has ended).
    bool removeElement = false;
    std::shared_ptr<CEvent> done;
};

// One attempt, on the SMTP dispatcher window's thread: the next hops (the
// routing exception, else DNS or the relay host), then a session. A message
// that reached no peer for DELIVERY_TIMEOUT is returned to its sender.
CDeliveryAttempt SendSmtp(CMessage& message);
// Starts the session of an attempt.
CDeliveryAttempt StartDelivery(CMessage& message);
// Stores the message as a new element of the outgoing queue.
void RequeueOutput(CMessage& message);

// Three days: an attempt that reaches no server after this long since the
// message was queued returns it to its sender.
constexpr int64_t DELIVERY_TIMEOUT = 3 * 24 * 60 * 60;
constexpr const char* kDeliveringTimeout = "Delivering Timeout";

// The end of a session that held a message: recipients the peer refused for
// good are reported to the sender (one report per reply, quoting it), those
// it accepted are done once the text was accepted, and the rest are stored
// again as a new element of the outgoing queue. A permanent refusal of the
// sender or of the text reports every recipient not yet delivered.
void SettleOutgoingMessage(CSmtpClient& session);

// How a message looped back to this server wakes "Input SMTP Mail" (set by
// the mail processors; without it the worker finds the message on its next
// turn).
void SetIncomingWorkerWaker(void (*pfnWake)());
