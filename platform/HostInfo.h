#pragma once
// The computer's own host name and IPv4 address, as the listeners bind and
// the mail headers name them.
#include <string>
#include <vector>

namespace tw {

enum class HostLookup {
    Ok,
    NoSockets,  // no IPv4 socket can be made
    NoAddress,  // no host name, or the name has no IPv4 address
};

// name: the official name of the host entry of gethostname()'s name (its
// canonical name), or that name itself when it does not resolve; address:
// the computer's address on its network, dotted (OwnAddress of the name's
// IPv4 addresses and the interfaces'). NoAddress when neither gives one.
HostLookup GetOwnHost(std::string& name, std::string& address);

// The own address as other computers reach it: the first of the host name's
// addresses that is not a loopback address; else the first address of an
// interface that is up and not a loopback one (a stock Debian host names
// itself 127.0.1.1 in /etc/hosts); else the name's first address. Dotted
// IPv4 texts; empty when there is none.
std::string OwnAddress(const std::vector<std::string>& nameAddresses,
                       const std::vector<std::string>& interfaceAddresses);

// The IPv4 addresses of the interfaces that are up and not loopback: those
// that run (have a carrier) first, each group in the system's order.
std::vector<std::string> UpInterfaceAddresses();

} // namespace tw
