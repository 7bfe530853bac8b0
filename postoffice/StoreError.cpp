#include "postoffice/StoreError.h"

namespace po {

// Per thread: a caller reads the reason of its own call's failure, never that
// of another thread's that failed meanwhile.
static thread_local std::string t_lastError;

void SetLastError(const std::string& why)
{
    t_lastError = why;
}

const std::string& LastError()
{
    return t_lastError;
}

} // namespace po
