#include "platform/HostInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

namespace {

std::string Dotted(const sockaddr* address)
{
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, dotted, sizeof dotted);
    return dotted;
}

bool IsLoopback(const std::string& dotted)
{
    in_addr parsed {};
    return ::inet_pton(AF_INET, dotted.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

} // namespace

std::string OwnAddress(const std::vector<std::string>& nameAddresses,
                       const std::vector<std::string>& interfaceAddresses)
{
    for (const std::string& address : nameAddresses)
        if (!IsLoopback(address))
            return address;
    for (const std::string& address : interfaceAddresses)
        if (!IsLoopback(address))
            return address;
    return nameAddresses.empty() ? std::string() : nameAddresses.front();
}

std::vector<std::string> UpInterfaceAddresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        out.push_back(Dotted(i->ifa_addr));
    }
    ::freeifaddrs(list);
    return out;
}

HostLookup GetOwnHost(std::string& name, std::string& address)
{
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return HostLookup::NoSockets;
    ::close(probe);

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return HostLookup::NoAddress;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
        return HostLookup::NoAddress;
    std::vector<std::string> nameAddresses;
    for (const addrinfo* a = list; a; a = a->ai_next)
        nameAddresses.push_back(Dotted(a->ai_addr));
    name = list->ai_canonname && *list->ai_canonname ? list->ai_canonname : host;
    ::freeaddrinfo(list);
    address = OwnAddress(nameAddresses, UpInterfaceAddresses());
    return HostLookup::Ok;
}

} // namespace tw
