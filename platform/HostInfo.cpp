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

OwnAddressInfo OwnAddress(const std::vector<std::string>& nameAddresses,
                          const std::vector<InterfaceAddress>& interfaces)
{
    auto interfaceOf = [&](const std::string& address) -> const InterfaceAddress* {
        for (const InterfaceAddress& i : interfaces)
            if (i.address == address)
                return &i;
        return nullptr;
    };
    auto isLoopback = [](const InterfaceAddress& i) { return i.loopback || IsLoopback(i.address); };
    // The name's first address that is not loopback, else an interface's,
    // on an interface that runs or not as asked. A name's address on no
    // interface of ours is taken as the name says, with those that run.
    auto first = [&](bool running) -> std::string {
        for (const std::string& address : nameAddresses) {
            const InterfaceAddress* on = interfaceOf(address);
            if (!IsLoopback(address) && (on ? on->running == running : running))
                return address;
        }
        for (const InterfaceAddress& i : interfaces)
            if (!isLoopback(i) && i.running == running)
                return i.address;
        return {};
    };
    OwnAddressInfo own;
    own.address = first(true);
    if (!own.address.empty())
        return own;
    // An interface without carrier (a cable out, a veth whose other end is
    // down) is up but reaches nobody yet: it serves only when none runs.
    own.address = first(false);
    if (!own.address.empty()) {
        own.reach = OwnAddressInfo::NoCarrier;
        own.interfaceName = interfaceOf(own.address)->name;
        return own;
    }
    // No network at all: this computer alone, at the name's own loopback
    // address, else (a name that does not resolve) at the loopback
    // interface's.
    own.reach = OwnAddressInfo::ThisComputer;
    if (!nameAddresses.empty()) {
        own.address = nameAddresses.front();
        return own;
    }
    for (const InterfaceAddress& i : interfaces) {
        if (isLoopback(i)) {
            own.address = i.address;
            break;
        }
    }
    return own;
}

std::vector<InterfaceAddress> UpInterfaceAddresses()
{
    std::vector<InterfaceAddress> up;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return up;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        up.push_back({Dotted(i->ifa_addr), i->ifa_name ? i->ifa_name : "", (i->ifa_flags & IFF_RUNNING) != 0,
                      (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return up;
}

HostLookup GetOwnHost(std::string& name, std::string& address, OwnAddressInfo* info)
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
    OwnAddressInfo own = OwnAddress(nameAddresses, UpInterfaceAddresses());
    if (own.address.empty())
        return HostLookup::NoAddress;
    name = canonical;
    address = own.address;
    if (info)
        *info = own;
    return HostLookup::Ok;
}

} // namespace tw
