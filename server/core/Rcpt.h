#pragma once
// CRcpt: one address of a message (envelope sender or recipient) with how
// it appears in a header the server writes; CRcpts: the owning array of them.
#include "platform/OwningArray.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t RCPT_DEFAULT = 0; // sender, and every recipient from SMTP or import: written as "To"
constexpr int32_t RCPT_TO = 1;
constexpr int32_t RCPT_CC = 2;

class CRcpt : public CObject {
    TW_DECLARE_SERIAL(CRcpt)
public:
    CRcpt() = default;
    explicit CRcpt(const std::string& address) : m_strAddress(address) {}
    CRcpt(const CRcpt&) = default;
    CRcpt& operator=(const CRcpt&) = default;

    void Serialize(CArchive& ar) override;

    std::string m_strAddress;       // routing address: local part "@" domain
    int32_t m_nClass = RCPT_DEFAULT;
    std::string m_strHeaderAddress; // as written in a From, To or Cc line
    std::string m_strDisplayName;
};

class CRcpts : public COwningArray<CRcpt> {
    TW_DECLARE_SERIAL(CRcpts)
public:
    CRcpts() = default;
    CRcpts(const CRcpts& other);
    CRcpts(CRcpts&&) noexcept = default;
    CRcpts& operator=(CRcpts&&) noexcept = default;

    // The text after the first '@' (empty without one), and the text before
    // it (the whole address without one).
    std::string GetDomain(int i) const;
    std::string GetLocalPart(int i) const;

    void Append(const CRcpts& other);
    void Copy(const CRcpts& other);

    // The extractions move matching recipients (domains compared without
    // regard to case) into the array they return; the rest keep their order.
    // domains: count fields of 256 bytes, each a zero-terminated name.
    CRcpts ExtractDomains(const char* domains, uint16_t count);
    CRcpts ExtractDomains(const std::vector<std::string>& domains);
    // Recipient 0 and every one of its domain; the array must not be empty.
    CRcpts ExtractFirstDomain();
    // Every recipient of that domain and every one without a domain.
    CRcpts ExtractDomain(const std::string& domain);
    // Every recipient whose address holds a line break or a NUL: it can go
    // into no SMTP command (IsSendableAddress).
    CRcpts ExtractUnsendable();

private:
    void MoveMatching(CRcpts& out, const std::string& domain, bool alsoNoDomain);
};

// ASCII comparison without regard to case, as the mail names need it.
bool EqualNoCase(const std::string& a, const std::string& b);
