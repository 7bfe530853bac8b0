/*
 * Decides whether a domain or client address belongs to this server. Current hands out a shared,
 * read-only list, which Read fetches from the configuration and Parse unpacks into three forms:
 * strings, raw fixed-size fields and a lower-cased set. IsLocalDomain and ExtractListed search the
 * set, so their cost per name does not grow with the list. The network functions at the end stand
 * apart from the list and work on IPv4 addresses in network byte order.
 */
#include "server/transport/LocalDomains.h"

#include "postoffice/PostOffice.h"
#include "server/core/HeaderText.h"
#include "server/core/Rcpt.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#if __has_include("postoffice/Records.h")
#include "postoffice/Records.h"
static_assert(sizeof(PO_LOCALDOMAINS_INFO) == LOCALDOMAINS_NAMES_OFFSET);
static_assert(offsetof(PO_LOCALDOMAINS_INFO, nDomains) == LOCALDOMAINS_COUNT_OFFSET);
#endif

namespace {

// No post office lists anywhere near this many names; a size beyond it is
// a broken record, not a reason to allocate.
constexpr unsigned long kMaxRecordSize = LOCALDOMAINS_NAMES_OFFSET + LOCALDOMAINS_NAME_SIZE * 65535ul;

} // namespace

std::shared_ptr<const CLocalDomains> CLocalDomains::Current(CIServerConfig* config)
{
    static std::mutex lock;
    static CIServerConfig* cachedFor = nullptr;
    static uint64_t cachedRevision = 0;
    static std::shared_ptr<const CLocalDomains> cached;

    // The revision is fetched before the record. If the record changes in between, the newer list
    // is filed under the older revision and merely read once more; the other order could keep an
    // outdated list as current.
    uint64_t revision = 0;
    const bool known = config && config->GetPropertyRevision(POPROP_LOCALDOMAINS, revision) == PO_OK;
    std::lock_guard<std::mutex> hold(lock);
    if (known && cached && cachedFor == config && cachedRevision == revision)
        return cached;
    auto fresh = std::make_shared<CLocalDomains>();
    fresh->Read(config);
    if (known) {
        cachedFor = config;
        cachedRevision = revision;
        cached = fresh;
    }
    return fresh;
}

void CLocalDomains::Read(CIServerConfig* config)
{
    m_domains.clear();
    m_raw.clear();
    m_lowerCase.clear();
    if (!config)
        return;
    unsigned long size = 0;
    config->GetProperty(POPROP_LOCALDOMAINS, nullptr, &size);
    if (size == 0 || size > kMaxRecordSize)
        return;
    // One name makes 770 + 256 = 1026 bytes, which rounds up to 1028; Parse still gets 1026.
    std::vector<char> buffer((size + 3) & ~3ul, '\0');
    unsigned long got = buffer.size();
    if (config->GetProperty(POPROP_LOCALDOMAINS, buffer.data(), &got) < 0)
        return;
    Parse(buffer.data(), std::min<size_t>(size, buffer.size()));
}

void CLocalDomains::Parse(const void* record, size_t size)
{
    m_domains.clear();
    m_raw.clear();
    m_lowerCase.clear();
    const auto* bytes = static_cast<const unsigned char*>(record);
    if (size < LOCALDOMAINS_NAMES_OFFSET)
        return;
    // The count is put together low byte first, whatever the host's byte order: bytes 2 and 1 give
    // 258.
    size_t count = bytes[LOCALDOMAINS_COUNT_OFFSET] | (bytes[LOCALDOMAINS_COUNT_OFFSET + 1] << 8);
    // Only whole fields count: a record of 1281 bytes has 511 after the head, room for one name,
    // even if the count says three.
    size_t room = (size - LOCALDOMAINS_NAMES_OFFSET) / LOCALDOMAINS_NAME_SIZE;
    count = std::min(count, room);
    for (size_t i = 0; i < count; ++i) {
        const char* field = reinterpret_cast<const char*>(bytes + LOCALDOMAINS_NAMES_OFFSET + i * LOCALDOMAINS_NAME_SIZE);
        // At most 255 bytes are taken, so a field without a terminator is cut and the last byte of
        // its copy in m_raw stays zero.
        size_t len = strnlen(field, LOCALDOMAINS_NAME_SIZE - 1);
        m_domains.emplace_back(field, len);
        // An empty name keeps its place in m_domains and m_raw, so that Count() matches Names(),
        // but stays out of the look-ups.
        if (len != 0)
            m_lowerCase.insert(LowerAscii(m_domains.back()));
        size_t at = m_raw.size();
        m_raw.resize(at + LOCALDOMAINS_NAME_SIZE, '\0');
        std::memcpy(m_raw.data() + at, field, len);
    }
}

bool CLocalDomains::IsLocalDomain(const std::string& domain, const std::string& myHostName,
                                  const std::string& myAddress) const
{
    if (domain.empty())
        return true;
    if (!myHostName.empty() && EqualNoCase(domain, myHostName))
        return true;
    if (!myAddress.empty() && EqualNoCase(domain, myAddress))
        return true;
    return m_lowerCase.count(LowerAscii(domain)) != 0;
}

// Narrower than IsLocalDomain: recipients without a domain, or at the server's own name or
// address, stay in rcpts unless that domain is listed too. After a removal the index stands still,
// because the next recipient has moved into its place.
CRcpts CLocalDomains::ExtractListed(CRcpts& rcpts) const
{
    CRcpts out;
    for (int i = 0; i < rcpts.GetSize();) {
        const std::string domain = rcpts.GetDomain(i);
        if (!domain.empty() && m_lowerCase.count(LowerAscii(domain)) != 0)
            out.Add(rcpts.RemoveAt(i));
        else
            ++i;
    }
    return out;
}

bool CLocalDomains::IsLocalAddress(const std::string& address, const std::string& myHostName,
                                   const std::string& myAddress) const
{
    return IsLocalDomain(AddressDomain(address), myHostName, myAddress);
}

// "a@b@c" gives "b@c". "user@" gives an empty domain, just as "user" does, and so counts as local.
std::string AddressDomain(const std::string& address)
{
    size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

bool IsInNetworks(uint32_t address, const std::vector<std::pair<uint32_t, uint32_t>>& networks)
{
    if ((ntohl(address) >> 24) == 127)
        return true;
    for (const auto& [net, mask] : networks)
        if (mask != 0 && (address & mask) == (net & mask))
            return true;
    return false;
}

std::vector<std::pair<uint32_t, uint32_t>> OwnNetworks()
{
    std::vector<std::pair<uint32_t, uint32_t>> result;
    ifaddrs* list = nullptr;
    // On failure the list is empty, which leaves loopback as the only own network.
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        // getifaddrs also lists interfaces without an address and those of other families; the
        // casts below hold for AF_INET alone.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask)
            continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
        result.emplace_back(addr, mask);
    }
    freeifaddrs(list);
    return result;
}

bool IsOwnNetworkAddress(const std::string& dotted)
{
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return false;
    return IsInNetworks(a.s_addr, OwnNetworks());
}
