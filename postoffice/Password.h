#pragma once
// Passwords are kept only as salted yescrypt hashes (libxcrypt), the form
// Linux uses for its own accounts; a typed password is checked against the
// hash and no password is ever read back.
#include <string>

namespace po {

// Throws StoreError when no hash can be made.
std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& typed, const std::string& hash);

} // namespace po
