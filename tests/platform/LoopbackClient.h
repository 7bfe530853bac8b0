#pragma once
// A plain blocking TCP client on 127.0.0.1 for session tests: it sees the
// bytes exactly as the server sent them, and every wait has a deadline.
// Protocol tests derive their own reading helpers from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

class LoopbackClient {
public:
    // From 127.0.0.1, or from another loopback address given as `from`.
    explicit LoopbackClient(unsigned port, const char* from = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &own.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // True when the server closes before the deadline; what it still sent
    // is in Rest().
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Fill(deadline)) {
        }
        return m_bClosed;
    }
    const std::string& Rest() const { return m_buffer; }

    // True once the server's side of the connection has taken in every byte
    // sent to it (its receive queue, as the kernel shows it, is empty): a
    // session that waits for more is then inside its read.
    bool ServerTookEverything(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        sockaddr_in own{}, peer{};
        socklen_t n = sizeof own;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &n) != 0)
            return false;
        n = sizeof peer;
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0)
            return false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (TcpQueues(&peer, &own).receive != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The queues of one end of an established TCP connection of this
    // network, as /proc/net/tcp shows them: the end at local talking to
    // remote (either may be left out: any); -1 when there is none.
    struct Queues {
        long send = -1;
        long receive = -1;
    };
    static Queues TcpQueues(const sockaddr_in* local, const sockaddr_in* remote)
    {
        // Addresses as the kernel stores them, ports in hex.
        auto text = [](const sockaddr_in& a) {
            char out[32];
            std::snprintf(out, sizeof out, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
            return std::string(out);
        };
        const std::string from = local ? text(*local) : std::string(), to = remote ? text(*remote) : std::string();
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, here, there, state, queues;
            fields >> sl >> here >> there >> state >> queues;
            if (state == "01" && (!local || here == from) && (!remote || there == to) && queues.size() == 17)
                return {std::stol(queues.substr(0, 8), nullptr, 16), std::stol(queues.substr(9), nullptr, 16)};
        }
        return {};
    }

protected:
    // Takes the buffered bytes up to and including the marker into out;
    // false when the deadline passes or the server closes first.
    bool TakeUntil(const std::string& marker, std::chrono::steady_clock::time_point deadline, std::string& out)
    {
        for (;;) {
            size_t at = m_buffer.find(marker);
            if (at != std::string::npos) {
                out = m_buffer.substr(0, at + marker.size());
                m_buffer.erase(0, at + marker.size());
                return true;
            }
            if (!Fill(deadline))
                return false;
        }
    }
    // One read into the buffer; false on time-out or close.
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        if (m_fd < 0 || m_bClosed)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[16384];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_bClosed = true;
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_bClosed = false;
    std::string m_buffer;
};
