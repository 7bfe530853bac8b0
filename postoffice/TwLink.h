#pragma once
// The administrator session of the TW protocol over TCP: the link of a post
// office reached with PO_LOCATION_TCP.
//
// The protocol frames every command and every text reply as one archive
// string; objects (the whole post office, settings, distinguished names) go
// as bare archive bytes, and an object sent to the server follows the
// server's interim reply "OK ...". The server drops bytes that arrive behind
// a command before it has answered, so the link sends one command and waits
// for its reply before the next.
//
// Every socket call has a deadline, and every exchange (a command with its
// replies and objects) an overall one, so a server that stops answering or
// trickles bytes fails the call instead of holding it.
#include "postoffice/RemotePostOffice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace po {

constexpr unsigned kTwDefaultPort = 3110;

struct TwLinkTimeouts {
    int64_t connectMs = 20000;
    int64_t exchangeMs = 120000; // a whole command with its replies and objects
};

// "host" or "host:port" (port 1 to 65535); false with the reason in why.
bool ParseTwLocation(const std::string& location, std::string& host, unsigned& port, std::string& why);

// Connects, logs on as admin and switches into administrator mode. Results:
// PO_E_NO_SERVER when nothing answers (or not as a TW server, or the server
// says it is busy), PO_E_ACCESS when the server refuses the logon or the
// switch; the reason in the last error.
PORESULT OpenTwLink(const std::string& location, const std::string& admin, const std::string& password,
                    std::unique_ptr<RemoteLink>& link, const TwLinkTimeouts& timeouts = {});

} // namespace po
