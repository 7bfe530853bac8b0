#pragma once
// The outgoing queue's turn lock. The output worker holds it for each turn in
// which it has a message of the outgoing queue in hand (from taking it until
// the attempt is over and its element removed or stored again), and not while
// it sleeps. Anyone else who removes elements of that queue (the status
// display, Empty Outgoing Queue) takes it first, so a removal never meets the
// worker halfway through the same message, and a body is given back once.
// Threads that only add to the queue do not take it.
#include <mutex>

std::timed_mutex& OutgoingQueueLock();
