#pragma once
// Another computer of the LAN, for the tests: one UDP socket bound to a
// loopback address of its own (127.x.y.z), writing and reading the mailslot
// envelope by hand under any computer name it likes -- what anyone on the
// network can do -- and, where a test wants it, the LAN blocks inside.
//
// Envelope: version 1, the sender's computer name (length byte, bytes), the
// target mailslot path (length byte, bytes), then the payload. A block is
// four little-endian 16-bit fields (seq, firstSeq, length, flag) and its
// payload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testnet {

struct Datagram {
    std::string sender;  // the envelope's computer name
    std::string path;    // the envelope's target path
    std::string payload; // the bytes after the envelope
    uint16_t Field(int i) const
    {
        return payload.size() >= 8 ? static_cast<uint16_t>(static_cast<uint8_t>(payload[2 * i]) |
                                                           (static_cast<uint8_t>(payload[2 * i + 1]) << 8))
                                   : 0;
    }
    uint16_t Seq() const { return Field(0); }
    uint16_t Length() const { return Field(2); }
    bool IsData() const { return payload.size() >= 8 && Length() != 0xFFFF && Length() != 0xFFFE; }
    // The session message's code of a one-block data message.
    uint32_t Code() const
    {
        if (!IsData() || payload.size() < 12)
            return 0;
        uint32_t code = 0;
        for (int i = 3; i >= 0; --i)
            code = (code << 8) | static_cast<uint8_t>(payload[8 + i]);
        return code;
    }
};

class UdpComputer {
public:
    // address: where this computer's datagrams come from; port: the
    // receiving side's UDP port on 127.0.0.1.
    UdpComputer(const std::string& address, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self {};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &self.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
        socklen_t len = sizeof self;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &len);
        m_port = ntohs(self.sin_port);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpComputer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdpComputer(const UdpComputer&) = delete;
    UdpComputer& operator=(const UdpComputer&) = delete;

    bool Bound() const { return m_bound; }
    uint16_t Port() const { return m_port; }

    void Send(const std::string& computer, const std::string& path, const std::string& payload)
    {
        std::string d;
        d += '\x01';
        d += static_cast<char>(computer.size());
        d += computer;
        d += static_cast<char>(path.size());
        d += path;
        d += payload;
        ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
    }

    static std::string Block(uint16_t seq, uint16_t first, uint16_t length, uint16_t flag,
                             const std::string& payload = {})
    {
        std::string b;
        for (uint16_t v : {seq, first, length, flag}) {
            b += static_cast<char>(v & 0xFF);
            b += static_cast<char>(v >> 8);
        }
        return b + payload;
    }
    // A one-block data message: a 32-bit code and its payload.
    std::string Message(uint32_t code, const std::string& payload = {})
    {
        std::string m;
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>((code >> (8 * i)) & 0xFF);
        m += payload;
        ++m_seq;
        return Block(m_seq, m_seq, static_cast<uint16_t>(8 + m.size()), 0xFFFF, m);
    }
    // "Connect <computer> <session> [rest]" to the dispatcher, under the
    // computer's name.
    void Connect(const std::string& computer, const std::string& session, const std::string& rest = {})
    {
        std::string text = "Connect " + computer + " " + session + (rest.empty() ? "" : " " + rest);
        Send(computer, "&tw&dsp", Message(2, text + std::string(1, '\0')));
    }
    void Ack(const std::string& computer, const std::string& path, uint16_t seq)
    {
        Send(computer, path, Block(0xFFFF, 0xFFFF, 0xFFFF, seq));
    }

    // The next datagram within the time, if any.
    std::optional<Datagram> Receive(std::chrono::milliseconds within)
    {
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 3 || buffer[0] != 1)
            return Datagram {};
        size_t nameLen = static_cast<uint8_t>(buffer[1]);
        if (2 + nameLen + 1 > static_cast<size_t>(n))
            return Datagram {};
        size_t pathLen = static_cast<uint8_t>(buffer[2 + nameLen]);
        if (3 + nameLen + pathLen > static_cast<size_t>(n))
            return Datagram {};
        Datagram d;
        d.sender.assign(buffer + 2, nameLen);
        d.path.assign(buffer + 3 + nameLen, pathLen);
        d.payload.assign(buffer + 3 + nameLen + pathLen, static_cast<size_t>(n) - 3 - nameLen - pathLen);
        return d;
    }
    // Every datagram that comes within the time.
    std::vector<Datagram> ReceiveAll(std::chrono::milliseconds within)
    {
        std::vector<Datagram> out;
        auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return out;
            if (auto d = Receive(left))
                out.push_back(*d);
        }
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    uint16_t m_port = 0;
    uint16_t m_seq = 0;
    sockaddr_in m_to {};
};

} // namespace testnet
