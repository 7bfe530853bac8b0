#pragma once
// The computer's own host name and IPv4 address, as the listeners bind and
// the mail headers name them.
#include <string>

namespace tw {

enum class HostLookup {
    Ok,
    NoSockets,  // no IPv4 socket can be made
    NoAddress,  // no host name, or the name has no IPv4 address
};

// name: the official name of the host entry of gethostname()'s name (its
// canonical name); address: the first IPv4 address getaddrinfo gives for it,
// dotted.
HostLookup GetOwnHost(std::string& name, std::string& address);

} // namespace tw
