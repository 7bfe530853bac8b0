#pragma once
// A failure inside the store, and the text of the last one per thread.
// Inside the library only.
#include "postoffice/PostOffice.h"

#include <stdexcept>
#include <string>

namespace po {

// A failure inside the store; the interface turns it into a PORESULT and
// keeps the text for GetLastPOError.
class StoreError : public std::runtime_error {
public:
    StoreError(PORESULT code, const std::string& why) : std::runtime_error(why), m_code(code) {}
    PORESULT Code() const { return m_code; }

private:
    PORESULT m_code;
};

// The reason the calling thread's last failed call gave (GetLastPOError).
void SetLastError(const std::string& why);
const std::string& LastError();

} // namespace po
