#pragma once
// The computer's own host name and IPv4 address, as the listeners bind and
// the mail headers name them.
#include <string>
#include <vector>

namespace tw {

enum class HostLookup {
    Ok,
    NoSockets,  // no IPv4 socket can be made
    NoAddress,  // no host name, and neither the name nor an interface gives an address
};

// One IPv4 address of a network interface that is up.
struct InterfaceAddress {
    std::string address; // dotted
    std::string name;    // the interface's name
    bool running = true; // it has a carrier
    bool loopback = false;
};

// The own address and who can reach it there.
struct OwnAddressInfo {
    enum Reach {
        Network,     // the other computers of its network
        NoCarrier,   // an interface that is up without carrier: nobody until it has one
        ThisComputer // a loopback address: only programs of this computer
    };
    std::string address; // dotted; empty when there is none
    Reach reach = Network;
    std::string interfaceName; // with NoCarrier: the interface it is on
};

// name: the official name of the host entry of gethostname()'s name (its
// canonical name), or that name itself when it does not resolve; address:
// the computer's address on its network, dotted (OwnAddress of the name's
// IPv4 addresses and the interfaces'). NoAddress when neither gives one.
// info, when given, tells who can reach that address.
HostLookup GetOwnHost(std::string& name, std::string& address, OwnAddressInfo* info = nullptr);

// The own address as other computers reach it: the first of the host name's
// addresses that is not a loopback address, else the first address of an
// interface that is up and not a loopback one (a stock Debian host names
// itself 127.0.1.1 in /etc/hosts); among those, one on an interface that
// runs (has a carrier) before one on an interface that does not. With no
// such address, the name's first (loopback) address, else the address of
// the loopback interface, which only this computer reaches.
OwnAddressInfo OwnAddress(const std::vector<std::string>& nameAddresses,
                          const std::vector<InterfaceAddress>& interfaces);

// The IPv4 addresses of the interfaces that are up, loopback ones included,
// in the system's order.
std::vector<InterfaceAddress> UpInterfaceAddresses();

} // namespace tw
