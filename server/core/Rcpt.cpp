/*
 * Implements the recipient array's copying, address splitting and extraction by domain. The array
 * owns its elements: copying makes new CRcpt objects, while extraction hands the existing ones
 * over to the returned array. Most extractions go through MoveMatching, which compares domains
 * with EqualNoCase.
 */
#include "server/core/Rcpt.h"

#include "server/core/HeaderText.h"

#include <cctype>
#include <cstring>

TW_IMPLEMENT_SERIAL(CRcpt, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)
TW_IMPLEMENT_SERIAL(CRcpts, &classCObArray, VERSIONABLE_SCHEMA | 0)

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded; bytes from 0x80 up must match exactly, whatever the
        // locale.
        if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y)))
            return false;
    }
    return true;
}

// Both branches must name the fields in the same order, because the archive is read back by
// position.
void CRcpt::Serialize(CArchive& ar)
{
    if (ar.IsStoring())
        ar << m_strAddress << m_nClass << m_strHeaderAddress << m_strDisplayName;
    else
        ar >> m_strAddress >> m_nClass >> m_strHeaderAddress >> m_strDisplayName;
}

CRcpts::CRcpts(const CRcpts& other) : COwningArray<CRcpt>()
{
    Append(other);
}

std::string CRcpts::GetDomain(int i) const
{
    const std::string& a = GetAt(i)->m_strAddress;
    // The first '@' decides: "a@b@c" has the domain "b@c". Both "joe" and "joe@" give an empty
    // one.
    size_t at = a.find('@');
    return at == std::string::npos ? std::string() : a.substr(at + 1);
}

std::string CRcpts::GetLocalPart(int i) const
{
    const std::string& a = GetAt(i)->m_strAddress;
    size_t at = a.find('@');
    return at == std::string::npos ? a : a.substr(0, at);
}

void CRcpts::Append(const CRcpts& other)
{
    for (const CRcpt* r : other)
        Add(new CRcpt(*r));
}

void CRcpts::Copy(const CRcpts& other)
{
    // Without this check DeleteAll would destroy the very elements about to be copied.
    if (&other == this)
        return;
    DeleteAll();
    Append(other);
}

void CRcpts::MoveMatching(CRcpts& out, const std::string& domain, bool alsoNoDomain)
{
    // The index moves on only when nothing was removed, because RemoveAt shifts the next element
    // into position i.
    for (int i = 0; i < GetSize();) {
        std::string d = GetDomain(i);
        if (EqualNoCase(d, domain) || (alsoNoDomain && d.empty()))
            out.Add(RemoveAt(i));
        else
            ++i;
    }
}

CRcpts CRcpts::ExtractUnsendable()
{
    CRcpts out;
    for (int i = 0; i < GetSize();) {
        if (!IsSendableAddress(GetAt(i)->m_strAddress))
            out.Add(RemoveAt(i));
        else
            ++i;
    }
    return out;
}

CRcpts CRcpts::ExtractDomains(const char* domains, uint16_t count)
{
    CRcpts out;
    for (uint16_t k = 0; k < count; ++k) {
        // Field 2 starts at byte 512. strnlen stops at the field's end if it holds no zero byte.
        // An empty field matches recipients without a domain.
        const char* field = domains + static_cast<size_t>(k) * 256;
        MoveMatching(out, std::string(field, ::strnlen(field, 256)), false);
    }
    return out;
}

CRcpts CRcpts::ExtractDomains(const std::vector<std::string>& domains)
{
    CRcpts out;
    for (const std::string& d : domains)
        MoveMatching(out, d, false);
    return out;
}

CRcpts CRcpts::ExtractFirstDomain()
{
    CRcpts out;
    if (IsEmpty())
        return out;
    // Taken as a copy before recipient 0 leaves the array. If it is empty, the other recipients
    // without a domain follow.
    std::string domain = GetDomain(0);
    out.Add(RemoveAt(0));
    MoveMatching(out, domain, false);
    return out;
}

CRcpts CRcpts::ExtractDomain(const std::string& domain)
{
    CRcpts out;
    MoveMatching(out, domain, true);
    return out;
}
