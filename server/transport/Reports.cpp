/*
 * Builds messages from the postmaster, tells which mail may be answered by one, and answers
 * receipt requests. SendReturnReceipt is the gate: it checks the request header, the loop rule and
 * the once-only flag, then has MakeReturnReceipt build the message and passes it to RouteReport.
 * MakeReturnReceipt gets its target through CheckReturnAddress and returns null when that fails,
 * so nothing is routed.
 */
#include "server/transport/Reports.h"

#include "platform/StringTable.h"
#include "server/core/HeaderText.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/TransportStatus.h"

#include <cstring>

namespace {

bool IsAddressChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("@.\"[]:,", c) != nullptr;
}

bool StartsNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // A text shorter than the prefix fails on the length test. With the prefix "no", only the
    // first two characters of "No; x" are compared, so it matches.
    return text.size() >= n && EqualNoCase(text.substr(0, n), prefix);
}

// A new report from the postmaster of this host, its Subject set.
CMessage* NewReport(unsigned subjectId)
{
    CMessagePtr report(new CMessage);
    CRcpt sender;
    sender.m_strHeaderAddress = sender.m_strDisplayName = "postmaster@" + GetMyHostName();
    sender.m_nClass = RCPT_DEFAULT;
    report->SetSender(sender);
    report->m_headers.SetAt("Subject", tw::LoadString(subjectId));
    return report.Release();
}

void AddReportRecipient(CMessage* report, const std::string& address)
{
    auto* rcpt = new CRcpt;
    // Stripped so that a line break in the address cannot begin a header line of its own.
    rcpt->m_strHeaderAddress = rcpt->m_strDisplayName = StripControlChars(address);
    rcpt->m_nClass = RCPT_TO;
    report->AddRecipient(rcpt);
}

} // namespace

bool IsReportMessage(const CMessage& message)
{
    if (message.m_sender.m_strAddress.empty())
        return true;
    std::string value;
    if (message.m_headers.Lookup("Auto-Submitted", value) && !StartsNoCase(CanonicalizeAddress(value), "no"))
        return true;
    // Matched by its start because parameters such as a boundary usually follow the media type.
    if (message.m_headers.Lookup("Content-Type", value) &&
        StartsNoCase(CanonicalizeAddress(value), "multipart/report"))
        return true;
    return false;
}

bool CheckReturnAddress(const std::string& value, std::string& address)
{
    std::string v = CanonicalizeAddress(value);
    size_t start = 0;
    while (start < v.size() && !IsAddressChar(v[start]))
        ++start;
    size_t end = start;
    while (end < v.size() && IsAddressChar(v[end]))
        ++end;
    v = v.substr(start, end - start);
    if (v.size() < 4 || v.find('@') == std::string::npos || v.find('.') == std::string::npos)
        return false;
    address = v;
    return true;
}

CMessage* CMailProcessor::MakeReturnReceipt(CMessage* message, const char* mailbox, const char* text)
{
    CMessagePtr receipt(NewReport(IDS_RR_SUBJECT));
    std::string value, address;
    message->m_headers.Lookup("Return-Receipt-To", value);
    if (!CheckReturnAddress(value, address)) {
        ReportStatusAndInet("(%s): Return-Receipt: invalid return address", m_strName.c_str());
        return nullptr;
    }
    AddReportRecipient(receipt.Get(), address);
    MarkAsReport(*receipt.Get());
    receipt->m_strMessageId = NewMessageId(); // a message of its own, as a report is
    receipt->WriteHeader();
    const std::string name = mailbox ? mailbox : "";
    // A given text is itself a format that takes the mailbox name as its argument; a null text
    // selects the stock wording, and a null mailbox becomes an empty name.
    std::string line = text ? tw::FormatChecked(text, name) : tw::FormatRes(IDS_RR_DELIVERED, name);
    receipt->WriteLine(FoldLongLine(line) + "\r\n");
    receipt->WriteLine(tw::LoadString(IDS_ORIGINAL_FOLLOWS) + "\r\n");
    receipt->WriteHeaderRecords(*message);
    receipt->EndWrite();
    ReportStatusAndInet("(%s): Made Return-Receipt message for %s", m_strName.c_str(), address.c_str());
    return receipt.Release();
}

void CMailProcessor::SendReturnReceipt(CMessage* message, const char* mailbox, const char* text)
{
    if (!message->m_headers.GetValue("Return-Receipt-To"))
        return;
    // A notice is never answered with a receipt: no two servers loop on it.
    if (IsReportMessage(*message))
        return;
    // One receipt tells the address the sender chose that the message
    // arrived: thousands of recipients must not make thousands of them.
    if (message->m_bReceiptSent)
        return;
    // Set before the receipt is made, so a bad return address is reported once and not again for
    // each further recipient.
    message->m_bReceiptSent = true;
    CMessagePtr receipt(MakeReturnReceipt(message, mailbox, text));
    if (receipt)
        RouteReport(receipt.Get());
}
