#pragma once
// One delivery attempt of a queued outgoing message, on the SMTP dispatcher
// window's thread, and what becomes of the message when its session ends.
#include <cstdint>

class CSmtpClient;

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
