// Times the DNS client's reading of the biggest answer a server can send:
// 64 KiB, 1,000 MX records, their 1,000 glue records and one filling record. One iteration is
// what the outgoing worker does with an answer: take the bytes, find the
// exchangers with their glue, the A answers and the name servers. Run by hand:
//   bench/dns_parse.sh [iterations]
#include "server/transport/DnsMessage.h"
#include "tests/server/transport/DnsTestMessage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::vector<uint8_t> tcp = BigMxAnswer().Tcp();
    std::vector<double> ms;
    size_t found = 0;
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        DnsMessage answer;
        answer.SetReceived(tcp.data(), tcp.size());
        std::vector<DnsHop> hops;
        answer.GetMxServers("remote.test", hops);
        answer.GetAServers("remote.test", hops);
        answer.GetNsServers("remote.test", hops);
        auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        found = hops.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("answer of %zu bytes, %zu exchangers found; %d iterations: "
                "median %.3f ms, min %.3f ms, max %.3f ms\n",
                tcp.size() - 2, found, iterations, ms[ms.size() / 2], ms.front(), ms.back());
    return found == 1000 ? 0 : 1; // every exchanger, with nothing else
}
