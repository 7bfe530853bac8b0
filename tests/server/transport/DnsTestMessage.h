#pragma once
// Builds DNS answers byte by byte for the tests, so each case shows exactly
// which bytes the parser meets (compression pointers included).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class DnsTestMessage {
public:
    DnsTestMessage(uint16_t id, uint8_t flags1, uint8_t flags2, uint16_t qd, uint16_t an, uint16_t ns,
                   uint16_t ar)
    {
        Word(id);
        m_bytes.push_back(flags1);
        m_bytes.push_back(flags2);
        Word(qd);
        Word(an);
        Word(ns);
        Word(ar);
    }

    // Offset (from the header start) where the next bytes go.
    size_t Here() const { return m_bytes.size(); }

    // Labels of `dotted`, then a zero byte or, with pointTo >= 0, a pointer.
    size_t Name(const std::string& dotted, int pointTo = -1)
    {
        size_t at = Here();
        size_t start = 0;
        while (!dotted.empty() && start <= dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            m_bytes.push_back(static_cast<uint8_t>(dot - start));
            m_bytes.insert(m_bytes.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        if (pointTo >= 0)
            Pointer(static_cast<size_t>(pointTo));
        else
            m_bytes.push_back(0);
        return at;
    }
    void Pointer(size_t to) { Word(static_cast<uint16_t>(0xC000 | to)); }

    void Question(const std::string& name, uint16_t type = 15, uint16_t cls = 1)
    {
        Name(name);
        Word(type);
        Word(cls);
    }

    // Starts a record whose owner is already written; EndRecord sets RDLENGTH.
    void RecordHead(uint16_t type, uint16_t cls = 1, uint32_t ttl = 3600)
    {
        Word(type);
        Word(cls);
        Word(static_cast<uint16_t>(ttl >> 16));
        Word(static_cast<uint16_t>(ttl));
        m_rdlengthAt = Here();
        Word(0);
    }
    void EndRecord()
    {
        size_t len = Here() - m_rdlengthAt - 2;
        m_bytes[m_rdlengthAt] = static_cast<uint8_t>(len >> 8);
        m_bytes[m_rdlengthAt + 1] = static_cast<uint8_t>(len);
    }

    // Common records; the owner is given as a pointer to an earlier name.
    void Mx(size_t owner, uint16_t pref, const std::string& exchange, uint16_t cls = 1)
    {
        Pointer(owner);
        RecordHead(15, cls);
        Word(pref);
        Name(exchange);
        EndRecord();
    }
    void A(size_t owner, std::vector<uint8_t> address, uint16_t cls = 1)
    {
        Pointer(owner);
        RecordHead(1, cls);
        Raw(address);
        EndRecord();
    }

    void Word(uint16_t v)
    {
        m_bytes.push_back(static_cast<uint8_t>(v >> 8));
        m_bytes.push_back(static_cast<uint8_t>(v));
    }
    void Raw(const std::vector<uint8_t>& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

    std::vector<uint8_t>& Bytes() { return m_bytes; }

    // The TCP form: the two-byte length, then the message.
    std::vector<uint8_t> Tcp() const
    {
        std::vector<uint8_t> out{static_cast<uint8_t>(m_bytes.size() >> 8), static_cast<uint8_t>(m_bytes.size())};
        out.insert(out.end(), m_bytes.begin(), m_bytes.end());
        return out;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_rdlengthAt = 0;
};

// The biggest answer a server can send over TCP, 65,535 bytes, for
// "remote.test" MX: `exchangers` MX records, each exchanger named by a
// 15-byte label before a pointer to the question, then in the additional
// section the glue A records (127.x.y.1 for exchanger x*256+y) in the
// reverse order, so that every glue look-up meets every other record first,
// and a TXT record that fills the rest. Glue owners are written in full:
// a pointer reaches only the first 16 KiB.
inline DnsTestMessage BigMxAnswer(unsigned exchangers = 1000)
{
    DnsTestMessage m(2000, 0x81, 0x80, 1, static_cast<uint16_t>(exchangers), 0,
                     static_cast<uint16_t>(exchangers + 1));
    const size_t question = m.Here();
    m.Question("remote.test");
    auto label = [](unsigned i) {
        char text[24];
        std::snprintf(text, sizeof text, "mx%013u", i);
        return std::string(text);
    };
    for (unsigned i = 0; i < exchangers; ++i) {
        m.Pointer(question);
        m.RecordHead(15);
        m.Word(static_cast<uint16_t>(i % 50));
        m.Name(label(i), static_cast<int>(question));
        m.EndRecord();
    }
    for (unsigned i = exchangers; i-- > 0;) {
        m.Name(label(i), static_cast<int>(question));
        m.RecordHead(1);
        m.Raw({127, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1});
        m.EndRecord();
    }
    m.Pointer(question);
    m.RecordHead(16);
    while (m.Here() < 65535) {
        const size_t room = std::min<size_t>(65535 - m.Here() - 1, 255);
        m.Raw({static_cast<uint8_t>(room)});
        m.Raw(std::vector<uint8_t>(room, 'x'));
    }
    m.EndRecord();
    return m;
}

// The MX query for "remote.test" is 31 bytes in TCP form.
constexpr size_t kQuerySize = 2 + 12 + 13 + 4;

// An answer to the query with this id: MX records (preference, exchange,
// glue address or "" for none) for "remote.test".
inline std::vector<uint8_t> MxAnswer(uint16_t id,
                                     std::vector<std::tuple<uint16_t, std::string, std::string>> mx,
                                     uint8_t rcodeByte = 0x80, uint8_t flags = 0x81)
{
    uint16_t glue = 0;
    for (auto& [p, h, a] : mx)
        glue += !a.empty();
    DnsTestMessage m(id, flags, rcodeByte, 1, static_cast<uint16_t>(mx.size()), 0, glue);
    size_t q = m.Here();
    m.Question("remote.test");
    std::vector<size_t> names;
    for (auto& [pref, host, addr] : mx) {
        m.Pointer(q);
        m.RecordHead(15); // MX
        m.Word(pref);
        names.push_back(m.Name(host));
        m.EndRecord();
    }
    for (size_t i = 0; i < mx.size(); ++i) {
        const std::string& addr = std::get<2>(mx[i]);
        if (addr.empty())
            continue;
        in_addr in{};
        inet_pton(AF_INET, addr.c_str(), &in);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&in.s_addr);
        m.A(names[i], {b[0], b[1], b[2], b[3]});
    }
    return m.Tcp();
}

// A referral: no answers, NS records with glue for "remote.test".
inline std::vector<uint8_t> NsAnswer(uint16_t id, std::vector<std::pair<std::string, std::string>> servers)
{
    DnsTestMessage m(id, 0x80, 0x00, 1, 0, static_cast<uint16_t>(servers.size()),
                     static_cast<uint16_t>(servers.size()));
    size_t q = m.Here();
    m.Question("remote.test");
    std::vector<size_t> names;
    for (auto& [host, addr] : servers) {
        m.Pointer(q);
        m.RecordHead(2); // NS
        names.push_back(m.Name(host));
        m.EndRecord();
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        in_addr in{};
        inet_pton(AF_INET, servers[i].second.c_str(), &in);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&in.s_addr);
        m.A(names[i], {b[0], b[1], b[2], b[3]});
    }
    return m.Tcp();
}
