/*
 * Runs TCP connects, sends and receives on non-blocking descriptors: each call tries the operation
 * first and goes to Wait only when the kernel would block. Connect creates the descriptor
 * non-blocking, and SendAll and ReceiveSome depend on that, since on a blocking one they would sit
 * in the kernel past the deadline. The deadline is a point in time, so one value passed through
 * several calls bounds them together.
 */
#include "server/transport/BlockingTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::tcp {

namespace {

// Waits for `events` on fd until the deadline; EINTR does not shorten it.
WaitResult Wait(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative time-out makes poll wait without end, so a deadline already past becomes a
        // single immediate check.
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        // Ready also covers an error or a hang-up on the descriptor; the caller's next socket call
        // finds out which.
        if (n > 0)
            return WaitResult::ready;
        if (n == 0) {
            // poll may return 0 early: 0.4 ms left is cut to 0, and long waits are capped at 1 <<
            // 30 ms. Only the clock decides.
            if (Clock::now() >= deadline)
                return WaitResult::timedOut;
            continue;
        }
        if (errno != EINTR)
            return WaitResult::failed;
    }
}

void SetFlag(bool* flag, bool value)
{
    if (flag)
        *flag = value;
}

} // namespace

bool LookupIPv4(const std::string& host, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address = parsed.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list)
        return false;
    address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
    return true;
}

int Connect(const std::string& host, unsigned port, Clock::time_point deadline, bool* timedOut)
{
    SetFlag(timedOut, false);
    uint32_t address;
    if (port > 65535 || !LookupIPv4(host, address))
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        WaitResult r = Wait(fd, POLLOUT, deadline);
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connect makes the descriptor writable too, so only an SO_ERROR of 0 proves the
        // connection.
        if (r != WaitResult::ready || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            SetFlag(timedOut, r == WaitResult::timedOut);
            close(fd);
            return -1;
        }
    }
    return fd;
}

size_t SendAll(int fd, const void* buffer, size_t length, Clock::time_point deadline, bool* timedOut)
{
    SetFlag(timedOut, false);
    const char* p = static_cast<const char*>(buffer);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, p + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitResult r = Wait(fd, POLLOUT, deadline);
            if (r == WaitResult::ready)
                continue;
            SetFlag(timedOut, r == WaitResult::timedOut);
        }
        // An error or the deadline ends the loop with a partial count, so callers must compare it
        // with length.
        break;
    }
    return sent;
}

long ReceiveSome(int fd, void* buffer, size_t length, Clock::time_point deadline, bool* timedOut)
{
    SetFlag(timedOut, false);
    for (;;) {
        // Receiving comes before waiting, so data already there is returned even when the deadline
        // has passed.
        ssize_t n = recv(fd, buffer, length, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        WaitResult r = Wait(fd, POLLIN, deadline);
        if (r == WaitResult::ready)
            continue;
        SetFlag(timedOut, r == WaitResult::timedOut);
        return -1;
    }
}

void Close(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace tw::tcp
