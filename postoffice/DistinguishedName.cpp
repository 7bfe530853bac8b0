/*
 * Turns distinguished names into archive bytes and into an escaped text, and reads both back.
 * Serialize on a name passes down to its relative names and from there to their attribute values,
 * with one parts budget shared across the whole load. ToText walks the same tree to write the
 * text, while FromText drives a cursor over the text through one helper per level. FromText then
 * writes its result out again with ToText and accepts the input only if the two match, so a change
 * to the writer also changes what the reader accepts.
 */
#include "postoffice/DistinguishedName.h"

#include "platform/Exceptions.h"

#include <string_view>

TW_IMPLEMENT_SERIAL(CAttributeValue, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)
TW_IMPLEMENT_SERIAL(CRelativeDN, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)

namespace {

// The least bytes an element takes: reserved byte, empty text, and a count
// or two more one-byte fields.
constexpr uint64_t kMinRelativeNameBytes = 4;
constexpr uint64_t kMinAttributeValueBytes = 4;

// Must equal the initial m_strKind of CRelativeDN: ToText leaves this kind out, and the reader
// then keeps the initial value.
const char kDefaultKind[] = "Set";
// Shared by writer and reader. None of these is a hex digit, so the character after a backslash
// tells the two escape forms apart.
const char kSpecials[] = "\\,+=;[]";
const char kHex[] = "0123456789ABCDEF";

void ReadReserved(CArchive& ar)
{
    uint8_t reserved = 0;
    ar >> reserved;
    if (reserved != 0)
        CArchiveException::Throw(CArchiveException::generic);
}

void AppendEscaped(std::string& out, const std::string& text)
{
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex: 0xE9 becomes "\E9" (14,
    // then 9).
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            if (std::string_view(kSpecials).find(static_cast<char>(c)) != std::string_view::npos)
                out += '\\';
            out += static_cast<char>(c);
        }
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A cursor over a text form; every Read stops at the first unescaped special
// character or the end.
class DnTextReader {
public:
    explicit DnTextReader(const std::string& text) : m_text(text) {}

    bool AtEnd() const { return m_pos == m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    bool Take(char c)
    {
        // Peek gives '\0' at the end too, so AtEnd is needed to tell the end from a real zero
        // byte.
        if (Peek() != c || AtEnd())
            return false;
        ++m_pos;
        return true;
    }

    // Decodes up to an unescaped special character and leaves that for the caller to judge. False
    // means only a broken escape; an empty result is allowed.
    bool ReadEscaped(std::string& out)
    {
        out.clear();
        while (!AtEnd()) {
            char c = m_text[m_pos];
            if (c != '\\') {
                if (std::string_view(kSpecials).find(c) != std::string_view::npos)
                    return true;
                out += c;
                ++m_pos;
                continue;
            }
            if (m_pos + 1 >= m_text.size())
                return false;
            char next = m_text[m_pos + 1];
            if (std::string_view(kSpecials).find(next) != std::string_view::npos) {
                out += next;
                m_pos += 2;
                continue;
            }
            if (m_pos + 2 >= m_text.size())
                return false;
            int hi = HexDigit(next), lo = HexDigit(m_text[m_pos + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            m_pos += 3;
        }
        return true;
    }

    bool ReadTag(uint8_t& tag)
    {
        unsigned value = 0;
        size_t start = m_pos;
        // Stops after three digits, so value cannot overflow; a fourth digit stays unread and
        // makes FromText fail at its separator check.
        while (!AtEnd() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9' && m_pos - start < 3)
            value = value * 10 + static_cast<unsigned>(m_text[m_pos++] - '0');
        // The range is tested before the cast: 260 would otherwise wrap to 4, a valid tag.
        if (m_pos == start || value > 0xFF || !IsValidDnTag(static_cast<uint8_t>(value)))
            return false;
        tag = static_cast<uint8_t>(value);
        return true;
    }

private:
    // A reference, so the text must outlive the reader.
    const std::string& m_text;
    size_t m_pos = 0;
};

bool ReadAttributeValue(DnTextReader& in, CAttributeValue& value)
{
    if (!in.ReadEscaped(value.m_strType) || !in.Take('='))
        return false;
    if (!in.ReadEscaped(value.m_strValue))
        return false;
    if (in.Take(';'))
        return in.ReadTag(value.m_nTag);
    // Whatever follows is left unread: in "a=b=c" the second "=" is neither "+" nor ",", so
    // FromText refuses the text.
    return true;
}

// Spends one part on the relative name and one on each value, before the value is allocated:
// "[Org]CN=a+O=b" costs three.
bool ReadRelativeName(DnTextReader& in, CRelativeDN& rdn, uint32_t& partsLeft)
{
    if (partsLeft == 0)
        return false;
    partsLeft--;
    if (in.Take('[')) {
        if (!in.ReadEscaped(rdn.m_strKind) || !in.Take(']'))
            return false;
        // Only a bracketed kind may stand without values; anything else after it has to be a
        // value.
        if (in.AtEnd() || in.Peek() == ',')
            return true;
    }
    do {
        if (partsLeft == 0)
            return false;
        partsLeft--;
        auto* value = new CAttributeValue;
        // Added before it is parsed, so the name owns it and a failure needs no cleanup here.
        rdn.m_values.Add(value);
        if (!ReadAttributeValue(in, *value))
            return false;
    } while (in.Take('+'));
    return true;
}

} // namespace

bool IsValidDnTag(uint8_t tag)
{
    return tag == DN_TAG_OCTET_STRING || tag == DN_TAG_PRINTABLE_STRING || tag == DN_TAG_T61_STRING ||
        tag == DN_TAG_IA5_STRING;
}

void CAttributeValue::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        // The cast makes the reserved field a single byte, as ReadReserved expects; a plain 0
        // would be an int.
        ar << static_cast<uint8_t>(0) << m_strType << m_strValue << m_nTag;
        return;
    }
    ReadReserved(ar);
    ar >> m_strType >> m_strValue;
    uint8_t tag = 0;
    ar >> tag;
    if (!IsValidDnTag(tag))
        CArchiveException::Throw(CArchiveException::generic);
    m_nTag = tag;
}

void CRelativeDN::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << static_cast<uint8_t>(0) << m_strKind;
        m_values.StoreElements(ar);
        return;
    }
    // A relative name loaded on its own gets a full budget; inside a name, Load is called directly
    // with the shared one.
    uint32_t partsLeft = DN_MAX_PARTS;
    Load(ar, partsLeft);
}

void CRelativeDN::Load(CArchive& ar, uint32_t& partsLeft)
{
    ReadReserved(ar);
    ar >> m_strKind;
    const uint32_t count = ar.ReadCount();
    // Compared before subtracting, as the unsigned budget would wrap round to a huge one.
    if (count > partsLeft)
        CArchiveException::Throw(CArchiveException::generic);
    partsLeft -= count;
    m_values.LoadElements(ar, count, kMinAttributeValueBytes, [&](CAttributeValue& value) { value.Serialize(ar); });
}

void DistinguishedName::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        StoreElements(ar);
        return;
    }
    const uint32_t count = ar.ReadCount();
    if (count > DN_MAX_PARTS)
        CArchiveException::Throw(CArchiveException::generic);
    // The relative names are paid for first: 4000 of them leave 96 values for all of them
    // together.
    uint32_t partsLeft = DN_MAX_PARTS - count;
    LoadElements(ar, count, kMinRelativeNameBytes, [&](CRelativeDN& rdn) { rdn.Load(ar, partsLeft); });
}

std::string DistinguishedName::ToText() const
{
    std::string out;
    for (int i = 0; i < GetSize(); ++i) {
        const CRelativeDN& rdn = *GetAt(i);
        if (i > 0)
            out += ',';
        // A relative name without values shows its kind even when it is the default; otherwise a
        // name holding just one such element would read "", like the empty name.
        if (rdn.m_strKind != kDefaultKind || rdn.m_values.GetSize() == 0) {
            out += '[';
            AppendEscaped(out, rdn.m_strKind);
            out += ']';
        }
        for (int j = 0; j < rdn.m_values.GetSize(); ++j) {
            const CAttributeValue& value = *rdn.m_values.GetAt(j);
            if (j > 0)
                out += '+';
            AppendEscaped(out, value.m_strType);
            out += '=';
            AppendEscaped(out, value.m_strValue);
            if (value.m_nTag != DN_TAG_PRINTABLE_STRING)
                out += ';' + std::to_string(value.m_nTag);
        }
    }
    return out;
}

bool DistinguishedName::FromText(const std::string& text)
{
    RemoveAll();
    DnTextReader in(text);
    bool ok = true;
    uint32_t partsLeft = DN_MAX_PARTS;
    while (ok && !in.AtEnd()) {
        auto* rdn = new CRelativeDN;
        Add(rdn);
        // A comma must be followed by another relative name, so "a=b," fails. An empty text skips
        // the loop and succeeds as the empty name.
        ok = ReadRelativeName(in, *rdn, partsLeft) && (in.AtEnd() || (in.Take(',') && !in.AtEnd()));
    }
    // One name has one text: anything the writer would have put otherwise
    // (a needless "[Set]", ";19", lower-case hex) is refused, so texts can
    // be compared.
    if (!ok || ToText() != text) {
        RemoveAll();
        return false;
    }
    return true;
}
