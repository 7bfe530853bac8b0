#pragma once
// Which mail is ours: the rule that decides whether a recipient is delivered
// here (routing of incoming mail) and whether a client may hand us mail for
// other hosts (the SMTP server's relay rule).
//
// A recipient is local when it has no domain, or its domain is the server's
// own host name (ignoring case), the server's own IPv4 address in dotted
// form (the bracketed literal is not recognised), or one of the extra local
// domains of the post office's PO_LOCALDOMAINS_INFO record (ignoring case).
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class CIServerConfig;
class CRcpts;

// Layout of PO_LOCALDOMAINS_INFO: a head the server skips, the count, then
// that many zero-terminated names of 256 bytes each.
constexpr size_t LOCALDOMAINS_COUNT_OFFSET = 768;
constexpr size_t LOCALDOMAINS_NAMES_OFFSET = 770;
constexpr size_t LOCALDOMAINS_NAME_SIZE = 256;

class CLocalDomains {
public:
    // The post office's list as last read: kept between calls and read again
    // only when the store says the record was set since (always when it
    // cannot tell). Sessions on any thread share it; what they hold stays
    // valid while a newer list replaces it.
    static std::shared_ptr<const CLocalDomains> Current(CIServerConfig* config);

    // Reads the record from the configuration: its size first, then the
    // record into a buffer of that size rounded up to a multiple of 4. A
    // record that fails to read, or whose count names more names than its
    // bytes hold, counts only the names that are really there.
    void Read(CIServerConfig* config);
    // The same from the record's bytes (tests, and callers that read it
    // themselves).
    void Parse(const void* record, size_t size);

    // The listed names as the record holds them: Count() fields of 256
    // bytes, each zero-terminated (what CRcpts::ExtractDomains takes).
    const char* Names() const { return m_raw.data(); }
    uint16_t Count() const { return static_cast<uint16_t>(m_domains.size()); }
    const std::vector<std::string>& Domains() const { return m_domains; }

    // True for a domain served here: own host name or own dotted address
    // (as given), or a listed name; all ignoring case. An empty domain is
    // local (an address without "@").
    bool IsLocalDomain(const std::string& domain, const std::string& myHostName,
                       const std::string& myAddress) const;
    // Takes out of rcpts, in their order, those whose domain is a listed
    // name (ignoring case); one pass, however long the list.
    CRcpts ExtractListed(CRcpts& rcpts) const;

    // The same for a routing address: its domain is the text after the
    // first '@'.
    bool IsLocalAddress(const std::string& address, const std::string& myHostName,
                        const std::string& myAddress) const;

private:
    std::vector<std::string> m_domains;
    std::vector<char> m_raw;
    std::unordered_set<std::string> m_lowerCase; // the listed names for look-ups
};

// The domain of a routing address: the text after the first '@', empty when
// there is none.
std::string AddressDomain(const std::string& address);

// True when a client at this IPv4 address (dotted) is on the server's own
// networks: loopback (127.0.0.0/8), or inside the subnet of one of the
// host's own IPv4 interfaces. A text that is not a dotted IPv4 address is
// not.
bool IsOwnNetworkAddress(const std::string& dotted);
// The same against a given list of (address, netmask) pairs in network
// order, for tests; loopback always counts.
bool IsInNetworks(uint32_t address, const std::vector<std::pair<uint32_t, uint32_t>>& networks);
// The host's own IPv4 interfaces with their netmasks, in network order.
std::vector<std::pair<uint32_t, uint32_t>> OwnNetworks();
