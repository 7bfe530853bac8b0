#pragma once
// One delivery attempt of a queued outgoing message, on the SMTP dispatcher
// window's thread, and what becomes of the message when its session ends.
#include "server/core/Rcpt.h"
#include "server/transport/SmtpClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CEvent;
class CMessage;

// What a session found out about the recipients of its message, kept when
// the session ends (on the dispatcher window's thread) for the output worker
// to settle.
struct CSessionOutcome {
    bool ended = false; // the session held the message until its end
    std::vector<RcptOutcome> rcptOutcome;
    std::vector<std::string> rcptReply;
    bool textAccepted = false;
    std::string permanentReply;
};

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
    // NoSession, and the message has reached no peer for DELIVERY_TIMEOUT:
    // it goes back to its sender.
    bool timedOut = false;
    // The attempt found the next hops itself: the message carried none.
    bool resolved = false;
    // NoSession: a name server said that the domain does not exist, and no
    // relay host takes its mail. Final for the message's recipients.
    bool domainMissing = false;
    // Running: signalled when the session has ended, and what it left.
    std::shared_ptr<CEvent> done;
    std::shared_ptr<const CSessionOutcome> outcome;
    // Set by FinishDeliveryAttempt: the new element that holds the message
    // again (recipients the session did not settle), empty when none. The
    // output worker knows by it that this element came back in its pass.
    std::string storedAgain;
};

// One attempt, on the SMTP dispatcher window's thread: the next hops (the
// routing exception, else DNS or the relay host), then a session. It stores
// nothing: the output worker does that when the attempt is over
// (FinishDeliveryAttempt).
CDeliveryAttempt SendSmtp(CMessage& message);
// On the output worker, once the attempt is over (a running session has
// ended): what replaces the message's queue element (the copy looped back
// into the incoming queue, the report of a message that reached no peer for
// DELIVERY_TIMEOUT, or what the session left: the recipients to try again
// and the reports) is stored and the element removed, in one store
// transaction. When that fails it throws, and the element stays whole for
// the next pass; nothing is stored for an attempt that changed nothing.
// Notes the element stored again in attempt.storedAgain.
void FinishDeliveryAttempt(CMessage& message, CDeliveryAttempt& attempt);
// Starts the session of an attempt.
CDeliveryAttempt StartDelivery(CMessage& message);
// Stores the message as a new element of the outgoing queue; its name.
std::string RequeueOutput(CMessage& message);

// While one lives, the message's recipient list holds only those whose
// indexes are given; the whole list comes back when it goes, also when
// narrowing fails halfway.
class CNarrowedRcpts {
public:
    CNarrowedRcpts(CMessage& message, const std::vector<int>& indexes);
    CNarrowedRcpts(const CNarrowedRcpts&) = delete;
    CNarrowedRcpts& operator=(const CNarrowedRcpts&) = delete;
    ~CNarrowedRcpts();

private:
    CMessage& m_message;
    CRcpts m_all;
};

// Three days: an attempt that reaches no server after this long since the
// message was queued returns it to its sender.
constexpr int64_t DELIVERY_TIMEOUT = 3 * 24 * 60 * 60;
constexpr const char* kDeliveringTimeout = "Delivering Timeout";
// The reason of the report for a domain that does not exist.
std::string DomainMissingReason(const std::string& domain);

// What a session that held the message left: recipients the peer refused for
// good are reported to the sender (one report per reply, quoting it), those
// it accepted are done once the text was accepted, and the rest are stored
// again as a new element of the outgoing queue (before the reports). A
// permanent refusal of the sender or of the text reports every recipient
// not yet delivered. Part of FinishDeliveryAttempt's transaction. Gives the
// element stored again (empty when none).
std::string SettleOutgoingMessage(CMessage& message, const CSessionOutcome& session);

// How a message looped back to this server wakes "Input SMTP Mail" (set by
// the mail processors; without it the worker finds the message on its next
// turn).
void SetIncomingWorkerWaker(void (*pfnWake)());
