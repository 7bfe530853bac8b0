#include "server/transport/UndeliveredMessage.h"
#include "server/core/HeaderText.h"

#include "platform/StringTable.h"
#include "server/core/Log.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/Rcpt.h"
#include "server/core/ServerContext.h"
#include "server/core/ServerStrings.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/Reports.h"
#include "server/transport/TransportStatus.h"

#include <memory>

namespace {

std::string PostmasterAddress()
{
    return "postmaster@" + GetMyHostName();
}

} // namespace

CMessage* MakeUndeliveredMessage(CMessage* message, const char* reason)
{
    auto report = std::make_unique<CMessage>();
    report->m_date = MailDateNow();
    report->m_timeQueued = report->m_timeLastAttempt = report->m_date.m_time;
    CRcpt sender;
    sender.m_strAddress = sender.m_strHeaderAddress = sender.m_strDisplayName = PostmasterAddress();
    report->SetSender(sender);
    report->m_headers.SetAt("Subject", tw::LoadString(IDS_NDR_SUBJECT));
    const std::string returnTo = StripControlChars(message->m_sender.m_strAddress);
    auto* to = new CRcpt;
    to->m_nClass = RCPT_TO;
    to->m_strAddress = to->m_strHeaderAddress = to->m_strDisplayName = returnTo;
    report->AddRecipient(to);
    MarkAsReport(*report);
    // A report is a message of its own: sharing the returned message's id
    // would make the two one message to whoever tells messages by their id.
    report->m_strMessageId = NewMessageId();
    report->WriteHeader();

    // The recipient list is appended as text, never read as a format.
    std::string first = tw::FormatRes(IDS_NDR_FIRST_LINE, returnTo, StripControlChars(reason ? reason : ""));
    for (int i = 0; i < message->m_rcpts.GetSize(); ++i) {
        if (i > 0)
            first += ", ";
        first += StripControlChars(message->m_rcpts.GetAt(i)->m_strAddress);
    }
    report->WriteLine(FoldLongLine(first) + "\r\n"); // many recipients make a long line
    report->WriteLine(tw::LoadString(IDS_ORIGINAL_FOLLOWS) + "\r\n");
    report->WriteHeaderRecords(*message);
    report->EndWrite();
    ReportStatusAndInet("Make Undelivered Message for %s", returnTo.c_str());
    return report.release();
}

void MarkAsReport(CMessage& report)
{
    report.m_headers.SetAt(kReportMarkName, kReportMarkValue);
    report.m_sender.m_strAddress.clear();
}

bool IsReportOrNullSender(const CMessage& message)
{
    return IsReportMessage(message);
}
