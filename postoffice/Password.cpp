#include "postoffice/Password.h"

#include "postoffice/Database.h"

#include <crypt.h>
#include <cstring>
#include <memory>

namespace po {

static bool SameBytes(const char* a, const char* b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string HashPassword(const std::string& password)
{
    if (password.find('\0') != std::string::npos)
        throw StoreError(PO_E_FAILED, "a password cannot hold a NUL character");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // count 0: the library's default cost; NULL random bytes: it reads the
    // system's random source itself.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))
        throw StoreError(PO_E_FAILED, "cannot make a password salt");
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting, data.get());
    if (!hash || hash[0] == '*')
        throw StoreError(PO_E_FAILED, "cannot hash the password");
    std::string result(hash);
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
}

bool VerifyPassword(const std::string& typed, const std::string& hash)
{
    if (hash.empty() || hash[0] != '$' || typed.find('\0') != std::string::npos)
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(typed.c_str(), hash.c_str(), data.get());
    bool ok = result && result[0] != '*' && strlen(result) == hash.size() &&
              SameBytes(result, hash.c_str(), hash.size());
    explicit_bzero(data.get(), sizeof(crypt_data));
    return ok;
}

} // namespace po
