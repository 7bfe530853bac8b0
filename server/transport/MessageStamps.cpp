// The mail workers' part of a message: which recipients are local, the split
// into a local and a remote message, and the trace lines put in front of the
// stored text.
#include "server/core/HeaderText.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/transport/LocalDomains.h"
#include "server/transport/MailProcessor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace {

std::string ReceivedLine(const CMessage& m, const std::string& sender)
{
    return "Received: from " + sender + "\r\n   by " + GetMyHostName() + " ([" + GetMyInternetAddress() +
           "]) (Quorvane Tarnwick Server)\r\n   with " + StripControlChars(m.m_strOriginProtocol) + " id " +
           StripControlChars(m.m_strMessageId) + "; " + FormatLocalDate(CTime::GetCurrentTime()) + "\r\n";
}

// The first IPv4 address of a host name in dotted form; empty when it has none.
std::string FirstAddressOf(const std::string& host)
{
    if (host.empty())
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(result);
    return text;
}

} // namespace

CRcpts CMessage::ExtractLocalRcpts()
{
    CRcpts local = m_rcpts.ExtractDomain(GetMyHostName());
    if (!m_rcpts.IsEmpty())
        local.Append(m_rcpts.ExtractDomain(GetMyInternetAddress()));
    CLocalDomains domains;
    domains.Read(GetServerConfig());
    if (!m_rcpts.IsEmpty() && domains.Count() != 0)
        local.Append(m_rcpts.ExtractDomains(domains.Names(), domains.Count()));
    return local;
}

int CMessage::SplitLocal(CMessage*& remote)
{
    remote = nullptr;
    CRcpts local = ExtractLocalRcpts();
    if (!m_rcpts.IsEmpty()) {
        CMessagePtr other(new CMessage);
        other->CopyFrom(*this);
        remote = other.Release();
    }
    m_rcpts.Copy(local);
    return local.IsEmpty() ? 0 : 1;
}

void CMessage::PrepareLanSubmission()
{
    m_sender.m_strAddress = CanonicalizeAddress(m_sender.m_strAddress);
    for (CRcpt* rcpt : m_rcpts)
        rcpt->m_strAddress = CanonicalizeAddress(rcpt->m_strAddress);
    m_strHeaderPrefix = "Message-Id: " + StripControlChars(m_strMessageId) + "\r\n" + m_strHeaderPrefix;
}

std::string CMessage::SenderText() const
{
    const std::string host = StripControlChars(m_strOriginHost);
    const std::string address = StripControlChars(m_strOriginAddress);
    const std::string found = FirstAddressOf(host);
    if (found.empty())
        return host + "(Unverified) ([" + address + "])";
    if (found == address)
        return host + " ([" + address + "])";
    return "unknown authenticity of the sender [" + address + "]";
}

void CMessage::StampLocal()
{
    std::string value;
    if (!m_headers.Lookup("Date", value))
        m_headers.SetAt("Date", FormatMailDate(m_date));
    if (!m_headers.Lookup("Message-Id", value))
        m_headers.SetAt("Message-Id", m_strMessageId);
    m_strHeaderPrefix = "Return-Path: <" + StripControlChars(m_sender.m_strAddress) + ">\r\n" +
                        ReceivedLine(*this, SenderText()) + m_strHeaderPrefix;
}

void CMessage::StampRelay()
{
    std::string value;
    if (!m_headers.Lookup("Date", value))
        m_strHeaderPrefix = "Date: " + FormatMailDate(m_date) + "\r\n" + m_strHeaderPrefix;
    if (!m_headers.Lookup("Message-Id", value))
        m_strHeaderPrefix = "Message-Id: " + StripControlChars(m_strMessageId) + "\r\n" + m_strHeaderPrefix;
    m_strHeaderPrefix = ReceivedLine(*this, SenderText()) + m_strHeaderPrefix;
}

void CMessage::StampLan()
{
    m_strHeaderPrefix = "Received: by " + GetMyHostName() + " ([" + GetMyInternetAddress() +
                        "]) (Quorvane Tarnwick Server)\r\n   from Quorvane Tarnwick Client with TW via LAN id " +
                        StripControlChars(m_strMessageId) + ";\r\n   " + FormatLocalDate(CTime::GetCurrentTime()) + "\r\n" +
                        m_strHeaderPrefix;
}
