#pragma once
// The server's long-lived service threads (notices, the SMTP dispatcher
// window, the listeners): each runs an event loop that serves what it owns,
// is started with StartThread and ends when its object is deleted.
#include "platform/WinThread.h"

class CMsgThread : public CWinThread {
public:
    // Asks the thread to quit and waits for it without a time limit; true
    // when it has ended. A thread that has ended already returns at once.
    // The name is only for the reader of the destructor that calls it.
    bool StopThread(const char* lpszClassName);
};

// Begins a thread of the class: created suspended, not deleting itself, then
// resumed. Does not wait for its start step. nullptr when no thread could be
// made.
CWinThread* StartThread(CWinThread* (*pfnCreate)());

template <class T>
T* StartThread()
{
    return static_cast<T*>(StartThread([]() -> CWinThread* { return new T; }));
}
