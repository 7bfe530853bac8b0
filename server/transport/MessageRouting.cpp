// The two steps of a delivery attempt that give a message its next hops.
#include "server/core/Message.h"
#include "server/transport/NextHops.h"

bool CMessage::ApplyRoutingException()
{
    if (m_rcpts.IsEmpty())
        return false;
    return ::ApplyRoutingException(GetRoutingConfig(), GetRcptDomain(0), m_nextHops);
}

bool CMessage::ResolveAddress()
{
    if (m_rcpts.IsEmpty())
        return false;
    return ResolveNextHops(GetRoutingConfig(), GetRcptDomain(0), m_nextHops, "CMessage::ResolveAddress");
}
