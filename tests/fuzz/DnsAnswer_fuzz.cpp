// Feeds arbitrary bytes to the DNS answer parser as a received TCP message
// and reads everything the resolver and the DNS log would read from it.
#include "server/transport/DnsMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kDnsMaxMessage + 2)
        return 0;
    DnsMessage answer;
    answer.SetReceived(data, size);

    std::vector<DnsHop> hops;
    std::string asked = answer.GetQuestion(0).GetName();
    answer.GetMxServers(asked, hops);
    answer.GetAServers(asked, hops);
    answer.GetNsServers(asked, hops);
    std::vector<DnsHop> more;
    for (const DnsHop& hop : hops)
        answer.GetAServers(hop.host, more);
    (void)answer.DumpLines();

    // Names may start anywhere a pointer can reach.
    DnsMessageView view = answer.View();
    std::string text;
    for (size_t offset = 0; offset < view.size && offset < 256; ++offset)
        DecodeDnsName(view.header, view.size, offset, text);
    return 0;
}
