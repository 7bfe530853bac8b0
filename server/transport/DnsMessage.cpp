/*
 * Turns DNS messages into bytes and back. Assemble joins a header and encoded questions or records
 * behind a two-byte length; for received bytes, Assign ends in BytesChanged, which walks the
 * message once and stores the offset of each entry found. The section getters and the MX, NS and A
 * lookups then work from that index and cut it into sections by the header's counts. Questions and
 * records handed out by the getters are views into the message's bytes, so they must not outlive
 * it or a change of its bytes.
 */
#include "server/transport/DnsMessage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

uint16_t ReadWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widening each byte before the shift matters: a top byte of 0x80 or more shifted left by 24 as an
// int would reach the sign bit.
uint32_t ReadDword(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void WriteWord(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 1023 characters, so only short pieces go through here. Callers append decoded
// names with + instead.
std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Names are matched ignoring ASCII case, as DNS compares them.
std::string Lower(std::string text)
{
    // Works on the ASCII range alone, so the result does not depend on the locale and bytes above
    // 0x7F stay as they are.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

std::string DottedAddress(const uint8_t* p)
{
    return Format("%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

const char* TypeName(uint16_t type)
{
    static const char* const names[] = {nullptr,      "TYPE=A",    "TYPE=NS",   "TYPE=MD",   "TYPE=MF",
                                        "TYPE=CNAME", "TYPE=SOA",  "TYPE=MB",   "TYPE=MG",   "TYPE=MR",
                                        "TYPE=NULL",  "TYPE=WKS",  "TYPE=PTR",  "TYPE=HINFO", "TYPE=MINFO",
                                        "TYPE=MX",    "TYPE=TXT"};
    // The table is indexed by the type value, so its order must not change. Index 0 holds nullptr,
    // which makes TypeText print "TYPE=0" just as it does for a number with no name.
    if (type < sizeof names / sizeof names[0])
        return names[type];
    switch (type) {
    case 252: return "QTYPE=AXFR";
    case 253: return "QTYPE=MAILB";
    case 254: return "QTYPE=MAILA";
    case 255: return "QTYPE=ALL";
    }
    return nullptr;
}

std::string TypeText(uint16_t type)
{
    const char* name = TypeName(type);
    return name ? name : Format("TYPE=%u", type);
}

std::string ClassText(uint16_t cls)
{
    switch (cls) {
    case 1: return "CLASS=IN";
    case 2: return "CLASS=CS";
    case 3: return "CLASS=CH";
    case 4: return "CLASS=HS";
    case 255: return "QCLASS=ALL";
    }
    return Format("CLASS=%u", cls);
}

std::string OpcodeText(int opcode)
{
    static const char* const names[] = {"OPCODE_QUERY", "OPCODE_IQUERY", "OPCODE_STATUS"};
    return opcode < 3 ? names[opcode] : Format("OPCODE=%d", opcode);
}

std::string RcodeText(int rcode)
{
    static const char* const names[] = {"RCODE_NO_ERROR",       "RCODE_FORMAT_ERROR",
                                        "RCODE_SERVER_FAILURE", "RCODE_NAME_ERROR",
                                        "RCODE_NOT_IMPLEMENTED", "RCODE_REFUSED"};
    return rcode < 6 ? names[rcode] : Format("RCODE=%d", rcode);
}

} // namespace

// Written here, not taken from the log, so the DNS parser builds on its own
// (the fuzz target links it without the log).
std::string DnsPrintable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, where a signed
    // char would compare below 0x20. A newline becomes the four characters \x0A, so outside text
    // cannot break a log line.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            out += Format("\\x%02X", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// ---------------------------------------------------------------- names

std::optional<size_t> SkipDnsName(const uint8_t* bytes, size_t size, size_t offset)
{
    // Steps from length byte to length byte without following pointers. For 3 'w' 'w' 'w' 0 at
    // offset 0 the offset goes to 4, finds the zero and returns 5. A label that runs past the end
    // pushes the offset beyond size, which ends the loop with nothing.
    while (offset < size) {
        uint8_t len = bytes[offset];
        if (len == 0)
            return offset + 1;
        // The two top bits mark a compression pointer of two bytes. It closes the name, so the
        // next field starts right after it, wherever the pointer leads.
        if (len >= 192)
            return offset + 2 <= size ? std::optional<size_t>(offset + 2) : std::nullopt;
        offset += len + 1u;
    }
    return std::nullopt;
}

// Collects labels, each followed by a dot, and drops the last dot at the end. After a failure the
// text may hold the labels read so far, so callers must look at the result first.
bool DecodeDnsName(const uint8_t* header, size_t messageSize, size_t offset, std::string& text)
{
    text.clear();
    int jumps = 0;
    for (;;) {
        if (offset >= messageSize)
            return false;
        uint8_t len = header[offset];
        if (len >= 192) {
            // Both pointer bytes must be present before the word is read. The jump count is what
            // ends a chain that points back to itself: 64 jumps are followed and the next one
            // fails.
            if (offset + 2 > messageSize || ++jumps > kDnsMaxPointers)
                return false;
            // Masks off the two marker bits, leaving an offset from the header start: C0 0C gives
            // 12, the first byte after the header. The new offset is checked at the top of the
            // loop.
            offset = ReadWord(header + offset) & 0x3FFF;
            continue;
        }
        if (len == 0)
            break;
        // Labels 64..191 are not standard; read them as plain lengths as the
        // encoder would have written them.
        if (offset + 1 + len > messageSize || text.size() + len + 1 > kDnsMaxNameText + 1)
            return false;
        text.append(reinterpret_cast<const char*>(header + offset + 1), len);
        text += '.';
        offset += len + 1u;
    }
    if (!text.empty())
        text.pop_back();
    return true;
}

std::optional<size_t> GetCharStringSize(const uint8_t* bytes, size_t size)
{
    // The empty case is tested first because the second test reads the length byte.
    if (size < 1 || size < 1u + bytes[0])
        return std::nullopt;
    return 1u + bytes[0];
}

std::string DecodeCharString(const uint8_t* bytes, size_t size)
{
    if (!GetCharStringSize(bytes, size))
        return {};
    return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
}

std::optional<size_t> GetDnsQuestionSize(const uint8_t* bytes, size_t size)
{
    auto end = SkipDnsName(bytes, size, 0);
    // TYPE and CLASS take two bytes each after the name. A name of 6 bytes makes a question of 10.
    if (!end || *end + 4 > size)
        return std::nullopt;
    return *end + 4;
}

std::optional<size_t> GetDnsRecordSize(const uint8_t* bytes, size_t size)
{
    auto end = SkipDnsName(bytes, size, 0);
    // Ten fixed bytes follow the name: TYPE at 0, CLASS at 2, TTL at 4 and RDLENGTH at 8. They
    // must be known to fit before RDLENGTH is read.
    if (!end || *end + 10 > size)
        return std::nullopt;
    // An A record whose owner is a two-byte pointer measures 2 + 10 + 4 = 16 bytes.
    size_t total = *end + 10 + ReadWord(bytes + *end + 8);
    if (total > size)
        return std::nullopt;
    return total;
}

// ---------------------------------------------------------------- buffer

DnsBuffer& DnsBuffer::operator=(const DnsBuffer& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

// Does not call BytesChanged, so a caller that leaves the object empty has to do that itself, or a
// derived class keeps an index of bytes that are gone.
void DnsBuffer::Free()
{
    m_own.reset();
    m_pBytes = nullptr;
    m_nLength = 0;
    m_bOwned = true;
}

// With owned false only the pointer is kept, and the caller's bytes must outlive this object. An
// owned buffer of length 0 has a null byte pointer.
void DnsBuffer::Assign(const uint8_t* bytes, size_t length, bool owned)
{
    // Copy before freeing: the bytes may lie in what this object owns.
    std::unique_ptr<uint8_t[]> copy;
    if (owned && length > 0) {
        copy = std::make_unique<uint8_t[]>(length);
        std::memcpy(copy.get(), bytes, length);
    }
    Free();
    m_bOwned = owned;
    m_own = std::move(copy);
    m_pBytes = owned ? m_own.get() : bytes;
    m_nLength = length;
    // Comes last because an override reads the new pointer and length. When the base is being
    // copy-constructed the call reaches the empty base version; a copied message gets its index
    // from the member copy instead.
    BytesChanged();
}

// The copy owns its bytes even when the source is only a view, so it can outlive the message the
// source pointed into.
void DnsBuffer::CopyFrom(const DnsBuffer& other)
{
    Assign(other.m_pBytes, other.m_nLength, true);
}

// Uses the fact that each dot sits exactly where the next label's length byte belongs, so the text
// is shifted by one and the dots are overwritten. "a.bc" has 4 characters and gives 6 bytes: 1 'a'
// 2 'b' 'c' 0.
void DnsName::Encode(const std::string& dotted)
{
    Free();
    size_t textLength = dotted.size();
    if (textLength > 0 && dotted.back() == '.')
        --textLength; // a final dot adds no empty label
    // Two bytes are kept back for the first length byte and the closing zero; longer text is cut
    // to 65533 characters.
    if (textLength + 2 > kDnsMaxMessage)
        textLength = kDnsMaxMessage - 2;
    size_t length = textLength + 2;
    std::vector<uint8_t> out(length);
    size_t lengthAt = 0, count = 0;
    for (size_t i = 0; i < textLength; ++i) {
        if (dotted[i] == '.') {
            // A label's length is known only at its end, so it is written back at lengthAt, and
            // the dot's own position becomes the place for the next one.
            out[lengthAt] = static_cast<uint8_t>(count);
            lengthAt = i + 1;
            count = 0;
        } else {
            out[i + 1] = static_cast<uint8_t>(dotted[i]);
            ++count;
        }
    }
    // The last label has no dot after it, so its length is filled in here.
    out[lengthAt] = static_cast<uint8_t>(count);
    out[length - 1] = 0;
    // The root name "" (or ".") is the single zero byte.
    if (textLength == 0)
        length = 1;
    Assign(out.data(), length, true);
}

// ---------------------------------------------------------------- question

DnsQuestion::DnsQuestion(const std::string& name, uint16_t qtype, uint16_t qclass)
{
    DnsName encoded(name);
    // Leaves room for the four bytes of TYPE and CLASS within the largest message.
    size_t nameLength = std::min<size_t>(encoded.GetLength(), kDnsMaxMessage - 4);
    std::vector<uint8_t> out(nameLength + 4);
    std::memcpy(out.data(), encoded.GetBytes(), nameLength);
    WriteWord(&out[nameLength], qtype);
    WriteWord(&out[nameLength + 2], qclass);
    Assign(out.data(), out.size(), true);
}

DnsQuestion::DnsQuestion(const uint8_t* bytes, const DnsMessageView& message, bool owned)
    : m_message(message)
{
    // The pointer must lie inside the message, since the distance to the message end computed next
    // would otherwise be meaningless. On a failed check the object stays empty.
    if (!bytes || bytes < message.header || bytes >= message.header + message.size)
        return;
    size_t avail = message.header + message.size - bytes;
    auto size = GetDnsQuestionSize(bytes, avail);
    if (size)
        Assign(bytes, *size, owned);
}

size_t DnsQuestion::TypeOffset() const
{
    // TYPE and CLASS are the last four bytes of a question, so no walk over the name is needed.
    // The length must be at least 4, which callers establish through HasFixedFields. A changed
    // byte pointer makes the kept offset void.
    if (m_nTypeOffset < 0 || m_pTypeFor != m_pBytes) {
        m_nTypeOffset = static_cast<int>(m_nLength - 4);
        m_pTypeFor = m_pBytes;
    }
    return static_cast<size_t>(m_nTypeOffset);
}

// The shortest question is the root name's single zero byte plus TYPE and CLASS, 5 bytes.
bool DnsQuestion::HasFixedFields() const { return m_nLength >= 5; }

std::string DnsQuestion::GetName() const
{
    std::string name;
    if (!HasFixedFields())
        return name;
    // A view is decoded against the whole message because its name may point to earlier bytes. A
    // question built from text has no message and is decoded from its own bytes, with the four
    // fixed ones left out.
    if (m_message.header && m_bOwned == false)
        DecodeDnsName(m_message.header, m_message.size, m_pBytes - m_message.header, name);
    else
        DecodeDnsName(m_pBytes, m_nLength - 4, 0, name);
    return name;
}

uint16_t DnsQuestion::GetType() const { return HasFixedFields() ? ReadWord(m_pBytes + TypeOffset()) : 0; }
uint16_t DnsQuestion::GetClass() const { return HasFixedFields() ? ReadWord(m_pBytes + TypeOffset() + 2) : 0; }

std::string DnsQuestion::Dump() const
{
    return "DnsQuestion: name='" + DnsPrintable(GetName()) + "', " + TypeText(GetType()) + ", " +
           ClassText(GetClass());
}

// ---------------------------------------------------------------- record

DnsResourceRecord::DnsResourceRecord(const uint8_t* bytes, const DnsMessageView& message, bool owned)
    : m_message(message)
{
    if (!bytes || bytes < message.header || bytes >= message.header + message.size)
        return;
    size_t avail = message.header + message.size - bytes;
    auto size = GetDnsRecordSize(bytes, avail);
    if (size)
        Assign(bytes, *size, owned);
}

DnsMessageView DnsResourceRecord::Context() const
{
    // A copy no longer lies inside the message it came from.
    if (m_message.header && !m_bOwned)
        return m_message;
    return {m_pBytes, m_nLength};
}

size_t DnsResourceRecord::TypeOffset() const
{
    if (m_nTypeOffset < 0 || m_pTypeFor != m_pBytes) {
        // When the name does not end inside the bytes the offset becomes the full length, which
        // makes the room check in HasFixedFields fail.
        m_nTypeOffset = static_cast<int>(SkipDnsName(m_pBytes, m_nLength, 0).value_or(m_nLength));
        m_pTypeFor = m_pBytes;
    }
    return static_cast<size_t>(m_nTypeOffset);
}

// Bytes put in with Assign need not be a whole record: nothing is read
// unless the fixed fields and the RDATA lie inside them.
bool DnsResourceRecord::HasFixedFields() const
{
    if (IsEmpty() || TypeOffset() + 10 > m_nLength)
        return false;
    // RDLENGTH may be read only after the check above has shown that it is present. The getters
    // rely on this function and return 0 or null when it is false.
    return TypeOffset() + 10 + ReadWord(m_pBytes + TypeOffset() + 8) <= m_nLength;
}

bool DnsResourceRecord::GetName(std::string& name) const
{
    name.clear();
    if (!HasFixedFields())
        return false;
    DnsMessageView ctx = Context();
    // For a record that stands alone the context starts at the record itself, so the offset is 0.
    return DecodeDnsName(ctx.header, ctx.size, m_pBytes - ctx.header, name);
}

std::string DnsResourceRecord::GetName() const
{
    std::string name;
    GetName(name);
    return name;
}

uint16_t DnsResourceRecord::GetType() const { return HasFixedFields() ? ReadWord(m_pBytes + TypeOffset()) : 0; }
uint16_t DnsResourceRecord::GetClass() const
{
    return HasFixedFields() ? ReadWord(m_pBytes + TypeOffset() + 2) : 0;
}
uint32_t DnsResourceRecord::GetTtl() const { return HasFixedFields() ? ReadDword(m_pBytes + TypeOffset() + 4) : 0; }
uint16_t DnsResourceRecord::GetRdLength() const
{
    return HasFixedFields() ? ReadWord(m_pBytes + TypeOffset() + 8) : 0;
}
const uint8_t* DnsResourceRecord::GetRData() const
{
    return HasFixedFields() ? m_pBytes + TypeOffset() + 10 : nullptr;
}

// Only the start of the name has to lie inside the RDATA. The decoding itself is bounded by the
// context, since a compressed name continues elsewhere in the message.
bool DnsResourceRecord::DecodeRDataName(size_t rdataOffset, std::string& name) const
{
    name.clear();
    if (!HasFixedFields() || rdataOffset >= GetRdLength())
        return false;
    DnsMessageView ctx = Context();
    return DecodeDnsName(ctx.header, ctx.size, GetRData() + rdataOffset - ctx.header, name);
}

std::string DnsResourceRecord::GetRDataText() const
{
    // A record without valid fixed fields reports type 0, which has no case below, so the null
    // RDATA pointer that goes with it is not read.
    const uint16_t type = GetType();
    const uint8_t* rdata = GetRData();
    const size_t rdlength = GetRdLength();
    std::string name;
    // Serves the types whose RDATA holds a single name; at is the name's offset within the RDATA.
    auto named = [&](const char* label, size_t at) {
        if (!DecodeRDataName(at, name))
            return std::string(label) + ": <malformed>";
        return Format("%s: '", label) + DnsPrintable(name) + "'";
    };
    switch (type) {
    case 1:
        return rdlength >= 4 ? "ADDRESS: IN_ADDR='" + DottedAddress(rdata) + "'" : "ADDRESS: <malformed>";
    case 2: return named("NSDNAME", 0);
    case 3:
    case 4:
    case 7: return named("MADNAME", 0);
    case 5: return named("CNAME", 0);
    case 8: return named("MGMNAME", 0);
    case 9: return named("NEWNAME", 0);
    case 11:
        // Four address bytes and one protocol byte are required; the bitmap takes the rest and may
        // be empty.
        if (rdlength < 5)
            return "ADDRESS: <malformed>";
        return "ADDRESS: IN_ADDR='" + DottedAddress(rdata) + "'" + Format("PROTOCOL=%d, ", rdata[4]) +
               Format("<BITMAP> ptr=%p, len=%d", static_cast<const void*>(rdata + 5), int(rdlength - 5));
    case 12: return named("PTRDNAME", 0);
    case 13: {
        // Two character-strings lie back to back, and the size of the first gives the start of the
        // second. If the first is 3 'x' '8' '6', cpuSize is 4 and the second is checked against
        // the bytes that remain.
        auto cpuSize = GetCharStringSize(rdata, rdlength);
        if (!cpuSize || !GetCharStringSize(rdata + *cpuSize, rdlength - *cpuSize))
            return "CPU: <malformed>";
        return "CPU: ch_str: '" + DnsPrintable(DecodeCharString(rdata, rdlength)) + "'" + "OS: ch_str: '" +
               DnsPrintable(DecodeCharString(rdata + *cpuSize, rdlength - *cpuSize)) + "'\n";
    }
    case 15:
        // Two preference bytes come before the name, so at least one more byte is needed for it.
        if (rdlength < 3 || !DecodeRDataName(2, name))
            return "PREFERENCE: <malformed>";
        return Format("PREFERENCE=%d, EXCHANGE name: ", ReadWord(rdata)) + DnsPrintable(name);
    case 16:
        // Only the first character-string of the RDATA is shown, even if more follow.
        if (!GetCharStringSize(rdata, rdlength))
            return "TXT_DATA: <malformed>";
        return "TXT_DATA: ch_str: '" + DnsPrintable(DecodeCharString(rdata, rdlength)) + "'";
    }
    return TypeText(type) + " ????? Unexpected type";
}

std::string DnsResourceRecord::Dump() const
{
    std::string name = "<malformed>";
    GetName(name);
    return "DnsResourceRecord: name='" + DnsPrintable(name) + "', " + TypeText(GetType()) + ", " +
           ClassText(GetClass()) +
           Format(", TTL=%ld, RDATA=%p, RDLENGTH=%d,", static_cast<long>(GetTtl()),
                  static_cast<const void*>(GetRData()), GetRdLength()) +
           "\n            " + GetRDataText();
}

// ---------------------------------------------------------------- header

DnsHeader::DnsHeader(const uint8_t* bytes) { std::memcpy(m_bytes, bytes, kDnsHeaderSize); }

// Writes all 12 bytes, so nothing of an earlier header stays behind. The counts are taken as given
// and must match the entries later passed to Assemble.
void DnsHeader::Set(uint16_t id, uint16_t qdcount, uint16_t ancount, uint16_t nscount, uint16_t arcount)
{
    WriteWord(m_bytes, id);
    m_bytes[2] = 0x01; // recursion desired, a standard query
    m_bytes[3] = 0x00;
    WriteWord(m_bytes + 4, qdcount);
    WriteWord(m_bytes + 6, ancount);
    WriteWord(m_bytes + 8, nscount);
    WriteWord(m_bytes + 10, arcount);
}

std::string DnsHeader::Dump() const
{
    // The temporary strings behind c_str() live until the whole return expression is done, so the
    // pointers hold for the call.
    return Format("DnsHeader: ID=%d, %s, %s, %s, %s,\n           %s, %s, QDCOUNT=%d, ANCOUNT=%d, "
                  "NSCOUNT=%d, ARCOUNT=%d",
                  GetId(), IsResponse() ? "QR_RESPONSE" : "QR_QUERY", OpcodeText(GetOpcode()).c_str(),
                  IsAuthoritative() ? "Authoritative Answer" : "NON Authoritative Answer",
                  IsRecursionDesired() ? "Recursion Desired" : "Recursion NON Desired",
                  IsRecursionAvailable() ? "Recursion Available" : "Recursion NON Available",
                  RcodeText(GetRcode()).c_str(), GetQdCount(), GetAnCount(), GetNsCount(), GetArCount());
}

// ---------------------------------------------------------------- message

bool DnsMessage::Assemble(const DnsHeader& header, const std::vector<const DnsBuffer*>& sections)
{
    // The total includes the two prefix bytes, while the limit and the prefix value do not. A
    // header with one 10-byte question gives a total of 24 and a prefix of 22.
    size_t total = 2 + kDnsHeaderSize;
    for (const DnsBuffer* part : sections)
        total += part->GetLength();
    if (total - 2 > kDnsMaxMessage) {
        Free();
        // Free gives no notice, so the index of the previous message has to be cleared here.
        BytesChanged();
        return false;
    }
    std::vector<uint8_t> out(total);
    std::memcpy(&out[2], header.GetBytes(), kDnsHeaderSize);
    size_t at = 2 + kDnsHeaderSize;
    for (const DnsBuffer* part : sections) {
        if (part->GetLength())
            std::memcpy(&out[at], part->GetBytes(), part->GetLength());
        at += part->GetLength();
    }
    WriteWord(out.data(), static_cast<uint16_t>(total - 2));
    // The new bytes are complete in a separate buffer before the old ones go, so the sections may
    // be views into this same message.
    Assign(out.data(), total, true);
    return true;
}

DnsMessageView DnsMessage::View() const
{
    // Up to two bytes there is at most a prefix and no message. The view's size comes from the
    // bytes held, not from the prefix value.
    if (!m_pBytes || m_nLength <= 2)
        return {};
    return {m_pBytes + 2, m_nLength - 2};
}

std::optional<DnsHeader> DnsMessage::GetHeader() const
{
    DnsMessageView view = View();
    if (view.size < kDnsHeaderSize)
        return std::nullopt;
    return DnsHeader(view.header);
}

void DnsMessage::BytesChanged()
{
    // Cleared before anything can return, so a message too short for a header ends with an empty
    // index.
    m_questions.clear();
    m_records.clear();
    auto header = GetHeader();
    if (!header)
        return;
    const DnsMessageView view = View();
    size_t at = kDnsHeaderSize;
    for (unsigned i = 0; i < header->GetQdCount() && at < view.size; ++i) {
        auto size = GetDnsQuestionSize(view.header + at, view.size - at);
        if (!size)
            return; // nothing after a broken question can be found
        m_questions.push_back(at);
        at += *size;
    }
    // Answers, authorities and additionals share one layout and follow one another, so one loop
    // covers them. The sum can reach 196605, more than 16 bits hold.
    const size_t claimed = size_t{header->GetAnCount()} + header->GetNsCount() + header->GetArCount();
    for (size_t i = 0; i < claimed && at < view.size; ++i) {
        auto size = GetDnsRecordSize(view.header + at, view.size - at);
        if (!size)
            return;
        Record record;
        record.offset = at;
        // The name was already skipped successfully inside GetDnsRecordSize, so there is a value
        // to dereference. For a record at 22 whose owner is a two-byte pointer, fixed is 24 and
        // the RDATA starts at 34.
        const size_t fixed = *SkipDnsName(view.header + at, view.size - at, 0) + at;
        record.type = ReadWord(view.header + fixed);
        record.cls = ReadWord(view.header + fixed + 2);
        record.rdlength = ReadWord(view.header + fixed + 8);
        record.rdata = fixed + 10;
        // A record whose owner does not decode is still stored. Leaving it out would shift later
        // records into the wrong section; the lookups skip it through ownerKnown.
        record.ownerKnown = DecodeDnsName(view.header, view.size, at, record.owner);
        record.owner = Lower(std::move(record.owner));
        m_records.push_back(std::move(record));
        at += *size;
    }
}

// Gives a half-open index range cut to the records really found. With 2 answers and 3 authorities
// claimed but 4 records found, the authorities are Section(2, 3) = {2, 4}. A section that starts
// past the end comes out empty.
std::pair<size_t, size_t> DnsMessage::Section(unsigned before, unsigned count) const
{
    const size_t first = std::min<size_t>(before, m_records.size());
    return {first, std::min<size_t>(size_t{before} + count, m_records.size())};
}

DnsResourceRecord DnsMessage::RecordAt(size_t index) const
{
    // The index must be below the number of records found. The result is a view returned without a
    // copy; a copy would own its bytes and lose the message that its name pointers refer to.
    return DnsResourceRecord(View().header + m_records[index].offset, View(), false);
}

DnsQuestion DnsMessage::GetQuestion(unsigned i) const
{
    if (i >= m_questions.size())
        return {};
    return DnsQuestion(View().header + m_questions[i], View(), false);
}

DnsResourceRecord DnsMessage::GetAnswer(unsigned i) const
{
    auto header = GetHeader();
    // Without a header the range is {0, 0}, so the comparison fails for every i and an empty
    // record is returned.
    auto [first, end] = header ? Section(0, header->GetAnCount()) : std::pair<size_t, size_t>{};
    return first + i < end ? RecordAt(first + i) : DnsResourceRecord();
}

DnsResourceRecord DnsMessage::GetAuthority(unsigned i) const
{
    auto header = GetHeader();
    auto [first, end] =
        header ? Section(header->GetAnCount(), header->GetNsCount()) : std::pair<size_t, size_t>{};
    return first + i < end ? RecordAt(first + i) : DnsResourceRecord();
}

DnsResourceRecord DnsMessage::GetAdditional(unsigned i) const
{
    auto header = GetHeader();
    auto [first, end] = header ? Section(header->GetAnCount() + header->GetNsCount(), header->GetArCount())
                               : std::pair<size_t, size_t>{};
    return first + i < end ? RecordAt(first + i) : DnsResourceRecord();
}

// The exact length of 4 is what keeps the copy in AddressOf within the RDATA, so AddressOf must be
// called only for records that pass here.
bool DnsMessage::IsInAddress(const Record& record) const
{
    return record.ownerKnown && record.type == DNS_TYPE_A && record.cls == DNS_CLASS_IN &&
           record.rdlength == 4;
}

uint32_t DnsMessage::AddressOf(const Record& record) const
{
    uint32_t address;
    // The RDATA can start at an odd address, so the value is copied rather than read through a
    // uint32_t pointer.
    std::memcpy(&address, View().header + record.rdata, 4); // kept in network order
    return address;
}

DnsMessage::AddressMap DnsMessage::Addresses(std::pair<size_t, size_t> range) const
{
    AddressMap addresses;
    for (size_t i = range.first; i < range.second; ++i) {
        if (IsInAddress(m_records[i]))
            addresses[m_records[i].owner].push_back(AddressOf(m_records[i]));
    }
    return addresses;
}

namespace {

// The first glue address of a host, or none.
uint32_t Glue(const std::unordered_map<std::string, std::vector<uint32_t>>& glue, const std::string& host)
{
    auto found = glue.find(Lower(host));
    // Addresses creates a map entry only when it adds an address, so a list that is found has a
    // first element.
    return found == glue.end() ? DNS_INADDR_NONE : found->second.front();
}

} // namespace

void DnsMessage::GetMxServers(const std::string& name, std::vector<DnsHop>& hops) const
{
    auto header = GetHeader();
    if (!header)
        return;
    const std::string wanted = Lower(name);
    // Built once before the loop, so each exchange costs one map lookup instead of a scan of the
    // additional records.
    const AddressMap glue =
        Addresses(Section(header->GetAnCount() + header->GetNsCount(), header->GetArCount()));
    const DnsMessageView view = View();
    auto [first, end] = Section(0, header->GetAnCount());
    for (size_t i = first; i < end; ++i) {
        const Record& record = m_records[i];
        std::string exchange;
        if (record.type != DNS_TYPE_MX || record.cls != DNS_CLASS_IN || !record.ownerKnown ||
            record.owner != wanted)
            continue;
        if (record.rdlength < 3 || !DecodeDnsName(view.header, view.size, record.rdata + 2, exchange))
            continue;
        DnsHop hop;
        hop.host = exchange;
        hop.preference = ReadWord(view.header + record.rdata);
        // A hop is added even without glue; its address is then DNS_INADDR_NONE, and the caller
        // has to resolve the host.
        hop.address = Glue(glue, exchange);
        hops.push_back(hop);
    }
}

void DnsMessage::GetNsServers(const std::string& name, std::vector<DnsHop>& hops) const
{
    auto header = GetHeader();
    if (!header)
        return;
    const std::string wanted = Lower(name);
    // Addresses can come from the answer section as well as from glue, so each gets its own map,
    // keyed by lower-cased host.
    const AddressMap answers = Addresses(Section(0, header->GetAnCount()));
    const AddressMap glue =
        Addresses(Section(header->GetAnCount() + header->GetNsCount(), header->GetArCount()));
    const DnsMessageView view = View();
    auto [first, end] = Section(header->GetAnCount(), header->GetNsCount());
    std::unordered_set<std::string> listed;
    for (size_t i = first; i < end; ++i) {
        const Record& record = m_records[i];
        std::string server;
        if (record.type != DNS_TYPE_NS || record.cls != DNS_CLASS_IN || !record.ownerKnown ||
            record.owner != wanted)
            continue;
        if (record.rdlength < 1 || !DecodeDnsName(view.header, view.size, record.rdata, server))
            continue;
        // A server named again adds nothing: its addresses are listed
        // already (and listing them per NS record would grow with the
        // square of an answer's records).
        const std::string key = Lower(server);
        // Only a server whose name decoded gets this far, so a broken NS record does not block a
        // later good one for the same host.
        if (!listed.insert(key).second)
            continue;
        // The server's own A answers first, then its glue.
        auto own = answers.find(key);
        // The end test stands before the size test because own may not point to an entry. A server
        // with two A answers and one glue address yields three hops, with preferences 9999, 9999
        // and 0.
        for (size_t k = 0; own != answers.end() && k < own->second.size(); ++k) {
            if (own->second[k] != DNS_INADDR_NONE)
                hops.push_back({server, own->second[k], DNS_PREFERENCE_A_ANSWER});
        }
        DnsHop hop;
        hop.host = server;
        hop.address = Glue(glue, server);
        // Unlike an MX host, a server with no known address adds no hop.
        if (hop.address != DNS_INADDR_NONE)
            hops.push_back(hop);
    }
}

void DnsMessage::GetAServers(const std::string& name, std::vector<DnsHop>& hops) const
{
    auto header = GetHeader();
    if (!header)
        return;
    const std::string wanted = Lower(name);
    auto [first, end] = Section(0, header->GetAnCount());
    for (size_t i = first; i < end; ++i) {
        const Record& record = m_records[i];
        if (!IsInAddress(record) || record.owner != wanted)
            continue;
        DnsHop hop;
        // Keeps the caller's spelling of the name, not the lower-cased owner.
        hop.host = name;
        hop.preference = DNS_PREFERENCE_A_ANSWER;
        hop.address = AddressOf(record);
        if (hop.address != DNS_INADDR_NONE)
            hops.push_back(hop);
    }
}

std::vector<std::string> DnsMessage::DumpLines() const
{
    std::vector<std::string> lines;
    lines.push_back("=============== DnsMessage ===============");
    auto header = GetHeader();
    if (header) {
        lines.push_back(header->Dump());
        lines.push_back("========== Questions");
        for (unsigned i = 0; i < header->GetQdCount(); ++i) {
            DnsQuestion question = GetQuestion(i);
            // The header may claim far more entries than were found, so the first empty one ends
            // the list. The record loop below does the same.
            if (question.IsEmpty())
                break;
            lines.push_back(question.Dump());
        }
        struct Section {
            const char* title;
            unsigned count;
            DnsResourceRecord (DnsMessage::*get)(unsigned) const;
        } sections[] = {{"========== Answers", header->GetAnCount(), &DnsMessage::GetAnswer},
                        {"========== Authoritys", header->GetNsCount(), &DnsMessage::GetAuthority},
                        {"========== Additionals", header->GetArCount(), &DnsMessage::GetAdditional}};
        for (const Section& section : sections) {
            lines.push_back(section.title);
            for (unsigned i = 0; i < section.count; ++i) {
                // Goes through the public getters, so the log shows the same split into sections
                // that callers see. An element added here contains line breaks of its own.
                DnsResourceRecord record = (this->*section.get)(i);
                if (record.IsEmpty())
                    break;
                lines.push_back(record.Dump());
            }
        }
    }
    lines.push_back("============= DnsMessage == end ==========");
    return lines;
}
