// The two steps of a delivery attempt that give a message its next hops.
#include "server/core/Message.h"
#include "server/transport/NextHops.h"

bool ApplyRoutingException(CMessage& message)
{
    if (message.m_rcpts.IsEmpty())
        return false;
    return ApplyRoutingException(GetRoutingConfig().get(), message.GetRcptDomain(0), message.m_nextHops);
}

bool ResolveAddress(CMessage& message, bool* domainMissing)
{
    if (message.m_rcpts.IsEmpty())
        return false;
    return ResolveNextHops(GetRoutingConfig().get(), message.GetRcptDomain(0), message.m_nextHops,
                           "CMessage::ResolveAddress", domainMissing);
}
