/*
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread then runs the whole exchange in Run, while the accessors report
 * the port, the connection count and the bytes read. The destructor raises m_stop, which the
 * waiting loops poll, and joins the thread.
 */
#pragma once
// A one-connection TCP server on 127.0.0.1 and a free port for the client
// tests: it accepts, reads what the client sends, and plays back a script of
// byte chunks with optional pauses, then closes (or holds the connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

class ScriptedTcpServer {
public:
    struct Step {
        std::vector<uint8_t> bytes;
        int pauseMsBefore = 0;
    };

    // With readFirst, the script starts once `readFirst` bytes have arrived.
    // Listens on address:port (port 0: a free one).
    ScriptedTcpServer(std::vector<Step> script, size_t readFirst, bool holdOpen = false,
                      const char* address = "127.0.0.1", unsigned port = 0)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        m_bound = bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        // With port 0 the kernel picks the port at bind, so it is read back here for Port().
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 4);
        m_thread = std::thread([=, this] { Run(script, readFirst, holdOpen); });
    }
    ~ScriptedTcpServer()
    {
        // The flag must be set before the join, or a held connection would keep the thread running
        // forever.
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    unsigned Port() const { return m_port; }
    bool Bound() const { return m_bound; }
    std::vector<uint8_t> Received() const { return m_received; }
    int Connections() const { return m_connections; }

private:
    bool WaitReadable(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice m_stop even when nothing arrives.
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }
    void Run(std::vector<Step> script, size_t readFirst, bool holdOpen)
    {
        if (!WaitReadable(m_listen))
            return;
        int fd = accept(m_listen, nullptr, nullptr);
        ++m_connections;
        uint8_t buffer[4096];
        // This is a minimum: with readFirst 30, chunks of 20 and 15 bytes leave 35 in m_received.
        // Zero skips reading altogether.
        while (m_received.size() < readFirst && WaitReadable(fd)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            m_received.insert(m_received.end(), buffer, buffer + n);
        }
        for (const Step& step : script) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMsBefore));
            // Without MSG_NOSIGNAL, a client that has already closed could end the test process
            // with SIGPIPE.
            send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        }
        while (holdOpen && !m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
    }

    int m_listen = -1;
    bool m_bound = false;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::vector<uint8_t> m_received;
    std::thread m_thread;
};
