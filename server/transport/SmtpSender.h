#pragma once
// The SMTP dispatcher window's thread, which every outgoing session lives on,
// and the hand-over of one message to it from the output worker. The
// application starts and stops the thread at its places in the start-up and
// shut-down order; tests do the same.
#include <cstdint>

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
// when a session runs, waits for its end; then the queue element it took
// from the outgoing queue is removed. Returns the attempt's result (0, -1 or
// the session's handle).
intptr_t RunSmtpSender(CMessage* message);
// Asks the dispatcher window to destroy a session that was ended from
// another thread.
bool PostSmtpSenderQuit(CProcessor* processor);
