#include "platform/HostInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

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
    char dotted[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted);
    name = list->ai_canonname && *list->ai_canonname ? list->ai_canonname : host;
    address = dotted;
    ::freeaddrinfo(list);
    return HostLookup::Ok;
}

} // namespace tw
