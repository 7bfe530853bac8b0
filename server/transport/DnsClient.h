#pragma once
// The server's own DNS client: one MX query over TCP to one DNS server, the
// answer turned into next hops, and one level of name-server referral.
// Used only on the SMTP dispatcher window thread, one resolution at a time.
#include "server/transport/ClientSocketEx.h"
#include "server/transport/DnsMessage.h"

#include <cstdint>
#include <string>

class CInetServers;

enum {
    DNS_RESULT_OK = 0,
    DNS_RESULT_NAME_ERROR = 1,
    DNS_RESULT_NO_HOSTS = 2,
    DNS_RESULT_SERVER_ERROR = 3,
    DNS_RESULT_BAD_ANSWER = 4,
    DNS_RESULT_TRANSPORT = 5,
};

constexpr unsigned DNS_PORT = 53;

// The ID of the next query (2000 first, wrapping at 65536) and the number of
// AskDnsServer calls in progress, for the whole run.
extern uint16_t g_nNextDnsId;
extern int g_nDnsDepth;

class CDnsClient : public CClientSocketEx {
public:
    // What one name server has to take the connection, and again to give
    // its whole answer: well inside an attempt's ten minutes, so that a few
    // that never answer (or never take the connection) leave the others, and
    // the exchangers they name, their turn.
    static constexpr unsigned kNameServerLimitMs = 15000;

    // 0, DNS_RESULT_BAD_ANSWER or DNS_RESULT_TRANSPORT; on 0 `answer` holds
    // an owned copy of the whole answer.
    int Query(const std::string& name, uint16_t qtype, DnsMessage& answer);
    // The same for a query made already (with that id): it only sends and
    // reads, and writes no log, so that it may run on a thread of its own.
    int Exchange(const DnsMessage& query, uint16_t id, DnsMessage& answer);
    // A DNS_RESULT_* value; appends to hops. DNS_RESULT_NAME_ERROR also when
    // the name servers of a referral named nothing and one of them said
    // that the domain does not exist.
    int ResolveMx(const std::string& domain, CInetServers& hops);
    // The judging half of ResolveMx, for an answer already read.
    int TakeMxAnswer(const std::string& domain, const DnsMessage& answer, CInetServers& hops);

    std::string m_strServer;
};

// Asks one DNS server about a domain's mail exchangers; serverName is only
// for the status line. TRUE when the server gave an answer that was used;
// result (when given) gets ResolveMx's result, DNS_RESULT_TRANSPORT when
// the server was not reached. A server that refused the connection, or did
// not take it in time, in this pass (CSilentPeers) is not asked again.
bool AskDnsServer(const std::string& server, const std::string& domain, CInetServers& hops,
                  const char* serverName, int* result = nullptr);

// The port AskDnsServer connects to: 53, except in tests that run their
// scripted server on a free port.
void SetDnsPortForTests(unsigned port);

// The own address whose next hops are dropped (network order); by default
// the server's own first IPv4 address.
void SetOwnAddressForTests(const char* dotted);
