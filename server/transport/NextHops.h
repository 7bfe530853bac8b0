#pragma once
// The next hops of an outgoing copy, from the post office's routing record:
// a routing exception for the recipient's domain, the mail exchangers that
// the configured DNS server names, or the relay host.
#include "server/core/ServerContext.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CInetServers;
class CMessage;

// PO_ROUTING_INFO as read from the store, with every text cut at its zero
// and the exceptions limited to what the record really holds.
struct RoutingInfo {
    uint8_t bFlags = 0;
    std::string strRelayHost;
    std::string strDnsServer;
    uint16_t nRetryMinutes = 0;
    std::vector<std::pair<std::string, std::string>> exceptions; // domain, host
};

// Reads the record whole (its size asked first); an unreadable record reads
// as all zeros.
RoutingInfo ReadRoutingInfo(CIServerConfig* config);
RoutingInfo ParseRoutingInfo(const uint8_t* bytes, size_t size);

// A reference to the application's configuration interface (empty without
// one), held for the whole call that reads through it; the two-argument forms
// read the record through it.
CServerConfigRef GetRoutingConfig();
bool FindNextHops(const std::string& domain, CInetServers& hops);
bool ApplyRoutingException(const std::string& domain, CInetServers& hops);

// Mail exchangers through DNS, else the relay host; TRUE when either gave an
// answer (the list may then still be empty: every exchanger was this server).
// domainMissing (when given) is set when it is FALSE because a name server
// said that the domain does not exist: with a relay host that takes the
// mail all the same, it is TRUE.
bool FindNextHops(CIServerConfig* config, const std::string& domain, CInetServers& hops,
                  bool* domainMissing = nullptr);
// The first routing exception of exactly this domain as the one new hop.
bool ApplyRoutingException(CIServerConfig* config, const std::string& domain, CInetServers& hops);

// The message's next hops for its first recipient's domain
// (MessageRouting.cpp): that domain's routing exception as the one new hop,
// or what FindNextHops finds; ResolveAddress catches and logs every
// exception. False without recipients.
bool ApplyRoutingException(CMessage& message);
bool ResolveAddress(CMessage& message, bool* domainMissing = nullptr);
// The most next hops one message tries, and the most name servers one
// referral asks: one answer must not hold the single outgoing worker for
// hours.
constexpr int MAX_NEXT_HOPS = 16;
constexpr int MAX_NAME_SERVERS = 4;

// Keeps the first of hops that are the same server (the same address, or,
// while the address is not known, the same name) and at most MAX_NEXT_HOPS
// of them, in their order.
void LimitNextHops(CInetServers& hops);

// FindNextHops with every exception caught and logged as "where"; FALSE then,
// and hops found before it stay in the list.
bool ResolveNextHops(CIServerConfig* config, const std::string& domain, CInetServers& hops,
                     const char* where = "CMessage::ResolveAddress", bool* domainMissing = nullptr);
