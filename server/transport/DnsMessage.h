#pragma once
// DNS messages in the TCP form of RFC 1035 (a two-byte length, then the
// message): building the MX query the resolver sends and reading the answer
// it gets back.
//
// An answer comes from the network, so every read of it is bounded by the
// bytes that arrived: a name, question or record that would reach past them
// is treated as absent, a compression pointer chain is cut after
// kDnsMaxPointers jumps (so a loop ends), and a name that would decode to more
// than kDnsMaxNameText characters does not decode. The section walks stop at
// the first entry that does not fit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr uint32_t DNS_INADDR_NONE = 0xFFFFFFFFu;
constexpr uint16_t DNS_PREFERENCE_A_ANSWER = 9999;

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_NS = 2;
constexpr uint16_t DNS_TYPE_MX = 15;
constexpr uint16_t DNS_CLASS_IN = 1;

constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxMessage = 65535; // the length prefix is 16 bits
constexpr int kDnsMaxPointers = 64;
constexpr size_t kDnsMaxNameText = 255;

// The offset just after the name that starts at `offset` in `bytes[0..size)`,
// or nothing when the name reaches past the end. A pointer ends the name.
std::optional<size_t> SkipDnsName(const uint8_t* bytes, size_t size, size_t offset);

// The name at `offset` from the header start as dotted text (the root name is
// ""). False when it reaches outside the message, loops or is too long.
bool DecodeDnsName(const uint8_t* header, size_t messageSize, size_t offset, std::string& text);

// An RFC 1035 character-string at bytes[0..size): its size (length byte
// included) and its text; used only for the log.
std::optional<size_t> GetCharStringSize(const uint8_t* bytes, size_t size);
std::string DecodeCharString(const uint8_t* bytes, size_t size);

std::optional<size_t> GetDnsQuestionSize(const uint8_t* bytes, size_t size);
std::optional<size_t> GetDnsRecordSize(const uint8_t* bytes, size_t size);

// Control characters of outside text are written as \xNN in log lines.
std::string DnsPrintable(const std::string& text);

// The base of every wire object: either its own heap copy of the bytes or a
// view of bytes that someone else keeps alive.
class DnsBuffer {
public:
    DnsBuffer() = default;
    DnsBuffer(const DnsBuffer& other) { CopyFrom(other); }
    DnsBuffer& operator=(const DnsBuffer& other);
    virtual ~DnsBuffer() = default;

    // Lengths are those of RFC 1035 (16 bits); only a message's TCP form
    // adds its two-byte prefix, so a length is kept wider than 16 bits.
    void Assign(const uint8_t* bytes, size_t length, bool owned);
    void CopyFrom(const DnsBuffer& other);

    const uint8_t* GetBytes() const { return m_pBytes; }
    size_t GetLength() const { return m_nLength; }
    bool IsOwned() const { return m_bOwned; }
    bool IsEmpty() const { return m_nLength == 0; }

protected:
    void Free();
    // Called after the bytes changed (not while the base is being built).
    virtual void BytesChanged() {}

    bool m_bOwned = true;
    const uint8_t* m_pBytes = nullptr;
    size_t m_nLength = 0;
    std::unique_ptr<uint8_t[]> m_own;
};

class DnsName : public DnsBuffer {
public:
    DnsName() = default;
    explicit DnsName(const std::string& dotted) { Encode(dotted); }
    // Labels are written as they stand; the text must fit one message.
    void Encode(const std::string& dotted);
};

// Where a received entry lies: the message it belongs to, for compression.
struct DnsMessageView {
    const uint8_t* header = nullptr;
    size_t size = 0; // bytes from the header start to the end of the message
};

class DnsQuestion : public DnsBuffer {
public:
    DnsQuestion() = default;
    DnsQuestion(const std::string& name, uint16_t qtype, uint16_t qclass);
    // A view (or owned copy) of the question at `bytes`, which lies inside
    // `message`; empty when it does not fit there.
    DnsQuestion(const uint8_t* bytes, const DnsMessageView& message, bool owned);

    std::string GetName() const;
    uint16_t GetType() const;
    uint16_t GetClass() const;
    std::string Dump() const;

private:
    size_t TypeOffset() const;
    bool HasFixedFields() const;

    DnsMessageView m_message;
    // Offset of TYPE, kept once computed for the bytes it was computed for.
    mutable int m_nTypeOffset = -1;
    mutable const uint8_t* m_pTypeFor = nullptr;
};

class DnsResourceRecord : public DnsBuffer {
public:
    DnsResourceRecord() = default;
    DnsResourceRecord(const uint8_t* bytes, const DnsMessageView& message, bool owned);

    // False when the owner name cannot be decoded.
    bool GetName(std::string& name) const;
    std::string GetName() const;
    uint16_t GetType() const;
    uint16_t GetClass() const;
    uint32_t GetTtl() const;
    uint16_t GetRdLength() const;
    const uint8_t* GetRData() const;
    std::string GetRDataText() const;
    std::string Dump() const; // two lines joined by "\n"

    // A name inside the RDATA at `rdataOffset`, decoded against the message.
    bool DecodeRDataName(size_t rdataOffset, std::string& name) const;

private:
    size_t TypeOffset() const;
    bool HasFixedFields() const;
    // The message the record lies in, or the record alone when it has none.
    DnsMessageView Context() const;

    DnsMessageView m_message;
    // Offset of TYPE, kept once computed for the bytes it was computed for.
    mutable int m_nTypeOffset = -1;
    mutable const uint8_t* m_pTypeFor = nullptr;
};

class DnsHeader {
public:
    DnsHeader() = default;
    explicit DnsHeader(const uint8_t* bytes); // copies 12 bytes

    void Set(uint16_t id, uint16_t qdcount, uint16_t ancount, uint16_t nscount, uint16_t arcount);

    uint16_t GetId() const { return Word(0); }
    bool IsResponse() const { return (m_bytes[2] & 0x80) != 0; }
    int GetOpcode() const { return (m_bytes[2] >> 3) & 0x0F; }
    bool IsAuthoritative() const { return (m_bytes[2] & 0x04) != 0; }
    bool IsRecursionDesired() const { return (m_bytes[2] & 0x01) != 0; }
    bool IsRecursionAvailable() const { return (m_bytes[3] & 0x80) != 0; }
    int GetRcode() const { return m_bytes[3] & 0x0F; }
    uint16_t GetQdCount() const { return Word(4); }
    uint16_t GetAnCount() const { return Word(6); }
    uint16_t GetNsCount() const { return Word(8); }
    uint16_t GetArCount() const { return Word(10); }

    const uint8_t* GetBytes() const { return m_bytes; }
    std::string Dump() const;

private:
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(m_bytes[at] << 8 | m_bytes[at + 1]); }
    uint8_t m_bytes[kDnsHeaderSize] = {};
};

// One next hop as the wire model finds it; the CInetServers overloads turn
// these into the message's records.
struct DnsHop {
    std::string host;
    uint32_t address = DNS_INADDR_NONE; // network byte order
    uint16_t preference = 0;
    bool operator==(const DnsHop&) const = default;
};

class DnsMessage : public DnsBuffer {
public:
    // Header, then the section objects in order (the header's counts say how
    // many belong to each section). False, leaving the message empty, when
    // the whole would not fit the 16-bit length.
    bool Assemble(const DnsHeader& header, const std::vector<const DnsBuffer*>& sections);

    // Takes an owned copy of a message in TCP form as it was received.
    void SetReceived(const uint8_t* bytes, size_t length) { Assign(bytes, length, true); }

    // The header, or nothing when the message is shorter than one.
    std::optional<DnsHeader> GetHeader() const;
    DnsMessageView View() const;

    // The i-th entry of a section as a view into this message; empty when i
    // is not below the section's count or the walk does not fit the bytes.
    DnsQuestion GetQuestion(unsigned i) const;
    DnsResourceRecord GetAnswer(unsigned i) const;
    DnsResourceRecord GetAuthority(unsigned i) const;
    DnsResourceRecord GetAdditional(unsigned i) const;

    // These append; they never clear or sort the list.
    void GetMxServers(const std::string& name, std::vector<DnsHop>& hops) const;
    void GetNsServers(const std::string& name, std::vector<DnsHop>& hops) const;
    void GetAServers(const std::string& name, std::vector<DnsHop>& hops) const;

    std::vector<std::string> DumpLines() const;
    void Dump() const; // to the DNS log

private:
    // One resource record as the single walk over the message found it.
    // Offsets are from the header start, so they stay right for a copy.
    struct Record {
        size_t offset = 0;
        size_t rdata = 0;
        uint16_t type = 0;
        uint16_t cls = 0;
        uint16_t rdlength = 0;
        bool ownerKnown = false; // the owner name decoded
        std::string owner;       // lower-cased for matching
    };
    // Lower-cased name -> the addresses of its A records (IN, 4 bytes), in
    // the order of a range of records.
    using AddressMap = std::unordered_map<std::string, std::vector<uint32_t>>;

    // The message is walked once when its bytes change: every question and
    // record that fits, in order, however many the header claims. Each
    // lookup then reads these instead of walking the bytes again (an answer
    // of thousands of records costs linear time, not cubic).
    void BytesChanged() override;
    DnsResourceRecord RecordAt(size_t index) const;
    // The records of a section that were found (the header's counts
    // applied to the walk, as the sections lie one after the other).
    std::pair<size_t, size_t> Section(unsigned before, unsigned count) const;
    bool IsInAddress(const Record& record) const;
    uint32_t AddressOf(const Record& record) const;
    AddressMap Addresses(std::pair<size_t, size_t> range) const;

    std::vector<size_t> m_questions;
    std::vector<Record> m_records;
};
