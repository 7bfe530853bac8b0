#include "server/transport/UndeliveredMessage.h"

#include "platform/StringTable.h"
#include "server/core/Log.h"
#include "server/core/MailDate.h"
#include "server/core/Message.h"
#include "server/core/Rcpt.h"
#include "server/core/ServerApp.h"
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
    report->m_headers.SetAt("Subject", kUndeliverableSubject);
    auto* to = new CRcpt;
    to->m_nClass = RCPT_TO;
    to->m_strAddress = to->m_strHeaderAddress = to->m_strDisplayName = message->m_sender.m_strAddress;
    report->AddRecipient(to);
    report->m_strMessageId = message->GetMessageId();
    report->WriteHeader();

    // The recipient list is appended as text, never read as a format.
    std::string first = tw::Format("------ Message for '%s' has been undelivered: '%s'.",
                                   message->m_sender.m_strAddress.c_str(), reason);
    for (int i = 0; i < message->m_rcpts.GetSize(); ++i) {
        if (i > 0)
            first += ", ";
        first += message->m_rcpts.GetAt(i)->m_strAddress;
    }
    report->WriteLine(first + "\r\n");
    report->WriteLine(std::string("      ------ Original message follows ------") + "\r\n");
    report->WriteHeaderRecords(*message);
    report->EndWrite();
    ReportStatusAndInet("Make Undelivered Message for %s", message->m_sender.m_strAddress.c_str());
    return report.release();
}

bool IsReportOrNullSender(const CMessage& message)
{
    if (message.m_sender.m_strAddress.empty())
        return true;
    if (!EqualNoCase(message.m_sender.m_strAddress, PostmasterAddress()))
        return false;
    const char* subject = message.m_headers.GetValue("Subject");
    return subject && (std::string(subject) == kUndeliverableSubject || std::string(subject) == kReturnReceiptSubject);
}
