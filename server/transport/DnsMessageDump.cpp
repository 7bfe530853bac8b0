// DnsMessage's way into the DNS log, kept apart so that the wire model itself
// stands alone (the fuzz target builds it without the rest of the server).
#include "server/core/Log.h"
#include "server/transport/DnsMessage.h"

void DnsMessage::Dump() const
{
    if (!LogEnabled(LOG_DNS))
        return;
    for (const std::string& line : DumpLines())
        LogDns("%s", line.c_str());
}
