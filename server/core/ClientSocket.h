#pragma once
// The socket side of every protocol processor: the receive buffer, its line
// detection, and the receive and close notifications, which it hands to the
// processor it always is.
#include "platform/Socket.h"

#include <cstddef>
#include <string>

// No protocol of the server has a line anywhere near this long; a peer that
// sends this much without a line end is not speaking the protocol.
constexpr size_t kDefaultMaxReceiveBuffer = 64 * 1024;

class CClientSocket : public CSocket {
public:
    // Bytes received and not yet consumed by the protocol.
    std::string m_strBuffer;
    // Cap of m_strBuffer; a protocol may set its own.
    size_t m_nMaxReceiveBuffer = kDefaultMaxReceiveBuffer;

    // Makes the socket (read, connect and close notifications on the calling
    // thread) when there is none, then connects, waiting with a deadline.
    bool ConnectTo(const char* lpszHost, unsigned nPort);
    // One receive, appended to the buffer: the byte count, 0 when the peer
    // closed, SOCKET_ERROR on failure (the buffer is then unchanged).
    int ReadChunk();
    // ReadChunk, then whether the buffer holds a line end ("\r\n" or "\n").
    // A buffer at its cap with no line end in it is handed to
    // OnReceiveBufferFull instead of growing.
    bool HasLine();
    // Takes one line from the front of the buffer, up to its first LF; a CR
    // just before the LF belongs to the line end. False when no line is
    // complete. Every line ends at its own LF, so the same bytes give the
    // same lines however the network cut them into reads.
    bool TakeLine(std::string& line);
    // TakeLine for a command line. A NUL byte inside it sets hasNul: the
    // protocol refuses the whole line, since a C string would end at the
    // NUL and read "PASS pw\0junk" as the password "pw".
    bool TakeCommandLine(std::string& line, bool& hasNul);
    // A send or receive failed with nError only because the session was
    // ended from another thread (the stop) while it waited: nothing to
    // report as an error.
    bool EndedMeanwhile(int nError) const;

protected:
    void OnReceive(int nErrorCode) override;
    void OnClose(int nErrorCode) override;
    // The peer sent more than the cap without a line end. By default the
    // buffer is dropped and the session ends; a protocol may send its error
    // first.
    virtual void OnReceiveBufferFull();
};
