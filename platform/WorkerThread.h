#pragma once
// Threads that run one procedure instead of an event loop (the class
// library's worker-thread start): the procedure's result is the exit code.
// The object is a CWinThread, so it is resumed, waited for and asked for its
// exit code like any other.
#include "platform/WinThread.h"

#include <cstdint>

using AFX_THREADPROC = uint32_t (*)(void* param);

constexpr int THREAD_PRIORITY_NORMAL = 0;

// nullptr when no thread can be made. Unless CREATE_SUSPENDED is given the
// procedure starts at once; the object deletes itself when the thread ends
// unless its m_bAutoDelete is cleared first (start suspended to do that).
CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int priority = THREAD_PRIORITY_NORMAL,
                           unsigned stackSize = 0, uint32_t createFlags = 0);
