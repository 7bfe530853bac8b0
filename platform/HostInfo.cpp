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
    // An interface without carrier (a cable out, a veth whose other end is
    // down) is up but reaches nobody: those that run come first, and the
    // others only serve when none runs.
    std::vector<std::string> running, withoutCarrier;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return running;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        (i->ifa_flags & IFF_RUNNING ? running : withoutCarrier).push_back(Dotted(i->ifa_addr));
    }
    ::freeifaddrs(list);
    running.insert(running.end(), withoutCarrier.begin(), withoutCarrier.end());
    return running;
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
    // A name that does not resolve (not in /etc/hosts, no name server) still
    // leaves the interfaces' addresses; the name is then the host name as set.
    std::string canonical = host;
    std::vector<std::string> nameAddresses;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
        for (const addrinfo* a = list; a; a = a->ai_next)
            nameAddresses.push_back(Dotted(a->ai_addr));
        if (list->ai_canonname && *list->ai_canonname)
            canonical = list->ai_canonname;
        ::freeaddrinfo(list);
    }
    std::string own = OwnAddress(nameAddresses, UpInterfaceAddresses());
    if (own.empty())
        return HostLookup::NoAddress;
    name = canonical;
    address = own;
    return HostLookup::Ok;
}

} // namespace tw
