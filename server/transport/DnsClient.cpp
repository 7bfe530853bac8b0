#include "server/transport/DnsClient.h"

#include "platform/Exceptions.h"
#include "server/core/InetServer.h"
#include "server/core/Log.h"
#include "server/core/ServerContext.h"
#include "server/transport/NextHops.h"
#include "server/transport/SilentPeers.h"
#include "server/transport/TransportStatus.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

bool IsTimeout(const CFileException& e) { return e.m_strFileName == CClientSocketEx::kTimeoutName; }

// The query for a name, with the next ID of the run.
bool MakeQuery(const std::string& name, uint16_t qtype, DnsMessage& query, uint16_t& id)
{
    id = g_nNextDnsId++;
    DnsHeader header;
    header.Set(id, 1, 0, 0, 0);
    DnsQuestion question(name, qtype, DNS_CLASS_IN);
    return query.Assemble(header, {&question});
}

// A name server that did not answer in this pass is not asked again; says
// how it failed (None: ask it).
CSilentPeers::How SkipSilentServer(const std::string& server, const char* serverName)
{
    const CSilentPeers::How how = SilentPeers().Find(CSilentPeers::Kind::NameServer, server);
    if (how == CSilentPeers::How::None)
        return how;
    if (serverName)
        ReportStatusAndInet("Dns Server '%s'(%s) did not answer in this pass: not asked again", server.c_str(),
                            serverName);
    else
        ReportStatusAndInet("Dns Server '%s' did not answer in this pass: not asked again", server.c_str());
    return how;
}

// A name server that failed while the attempt still had time: once the
// attempt's deadline has passed, a failure says nothing about the server.
void NoteSilent(const std::string& server, CSilentPeers::How how)
{
    if (CAttemptDeadline::LeftMs() != 0)
        SilentPeers().Note(CSilentPeers::Kind::NameServer, server, how);
}

// One name server of a referral, asked on a thread of its own.
struct ReferredAsk {
    std::string server; // dotted address
    std::string name;   // for the status lines
    DnsMessage query;
    uint16_t id = 0;
    bool connected = false;
    bool timedOut = false;
    int result = DNS_RESULT_TRANSPORT;
    DnsMessage answer;
    std::exception_ptr failure;
};

// The network half of asking one referred name server: connect, send, read
// the whole answer, each within the name server's own limits and the
// attempt's deadline (deadlineMs, -1 for none).
void ExchangeWith(ReferredAsk& ask, int64_t deadlineMs)
{
    try {
        std::optional<CAttemptDeadline> deadline;
        if (deadlineMs >= 0)
            deadline.emplace(static_cast<unsigned>(deadlineMs));
        CDnsClient client;
        client.m_strServer = ask.server;
        ask.connected = client.CreateAndConnect(ask.server, g_nDnsPort, CDnsClient::kNameServerLimitMs);
        if (ask.connected)
            ask.result = client.Exchange(ask.query, ask.id, ask.answer);
    } catch (const CFileException& e) {
        if (IsTimeout(e))
            ask.timedOut = true;
        else
            ask.failure = std::current_exception();
    } catch (...) {
        ask.failure = std::current_exception();
    }
}

// Asks the name servers of a referral about the domain, all at the same
// time: a name server that does not answer costs its own wait, not that
// wait once for each of them. What each names joins the one list. The
// lines, the DNS log and the judging come afterwards, server by server in
// the referral's order, as if they had been asked one after the other.
// A name server that does not answer in time has failed like one that
// answers badly: the others still count. True when one of them said that
// the domain does not exist.
bool AskReferredServers(std::vector<ReferredAsk>& asks, const std::string& domain, CInetServers& hops)
{
    std::vector<CSilentPeers::How> skipped(asks.size(), CSilentPeers::How::None);
    for (size_t i = 0; i < asks.size(); ++i) {
        skipped[i] = SkipSilentServer(asks[i].server, asks[i].name.c_str());
        if (skipped[i] == CSilentPeers::How::None && !MakeQuery(domain, DNS_TYPE_MX, asks[i].query, asks[i].id))
            skipped[i] = CSilentPeers::How::Refused;
    }
    const int64_t deadlineMs = CAttemptDeadline::LeftMs();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < asks.size(); ++i) {
        if (skipped[i] == CSilentPeers::How::None)
            threads.emplace_back(ExchangeWith, std::ref(asks[i]), deadlineMs);
    }
    for (std::thread& t : threads)
        t.join();

    bool domainMissing = false;
    for (size_t i = 0; i < asks.size(); ++i) {
        ReferredAsk& ask = asks[i];
        if (skipped[i] != CSilentPeers::How::None)
            continue;
        DepthGuard depth;
        ReportStatusAndInet("Try connect to Dns Server '%s'(%s)", ask.server.c_str(), ask.name.c_str());
        if (!ask.connected && !ask.failure && !ask.timedOut) {
            NoteSilent(ask.server, CSilentPeers::How::Refused);
            ReportStatusAndInet("Connection to Dns Server failed");
            continue;
        }
        if (ask.connected)
            ReportStatusAndInet("Ask Dns Server about '%s'", domain.c_str());
        ask.query.Dump();
        if (ask.failure)
            std::rethrow_exception(ask.failure);
        if (ask.timedOut) {
            NoteSilent(ask.server, CSilentPeers::How::TimedOut);
            ReportStatusAndInet("Dns Server failed");
            continue;
        }
        int result = ask.result;
        if (result == DNS_RESULT_OK) {
            ask.answer.Dump();
            CDnsClient judge;
            judge.m_strServer = ask.server;
            result = judge.TakeMxAnswer(domain, ask.answer, hops);
        }
        if (result == DNS_RESULT_NAME_ERROR)
            domainMissing = true;
        if (result != DNS_RESULT_OK)
            ReportStatusAndInet("Dns Server failed");
    }
    return domainMissing;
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
    DnsMessage query;
    uint16_t id = 0;
    if (!MakeQuery(name, qtype, query, id))
        return DNS_RESULT_TRANSPORT;
    query.Dump();
    return Exchange(query, id, answer);
}

int CDnsClient::Exchange(const DnsMessage& query, uint16_t id, DnsMessage& answer)
{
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
    return TakeMxAnswer(domain, answer, hops);
}

int CDnsClient::TakeMxAnswer(const std::string& domain, const DnsMessage& answer, CInetServers& hops)
{
    DnsHeader header = *answer.GetHeader();
    const bool wellFormed = header.IsResponse() && header.GetOpcode() == 0;
    switch (header.GetRcode()) {
    case 1: return DNS_RESULT_BAD_ANSWER;
    case 2:
    case 4:
    case 5: return DNS_RESULT_SERVER_ERROR;
    // The domain does not exist: final for its mail, so only from a real
    // answer to the question.
    case 3: return wellFormed ? DNS_RESULT_NAME_ERROR : DNS_RESULT_BAD_ANSWER;
    }
    if (!wellFormed)
        return DNS_RESULT_BAD_ANSWER;

    // What this server adds to the list: a referral server that names
    // nothing has failed, even when others named exchangers before it.
    const int before = hops.GetSize();
    std::vector<DnsHop> found;
    answer.GetMxServers(domain, found);
    answer.GetAServers(domain, found);
    AppendHops(found, hops);

    bool domainMissing = false;
    if (found.empty() && g_nDnsDepth < 2) {
        // A few distinct name servers of the referral, each within its own
        // limit; what each names joins the one list, sorted below.
        std::vector<DnsHop> servers;
        answer.GetNsServers(domain, servers);
        std::set<std::string> asked{m_strServer};
        std::vector<ReferredAsk> asks;
        for (const DnsHop& server : servers) {
            if (int(asked.size()) > MAX_NAME_SERVERS || CAttemptDeadline::LeftMs() == 0)
                break;
            std::string text = Dotted(server.address);
            if (!asked.insert(text).second)
                continue;
            asks.emplace_back();
            asks.back().server = text;
            asks.back().name = DnsPrintable(server.host);
        }
        domainMissing = AskReferredServers(asks, domain, hops);
    }
    if (hops.GetSize() == before)
        return domainMissing ? DNS_RESULT_NAME_ERROR : DNS_RESULT_NO_HOSTS;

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
                  const char* serverName, int* result)
{
    int dummy = DNS_RESULT_OK;
    int& outcome = result ? *result : dummy;
    outcome = DNS_RESULT_TRANSPORT;
    switch (SkipSilentServer(server, serverName)) {
    case CSilentPeers::How::None: break;
    case CSilentPeers::How::TimedOut: CClientSocketEx::ThrowTimeout();
    case CSilentPeers::How::Refused: return false;
    }
    DepthGuard depth;
    if (serverName)
        ReportStatusAndInet("Try connect to Dns Server '%s'(%s)", server.c_str(), serverName);
    else
        ReportStatusAndInet("Try connect to Dns Server '%s'", server.c_str());

    auto client = std::make_unique<CDnsClient>();
    client->m_strServer = server;
    if (!client->CreateAndConnect(server, g_nDnsPort, CDnsClient::kNameServerLimitMs)) {
        NoteSilent(server, CSilentPeers::How::Refused);
        ReportStatusAndInet("Connection to Dns Server failed");
        return false;
    }
    ReportStatusAndInet("Ask Dns Server about '%s'", domain.c_str());
    // A configured server that takes the question and does not answer in
    // time is still asked about other domains: it may be a resolver that
    // waits in vain for this domain's own name servers. (The domain's other
    // messages wait for the next pass all the same.)
    outcome = client->ResolveMx(domain, hops);
    if (outcome != DNS_RESULT_OK) {
        ReportStatusAndInet("Dns Server failed");
        return false;
    }
    return true;
}
