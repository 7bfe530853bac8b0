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
#include <string>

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
