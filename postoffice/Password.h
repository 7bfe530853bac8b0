#pragma once
// Passwords are kept only as salted yescrypt hashes (libxcrypt), the form
// Linux uses for its own accounts; a typed password is checked against the
// hash and no password is ever read back.
//
// A hash takes about 13 MB of memory and a core for some tens of
// milliseconds. However many sessions check passwords at once, only a few
// hashes run at a time (about the number of cores): the others wait their
// turn, in the order they came, so memory stays bounded and no one waits
// behind later comers.
#include <string>

namespace po {

// Throws StoreError when no hash can be made.
std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& typed, const std::string& hash);

// How many hashes may run at once: the number of cores, at most 8.
unsigned PasswordHashSlots();
// Tests: another number of slots (0: the default again).
void SetPasswordHashSlots(unsigned slots);
// The most hashes that ran at once since the last reset.
unsigned PasswordHashPeak(bool reset = false);

} // namespace po
