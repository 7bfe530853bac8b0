#pragma once
// A scripted SMTP server for the client tests, on one 127.x address and the
// port of FakeSmtpPeer::Port() (the client is pointed at it with
// SetSmtpClientPort): it greets, answers each command line with what the
// test's answer function gives (250 by default, 354 to DATA), takes the text
// up to the lone "." and keeps everything it received, byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSmtpPeer {
public:
    // The reply to one command line (without its "\r\n"); empty: the default.
    // The text of a message is answered by the function too, with ".".
    using Answer = std::function<std::string(const std::string& command)>;

    // A port that is free on every address, the same for every peer of this
    // process (a test may run several, on different addresses). It stays
    // reserved by a socket bound to it on all addresses that never listens:
    // the peers, which reuse addresses, can still bind it, other programs
    // cannot.
    static unsigned Port()
    {
        static const unsigned port = [] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            socklen_t len = sizeof a;
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return 0u;
            return static_cast<unsigned>(ntohs(a.sin_port)); // fd stays open for the process
        }();
        return port;
    }

    explicit FakeSmtpPeer(const char* address, Answer answer = {}, std::vector<std::string> greeting = {"220 fake ready\r\n"})
        : m_answer(std::move(answer)), m_greeting(std::move(greeting))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Port()));
        inet_pton(AF_INET, address, &a.sin_addr);
        // A peer of the test before may still hold the address for a
        // moment: wait for it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(m_bound = bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) &&
               errno == EADDRINUSE && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_bound = m_bound && listen(m_listen, 4) == 0;
        if (m_bound) {
            // Small buffers on the peer's side: a text it stops reading
            // backs up into the client soon.
            int small = 4096;
            setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        if (m_bound)
            m_thread = std::thread([this] { Run(); });
    }
    ~FakeSmtpPeer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_listen);
    }
    bool Bound() const { return m_bound; }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    int Connections() const { return m_connections; }
    // Bytes that arrived while the greeting was incomplete.
    bool SpokeTooEarly() const { return m_spokeEarly; }
    // The peer never answers (a peer that hangs).
    void SetSilent() { m_silent = true; }
    // After its answer to DATA the peer reads nothing more (a peer that
    // hangs in the middle of the text); Stalled() once it got there.
    void StopReadingAtText() { m_stallText = true; }
    bool Stalled() const { return m_stalled; }

private:
    // Until the socket is readable or the peer is stopped.
    bool WaitReadable(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    void Run()
    {
        while (!m_stop) {
            if (!WaitReadable(m_listen))
                return;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_connections;
            Serve(fd);
            close(fd);
        }
    }
    void Serve(int fd)
    {
        if (m_silent) {
            while (WaitReadable(fd)) {
                char c;
                if (recv(fd, &c, 1, 0) <= 0)
                    return;
            }
            return;
        }
        for (size_t i = 0; i < m_greeting.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                char c;
                if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
                    m_spokeEarly = true;
            }
            Send(fd, m_greeting[i]);
        }
        std::string pending;
        bool inData = false;
        char buffer[8192];
        while (WaitReadable(fd)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(buffer, static_cast<size_t>(n));
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (inData && line != ".")
                    continue;
                std::string reply = m_answer ? m_answer(line) : std::string();
                if (reply.empty()) {
                    if (line == "Data")
                        reply = "354 go ahead";
                    else if (line == "Quit")
                        reply = "221 bye";
                    else
                        reply = "250 ok";
                }
                inData = line == "Data" && reply[0] == '3';
                Send(fd, reply + "\r\n");
                if (inData && m_stallText) {
                    m_stalled = true;
                    while (!m_stop)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return;
                }
                if (line == "Quit")
                    return;
            }
        }
    }

    Answer m_answer;
    std::vector<std::string> m_greeting;
    int m_listen = -1;
    bool m_bound = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_stallText{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_spokeEarly{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};
