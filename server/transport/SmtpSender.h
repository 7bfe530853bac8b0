#pragma once
// The SMTP dispatcher window's thread, which every outgoing session lives on,
// and the hand-over of one message to it from the output worker. The
// application starts and stops the thread at its places in the start-up and
// shut-down order; tests do the same.
#include "server/transport/OutgoingDelivery.h"

class CMessage;
class CProcessor;

// False when no thread could be made.
bool StartSmtpSender();
// Destroys the window on its thread, with every outgoing session still on it.
void StopSmtpSender();

// Hands the message to the dispatcher window for one delivery attempt and,
// when a session runs, waits for its end. Then it stores what the attempt
// left and removes the element the output worker took from the outgoing
// queue, in one store transaction (FinishDeliveryAttempt): this is the one
// place that removes it. Throws when that fails; the element stays.
// NoSession without a dispatcher window.
CDeliveryAttempt RunSmtpSender(CMessage* message);
// Asks the dispatcher window to destroy the session with that id, ended from
// another thread (nothing when it has ended meanwhile).
bool PostSmtpSenderQuit(uint64_t sessionId);
