#pragma once
// Blocking IPv4 TCP calls that each wait on their own socket only, up to a
// deadline, so no call waits without a limit. The platform's socket classes
// stand in for this once every user of it can move over.
#include <chrono>
#include <cstddef>
#include <string>

namespace tw::tcp {

using Clock = std::chrono::steady_clock;

enum class WaitResult { ready, timedOut, failed };

// The IPv4 address (network order) of a dotted address or a host name;
// false when it has none.
bool LookupIPv4(const std::string& host, uint32_t& address);

// A connected socket, or -1 (refused, unreachable, no address, or the
// deadline passed: then *timedOut is set).
int Connect(const std::string& host, unsigned port, Clock::time_point deadline, bool* timedOut = nullptr);

// Sends all of buffer; the number of bytes sent before an error or the
// deadline (*timedOut then set).
size_t SendAll(int fd, const void* buffer, size_t length, Clock::time_point deadline, bool* timedOut);

// One receive once data is there: > 0 bytes, 0 when the peer closed, -1 on an
// error or at the deadline (*timedOut then set).
long ReceiveSome(int fd, void* buffer, size_t length, Clock::time_point deadline, bool* timedOut);

void Close(int fd);

} // namespace tw::tcp
