#pragma once
// The listening socket of a listener thread. Its accept notifications arrive
// on that thread and go to the protocol's accept callback; the connection
// itself is accepted later, on the processor's own thread.
#include "platform/Socket.h"
#include "server/core/ProcessorContext.h"

#include <atomic>
#include <cstdint>

class CListeningSocket : public CSocket {
public:
    ACCEPTPROC m_pfnAccept = nullptr;
    // The context kind of the sessions it starts (for their busy reply).
    int m_nKind = -1;

    // Bound to address and port, listening with a backlog of 5, accept
    // notifications on the calling thread. False on any failure (the reason
    // is GetLastError()).
    bool Listen(const char* lpszAddress, unsigned nPort, ACCEPTPROC pfnAccept);
    // Accepts the next pending connection into s and selects its read and
    // close notifications on the calling thread.
    bool AcceptInto(CAsyncSocket& s);

    // Processor threads started for this socket that have not yet taken
    // their connection; the socket is not freed while there are any.
    std::atomic<int> m_nPendingAccepts{0};
    // Waits (milliseconds as the program means them) until none is pending.
    bool WaitForPendingAccepts(int64_t nMs);
    // Takes the pending connection, sends it line (when there is one) and
    // closes it: for a connection there is no room for. When the process
    // is out of descriptors a spare one kept for it makes the room.
    void RefuseBusy(const char* lpszLine);

protected:
    void OnAccept(int nErrorCode) override;
};
