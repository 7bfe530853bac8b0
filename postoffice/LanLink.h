#pragma once
// The administrator session of a server on the LAN: the link of a post
// office reached with PO_LOCATION_IPC.
//
// The session answers some commands with nothing (removing an alias or a
// user, renaming a user, a new administrator name, new settings) and ends
// itself without a word when a password change, a new user, a distinguished
// name or a save fails. So after a silent command the link reads the post
// office again and tells from it whether the change was made, and while it
// waits for an answer it checks that the session is still there, so a
// session the server ended is seen within seconds. A session ended that way
// is opened again at the next call, with the administrator's name and
// password as they hold then.
#include "postoffice/RemotePostOffice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace po {

struct LanLinkTimeouts {
    int connectSeconds = 20;
    int exchangeSeconds = 120; // a whole command with its answers and archives
    uint32_t replySliceMs = 5000; // between checks that the session still lives
};

// "COMPUTER" or "COMPUTER:PORT" (the server's UDP port, default 3138); "."
// or this computer's own LAN name reach the server here. False with the
// reason in why; local tells which.
bool ParseLanLocation(const std::string& location, std::string& computer, uint16_t& port, bool& local,
                      std::string& why);

// Asks the server's dispatcher for the administrator session. Results:
// PO_E_NO_SERVER when nothing answers, PO_E_ACCESS when the server refuses
// the administrator (or another computer holds the session); the reason in
// the last error.
PORESULT OpenLanLink(const std::string& location, const std::string& admin, const std::string& password,
                     std::unique_ptr<RemoteLink>& link, const LanLinkTimeouts& timeouts = {});

} // namespace po
