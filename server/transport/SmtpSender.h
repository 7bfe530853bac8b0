#pragma once
// The SMTP dispatcher window's thread, which every outgoing session lives on,
// and the hand-over of one message to it from the output worker. The
// application starts and stops the thread at its places in the start-up and
// shut-down order; tests do the same.
#include "server/transport/OutgoingDelivery.h"

class CMessage;
class CProcessor;
class CSmtpWndThread;

// False when no thread could be made.
bool StartSmtpSender();
// Destroys the window on its thread, with every outgoing session still on it.
void StopSmtpSender();
// The running thread; nullptr when there is none.
CSmtpWndThread* SmtpSenderThread();

// Hands the message to the dispatcher window for one delivery attempt and,
// when a session runs, waits for its end. Then, when the attempt says so,
// removes the element the output worker took from the outgoing queue: this
// is the one place that does. NoSession without a dispatcher window.
CDeliveryAttempt::Start RunSmtpSender(CMessage* message);
// Asks the dispatcher window to destroy a session that was ended from
// another thread.
bool PostSmtpSenderQuit(CProcessor* processor);
