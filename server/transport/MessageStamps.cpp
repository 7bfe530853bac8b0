// The mail workers' part of a message: which recipients are local, the split
// into a local and a remote message, and the trace lines put in front of the
// stored text.
#include "server/transport/MessageStamps.h"

#include "server/core/HeaderText.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/transport/HeloAddresses.h"
#include "server/transport/LocalDomains.h"
#include "server/transport/MailProcessor.h"

#include <cstdio>
#include <vector>

namespace {

// The result ends in a line break, so callers can put it straight in front of other header lines.
// Protocol and id go through StripControlChars because a line break inside them would start a new
// header line; sender is inserted as it is, so it must come in already stripped, as SenderText
// does.
std::string ReceivedLine(const CMessage& m, const std::string& sender)
{
    return "Received: from " + sender + "\r\n   by " + GetMyHostName() + " ([" + GetMyInternetAddress() +
           "]) (Quorvane Tarnwick Server)\r\n   with " + StripControlChars(m.m_strOriginProtocol) + " id " +
           StripControlChars(m.m_strMessageId) + "; " + FormatLocalDate(CTime::GetCurrentTime()) + "\r\n";
}

} // namespace

// Each step searches only what the step before left in the list, so a recipient is taken out once
// even if its domain counts as local in more than one way. Afterwards message.m_rcpts holds just
// the remote recipients, which SplitLocal relies on.
CRcpts ExtractLocalRcpts(CMessage& message)
{
    CRcpts& rcpts = message.m_rcpts;
    CRcpts local = rcpts.ExtractDomain(GetMyHostName());
    if (!rcpts.IsEmpty())
        local.Append(rcpts.ExtractDomain(GetMyInternetAddress()));
    const auto domains = CLocalDomains::Current(GetServerConfig().get());
    if (!rcpts.IsEmpty() && domains->Count() != 0)
        local.Append(domains->ExtractListed(rcpts));
    return local;
}

int SplitLocal(CMessage& message, CMessage*& remote)
{
    remote = nullptr;
    CRcpts local = ExtractLocalRcpts(message);
    if (!message.m_rcpts.IsEmpty()) {
        // The copy has to be made while the list holds only the remote recipients; the local ones
        // are put back into the original afterwards. With two local recipients and one remote,
        // message ends with two, remote with one, and the result is 1. The caller owns remote,
        // which stays nullptr if copying throws.
        CMessagePtr other(new CMessage);
        other->CopyFrom(message);
        remote = other.Release();
    }
    message.m_rcpts.Copy(local);
    return local.IsEmpty() ? 0 : 1;
}

CRcpts PrepareLanSubmission(CMessage& message)
{
    message.m_sender.m_strAddress = CanonicalizeAddress(message.m_sender.m_strAddress);
    for (CRcpt* rcpt : message.m_rcpts)
        rcpt->m_strAddress = CanonicalizeAddress(rcpt->m_strAddress);
    message.m_strHeaderPrefix =
        "Message-Id: " + StripControlChars(message.m_strMessageId) + "\r\n" + message.m_strHeaderPrefix;
    // Comes last so that the addresses are judged in their canonical form, the one delivery will
    // use.
    return message.m_rcpts.ExtractUnsendable();
}

std::string SenderText(const CMessage& message)
{
    const std::string host = StripControlChars(message.m_strOriginHost);
    const std::string address = StripControlChars(message.m_strOriginAddress);
    const std::string found = LookUpHeloAddress(host);
    if (found.empty())
        return host + "(Unverified) ([" + address + "])";
    if (found == address)
        return host + " ([" + address + "])";
    return "unknown authenticity of the sender [" + address + "]";
}

int CountReceivedLines(const CMessage& message)
{
    std::vector<std::string> values;
    return message.m_headers.GetAll("Received", values);
}

// Missing Date and Message-Id go into the parsed headers here, while the trace lines go into the
// prefix, with Return-Path on top.
void StampLocal(CMessage& message)
{
    std::string value;
    if (!message.m_headers.Lookup("Date", value))
        message.m_headers.SetAt("Date", FormatMailDate(message.m_date));
    if (!message.m_headers.Lookup("Message-Id", value))
        message.m_headers.SetAt("Message-Id", message.m_strMessageId);
    message.m_strHeaderPrefix = "Return-Path: <" + StripControlChars(message.m_sender.m_strAddress) + ">\r\n" +
                                ReceivedLine(message, SenderText(message)) + message.m_strHeaderPrefix;
}

// Unlike StampLocal this leaves the parsed headers alone and puts missing fields into the prefix.
// Each step prepends, so the code runs bottom up: the finished order is Received, Message-Id,
// Date, then the earlier prefix.
void StampRelay(CMessage& message)
{
    std::string value;
    std::string& prefix = message.m_strHeaderPrefix;
    if (!message.m_headers.Lookup("Date", value))
        prefix = "Date: " + FormatMailDate(message.m_date) + "\r\n" + prefix;
    if (!message.m_headers.Lookup("Message-Id", value))
        prefix = "Message-Id: " + StripControlChars(message.m_strMessageId) + "\r\n" + prefix;
    prefix = ReceivedLine(message, SenderText(message)) + prefix;
}

void StampLan(CMessage& message)
{
    message.m_strHeaderPrefix = "Received: by " + GetMyHostName() + " ([" + GetMyInternetAddress() +
                                "]) (Quorvane Tarnwick Server)\r\n   from Quorvane Tarnwick Client with TW via LAN id " +
                                StripControlChars(message.m_strMessageId) + ";\r\n   " +
                                FormatLocalDate(CTime::GetCurrentTime()) + "\r\n" + message.m_strHeaderPrefix;
}
