#pragma once
// Wrong passwords, as every protocol that takes one answers them: one second
// later, and counted by client address since the server started (over POP3,
// TW and the LAN together), so the log line of each failure says how many
// that client has had. Guessing then costs the guesser time, not only the
// server a hash.
#include <string>

// The pause before a wrong password is answered. Only the session's own
// timer waits: no thread, lock or other session is held meanwhile.
constexpr unsigned BAD_PASSWORD_DELAY_MS = 1000;

// Counts one more failure for the address; the new count.
unsigned CountFailedPassword(const std::string& address);
// The failures counted for an address.
unsigned FailedPasswords(const std::string& address);

// Whether an address has had a wrong password within the last
// PASSWORD_PENALTY_MS and no right one since: its checks wait behind those
// of addresses that have not (Dovecot's auth penalty), so guessers from many
// addresses keep no rightful user waiting.
constexpr unsigned PASSWORD_PENALTY_MS = 60 * 60 * 1000;
bool HasRecentFailedPassword(const std::string& address);
// A right password from the address: its penalty ends (the count stays).
void ForgiveFailedPasswords(const std::string& address);
