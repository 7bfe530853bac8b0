#include "server/transport/DnsClient.h"

#include "platform/Exceptions.h"
#include "server/core/InetServer.h"
#include "server/core/Log.h"
#include "server/core/ServerContext.h"
#include "server/transport/NextHops.h"
#include "server/transport/TransportStatus.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <set>

uint16_t g_nNextDnsId = 2000;
int g_nDnsDepth = 0;

namespace {

unsigned g_nDnsPort = DNS_PORT;
bool g_bOwnAddressSet = false;
std::string g_strOwnAddressForTests;

uint32_t OwnAddress()
{
    std::string own = g_bOwnAddressSet ? g_strOwnAddressForTests : GetMyInternetAddress();
    in_addr parsed{};
    return inet_pton(AF_INET, own.c_str(), &parsed) == 1 ? parsed.s_addr : DNS_INADDR_NONE;
}

std::string Dotted(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

void AppendHops(const std::vector<DnsHop>& found, CInetServers& hops)
{
    for (const DnsHop& hop : found)
        hops.Add(new CInetServer(hop.host, hop.address, hop.preference));
}

// Decreases the depth however AskDnsServer ends.
struct DepthGuard {
    DepthGuard() { ++g_nDnsDepth; }
    ~DepthGuard() { --g_nDnsDepth; }
};

// A name server of a referral that does not answer in time has failed like
// one that answers badly: the others are still asked and what they name is
// kept. Only the configured server's silence ends the resolution.
void AskReferredServer(const std::string& server, const std::string& domain, CInetServers& hops,
                       const std::string& serverName)
{
    try {
        AskDnsServer(server, domain, hops, serverName.c_str());
    } catch (const CFileException& e) {
        if (e.m_strFileName != CClientSocketEx::kTimeoutName)
            throw;
        ReportStatusAndInet("Dns Server failed");
    }
}

} // namespace

void SetDnsPortForTests(unsigned port) { g_nDnsPort = port; }

void SetOwnAddressForTests(const char* dotted)
{
    g_bOwnAddressSet = dotted != nullptr;
    g_strOwnAddressForTests = dotted ? dotted : "";
}

int CDnsClient::Query(const std::string& name, uint16_t qtype, DnsMessage& answer)
{
    const uint16_t id = g_nNextDnsId++;
    DnsHeader header;
    header.Set(id, 1, 0, 0, 0);
    DnsQuestion question(name, qtype, DNS_CLASS_IN);
    DnsMessage query;
    if (!query.Assemble(header, {&question}))
        return DNS_RESULT_TRANSPORT;
    query.Dump();

    const int length = static_cast<int>(query.GetLength());
    if (Send(query.GetBytes(), length) != length)
        return DNS_RESULT_TRANSPORT;

    // The answer is read whole by its length prefix, however many pieces
    // TCP brings it in; the time-out covers the whole of it.
    SetTimeout(kNameServerLimitMs);
    std::vector<uint8_t> received(2);
    size_t have = 0, want = 2;
    while (have < want) {
        int n = Receive(received.data() + have, static_cast<int>(want - have));
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        if (have == 2 && want == 2) {
            want = 2 + (received[0] << 8 | received[1]);
            received.resize(want);
        }
    }
    KillTimeout();
    if (have < want)
        return DNS_RESULT_TRANSPORT;
    if (want < 2 + kDnsHeaderSize)
        return DNS_RESULT_BAD_ANSWER;
    if ((received[2] << 8 | received[3]) != id)
        return DNS_RESULT_BAD_ANSWER;
    answer.SetReceived(received.data(), received.size());
    return DNS_RESULT_OK;
}

int CDnsClient::ResolveMx(const std::string& domain, CInetServers& hops)
{
    DnsMessage answer;
    int result = Query(domain, DNS_TYPE_MX, answer);
    if (result != DNS_RESULT_OK)
        return result;
    answer.Dump();

    DnsHeader header = *answer.GetHeader();
    switch (header.GetRcode()) {
    case 1: return DNS_RESULT_BAD_ANSWER;
    case 2:
    case 4:
    case 5: return DNS_RESULT_SERVER_ERROR;
    case 3: return DNS_RESULT_NAME_ERROR;
    }
    if (!header.IsResponse() || header.GetOpcode() != 0)
        return DNS_RESULT_BAD_ANSWER;

    // What this server adds to the list: a referral server that names
    // nothing has failed, even when others named exchangers before it.
    const int before = hops.GetSize();
    std::vector<DnsHop> found;
    answer.GetMxServers(domain, found);
    answer.GetAServers(domain, found);
    AppendHops(found, hops);

    if (found.empty() && g_nDnsDepth < 2) {
        // Every name server of the referral is asked (a few distinct ones,
        // each within its own limit): what each names joins the one list,
        // which each answer leaves sorted, so that the hops found before a
        // failure stay usable.
        std::vector<DnsHop> servers;
        answer.GetNsServers(domain, servers);
        std::set<std::string> asked{m_strServer};
        for (const DnsHop& server : servers) {
            if (int(asked.size()) > MAX_NAME_SERVERS || CAttemptDeadline::LeftMs() == 0)
                break;
            std::string text = Dotted(server.address);
            if (!asked.insert(text).second)
                continue;
            AskReferredServer(text, domain, hops, DnsPrintable(server.host));
        }
    }
    if (hops.GetSize() == before)
        return DNS_RESULT_NO_HOSTS;

    // Mail must not be sent back to this server by way of its own exchanger
    // entry. Without an own address nothing is dropped: hops whose address
    // is not known yet must not look like the own one.
    const uint32_t own = OwnAddress();
    for (int i = hops.GetSize() - 1; own != DNS_INADDR_NONE && i >= 0; --i) {
        if (hops[i]->m_dwAddress == own)
            delete hops.RemoveAt(i);
    }
    hops.SortByPreference();
    LimitNextHops(hops);
    return DNS_RESULT_OK;
}

bool AskDnsServer(const std::string& server, const std::string& domain, CInetServers& hops,
                  const char* serverName)
{
    DepthGuard depth;
    if (serverName)
        ReportStatusAndInet("Try connect to Dns Server '%s'(%s)", server.c_str(), serverName);
    else
        ReportStatusAndInet("Try connect to Dns Server '%s'", server.c_str());

    auto client = std::make_unique<CDnsClient>();
    client->m_strServer = server;
    if (!client->CreateAndConnect(server, g_nDnsPort, CDnsClient::kNameServerLimitMs)) {
        ReportStatusAndInet("Connection to Dns Server failed");
        return false;
    }
    ReportStatusAndInet("Ask Dns Server about '%s'", domain.c_str());
    if (client->ResolveMx(domain, hops) != DNS_RESULT_OK) {
        ReportStatusAndInet("Dns Server failed");
        return false;
    }
    return true;
}
