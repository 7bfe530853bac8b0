/*
 * Works out which servers a message for a domain is to be sent to, from the routing record in the
 * server configuration. The record is read and parsed again on each lookup, so a changed setting
 * takes effect with the next one. An exception names a fixed host for a domain; the general lookup
 * asks DNS first and falls back to the relay host. Both append heap-allocated hops to the caller's
 * list, and LimitNextHops then trims such a list, deleting what it takes out.
 */
#include "server/transport/NextHops.h"

#include "postoffice/PostOffice.h"
#include "postoffice/Records.h"
#include "server/core/HeaderText.h"
#include "server/core/InetServer.h"
#include "server/core/Log.h"
#include "server/core/ServerContext.h"
#include "server/transport/DnsClient.h"
#include "server/transport/DnsMessage.h"
#include "server/transport/TransportStatus.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <set>

namespace {

// A field filled to its last byte has no terminating NUL, so the length is bounded by the field's
// size.
std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// inet_addr of a host text: its address for a dotted one, INADDR_NONE for a name.
uint32_t AddressOf(const std::string& host)
{
    in_addr parsed{};
    return inet_pton(AF_INET, host.c_str(), &parsed) == 1 ? parsed.s_addr : DNS_INADDR_NONE;
}

} // namespace

CServerConfigRef GetRoutingConfig()
{
    return GetServerConfig();
}

bool FindNextHops(const std::string& domain, CInetServers& hops)
{
    return FindNextHops(GetRoutingConfig().get(), domain, hops);
}

bool ApplyRoutingException(const std::string& domain, CInetServers& hops)
{
    return ApplyRoutingException(GetRoutingConfig().get(), domain, hops);
}

RoutingInfo ParseRoutingInfo(const uint8_t* bytes, size_t size)
{
    PO_ROUTING_INFO head{};
    // A record shorter than the fixed part fills only the front of the zeroed struct; texts beyond
    // its end read as empty and numbers as 0.
    std::memcpy(&head, bytes, std::min(size, sizeof head));
    RoutingInfo info;
    info.bFlags = head.bFlags;
    info.strRelayHost = Text(head.szRelayHost, sizeof head.szRelayHost);
    info.strDnsServer = Text(head.szDnsServer, sizeof head.szDnsServer);
    info.nRetryMinutes = head.nRetryMinutes;
    // The count is believed only as far as the record's bytes reach.
    size_t present = size > sizeof head ? (size - sizeof head) / sizeof(PO_ROUTING_EXCEPTION) : 0;
    // For example, a record that claims 5 exceptions but has bytes for two and a half yields 2.
    size_t count = std::min<size_t>(head.nExceptions, present);
    for (size_t i = 0; i < count; ++i) {
        PO_ROUTING_EXCEPTION entry;
        // Copied out rather than read through a cast pointer, since the entry's position in the
        // byte buffer need not be aligned for the struct.
        std::memcpy(&entry, bytes + sizeof head + i * sizeof entry, sizeof entry);
        info.exceptions.emplace_back(Text(entry.szDomain, sizeof entry.szDomain),
                                     Text(entry.szHost, sizeof entry.szHost));
    }
    return info;
}

RoutingInfo ReadRoutingInfo(CIServerConfig* config)
{
    unsigned long size = 0;
    // The call without a buffer only asks for the record's size.
    if (!config || config->GetProperty(POPROP_ROUTING, nullptr, &size) != PO_OK)
        return {};
    // Rounded up to a multiple of 4 (101 becomes 104) and never below the fixed part.
    size = std::max<unsigned long>((size + 3) & ~3ul, sizeof(PO_ROUTING_INFO));
    std::vector<uint8_t> record(size);
    unsigned long got = size;
    if (config->GetProperty(POPROP_ROUTING, record.data(), &got) != PO_OK)
        return {};
    // The second call may report another length than the first, so parsing is held to the buffer's
    // own size.
    return ParseRoutingInfo(record.data(), std::min<unsigned long>(got, size));
}

bool FindNextHops(CIServerConfig* config, const std::string& domain, CInetServers& hops, bool* domainMissing)
{
    RoutingInfo info = ReadRoutingInfo(config);
    int result = DNS_RESULT_OK;
    if (info.bFlags & PO_ROUTING_USE_DNS) {
        ReportStatusAndInet("Resolving for Domain '%s'", domain.c_str());
        if (AskDnsServer(info.strDnsServer, domain, hops, nullptr, &result))
            return true;
    }
    if (info.bFlags & PO_ROUTING_USE_RELAY) {
        ReportStatusAndInet("Delivering to ProxyServer '%s'", info.strRelayHost.c_str());
        hops.Add(new CInetServer(info.strRelayHost, AddressOf(info.strRelayHost), 0));
        return true;
    }
    // Reached only when no relay is configured: with one, the message still has a hop even if DNS
    // does not know the domain. The flag is only ever set, never cleared, so the caller must
    // initialise it.
    if (domainMissing && result == DNS_RESULT_NAME_ERROR)
        *domainMissing = true;
    return false;
}

bool ApplyRoutingException(CIServerConfig* config, const std::string& domain, CInetServers& hops)
{
    RoutingInfo info = ReadRoutingInfo(config);
    for (const auto& [exceptionDomain, host] : info.exceptions) {
        // Domains are compared as whole texts, so an exception does not cover subdomains; the
        // first match in record order wins.
        if (exceptionDomain != domain)
            continue;
        ReportStatusAndInet("RoutingException: '%s'=>'%s'", domain.c_str(), host.c_str());
        hops.Add(new CInetServer(host, AddressOf(host), 0));
        return true;
    }
    return false;
}

bool ResolveNextHops(CIServerConfig* config, const std::string& domain, CInetServers& hops, const char* where,
                     bool* domainMissing)
{
    try {
        return FindNextHops(config, domain, hops, domainMissing);
    } catch (...) {
        // An exception counts as no hops found; domainMissing is then still untouched, so a failed
        // lookup is not taken for a domain that does not exist.
        LogCatch(where);
        return false;
    }
}

void LimitNextHops(CInetServers& hops)
{
    std::set<std::string> seen;
    int kept = 0;
    for (int i = 0; i < hops.GetSize();) {
        const CInetServer* hop = hops[i];
        std::string key;
        if (hop->m_dwAddress != DNS_INADDR_NONE) {
            // The "@" keeps address keys apart from host name keys. Names are compared in lower
            // case, so MX.example.org and mx.example.org count as one hop.
            key = "@" + std::to_string(hop->m_dwAddress);
        } else {
            key = LowerAscii(hop->m_strHost);
        }
        if (kept >= MAX_NEXT_HOPS || !seen.insert(key).second) {
            // Removal moves the next hop into position i, so the index advances only past hops
            // that are kept. The earliest of equal hops survives, and the order stays as it was.
            delete hops.RemoveAt(i);
            continue;
        }
        ++kept;
        ++i;
    }
}
