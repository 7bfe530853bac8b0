#pragma once
// Thread timers without a window: SetTimer starts a repeating timer on the
// calling thread (which must run an event loop) and returns a process-unique
// id; the callback gets that id, on that thread, until KillTimer. Intervals
// are scaled by the test time scale.

using TIMERPROC = void (*)(unsigned idEvent);

// 0 when no timer could be made (no event loop on this thread).
unsigned SetTimer(unsigned nElapseMs, TIMERPROC pfnTimer);
// Stops the timer. From another thread the stop is handed to the owning
// thread; a tick already on its way may still arrive, so callbacks check
// that the id is still theirs. False for an unknown id.
bool KillTimer(unsigned idEvent);
