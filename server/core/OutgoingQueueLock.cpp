/*
 * Hands out one timed mutex, built on the first call.
 */
#include "server/core/OutgoingQueueLock.h"

std::timed_mutex& OutgoingQueueLock()
{
    static std::timed_mutex lock;
    return lock;
}
