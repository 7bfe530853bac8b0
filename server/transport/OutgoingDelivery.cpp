#include "server/transport/OutgoingDelivery.h"

#include "platform/Exceptions.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ProcessorContext.h"
#include "server/core/ServerContext.h"
#include "server/transport/ClientSocketEx.h"
#include "server/transport/NextHops.h"
#include "server/transport/SmtpClientEx.h"
#include "server/transport/TransportStatus.h"
#include "server/transport/UndeliveredMessage.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace {

// Stores a report into the outgoing queue: it travels like any outgoing
// message, also to a local sender (a connection to this server loops it back).
void QueueReport(CMessage* report)
{
    std::unique_ptr<CMessage> owned(report);
    if (CMailBox* out = GetSmtpOutBox())
        out->PutMessage(report);
}

// A report about the recipients of `message` whose indexes are given. The
// message's recipient list is narrowed to them while the report is made.
void ReportRecipients(CMessage& message, const std::vector<int>& indexes, const std::string& reason)
{
    if (IsReportOrNullSender(message)) {
        ReportStatusAndInet("No report about a report or a message without sender: id='%s'",
                            message.GetMessageId().c_str());
        return;
    }
    CRcpts all(std::move(message.m_rcpts));
    message.m_rcpts = CRcpts();
    for (int i : indexes)
        message.m_rcpts.Add(new CRcpt(*all.GetAt(i)));
    struct Restore {
        CMessage& m;
        CRcpts& all;
        ~Restore() { m.m_rcpts = std::move(all); }
    } restore{message, all};
    QueueReport(MakeUndeliveredMessage(&message, reason.c_str()));
}

std::atomic<void (*)()> g_pfnWakeIncoming{nullptr};

void WakeIncomingWorker()
{
    if (auto wake = g_pfnWakeIncoming.load())
        wake();
}

} // namespace

void SetIncomingWorkerWaker(void (*pfnWake)())
{
    g_pfnWakeIncoming = pfnWake;
}

void SettleOutgoingMessage(CSmtpClient& session)
{
    CMessage* message = session.m_pMessage;
    if (!message)
        return;
    const int count = message->m_rcpts.GetSize();
    auto outcome = [&](int i) {
        return static_cast<size_t>(i) < session.m_rcptOutcome.size() ? session.m_rcptOutcome[static_cast<size_t>(i)]
                                                                      : RcptOutcome::Pending;
    };
    // Refused recipients grouped by the reply that refused them, in order.
    std::vector<std::string> replies;
    std::map<std::string, std::vector<int>> refused;
    std::vector<int> again;
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        RcptOutcome o = outcome(i);
        std::string reply;
        if (o == RcptOutcome::Refused)
            reply = session.m_rcptReply[static_cast<size_t>(i)];
        else if (o == RcptOutcome::Accepted && session.m_bTextAccepted) {
            ++delivered;
            continue;
        } else if (!session.m_strPermanentReply.empty())
            reply = session.m_strPermanentReply;
        else {
            again.push_back(i);
            continue;
        }
        if (!refused.count(reply))
            replies.push_back(reply);
        refused[reply].push_back(i);
    }
    for (const std::string& reply : replies)
        ReportRecipients(*message, refused[reply], reply);

    if (again.empty())
        return;
    CMailBox* out = GetSmtpOutBox();
    if (!out)
        return;
    if (static_cast<int>(again.size()) == count) {
        RequeueOutput(*message);
        return;
    }
    // Only those not reached yet go back to the queue: nobody gets a copy twice.
    CRcpts all(std::move(message->m_rcpts));
    message->m_rcpts = CRcpts();
    for (int i : again)
        message->m_rcpts.Add(new CRcpt(*all.GetAt(i)));
    RequeueOutput(*message);
    message->m_rcpts = std::move(all);
}

void RequeueOutput(CMessage& message)
{
    if (CMailBox* out = GetSmtpOutBox())
        out->PutMessage(&message);
}

CDeliveryAttempt StartDelivery(CMessage& message)
{
    RegisterSmtpClientClass();
    CDeliveryAttempt attempt;
    CProcessorContextPtr context(NewClientContext(nullptr));
    HANDLE result = context->StartSmtpClient(&message);
    if (result == INVALID_HANDLE_VALUE) {
        attempt.start = CDeliveryAttempt::LoopedBack;
    } else if (result) {
        // The running session owns the context from now on; it lives on
        // this thread, so it cannot have ended yet.
        attempt.start = CDeliveryAttempt::Running;
        attempt.done = static_cast<CSmtpClientEx*>(context->m_pProcessor)->m_hDoneEvent;
        context = nullptr;
    }
    return attempt;
}

CDeliveryAttempt SendSmtp(CMessage& message)
{
    std::string domain = message.m_rcpts.IsEmpty() ? std::string() : message.GetRcptDomain(0);
    ReportStatusAndInet("Sending SMTP Message: id='%s', host='%s'", message.GetMessageId().c_str(), domain.c_str());
    // Finding and reaching a peer has one deadline, whatever the answers
    // name.
    CAttemptDeadline deadline(DELIVERY_ATTEMPT_LIMIT_MS);
    if (message.m_nextHops.IsEmpty()) {
        ApplyRoutingException(message);
        if (message.m_nextHops.IsEmpty())
            ResolveAddress(message);
    }
    CDeliveryAttempt attempt = StartDelivery(message);
    switch (attempt.start) {
    case CDeliveryAttempt::NoSession:
        message.m_timeLastAttempt = CTime::GetCurrentTime();
        if (message.m_timeLastAttempt - message.m_timeQueued > DELIVERY_TIMEOUT) {
            std::unique_ptr<CMessage> report;
            if (IsReportOrNullSender(message))
                ReportStatusAndInet("No report about a report or a message without sender: id='%s'",
                                    message.GetMessageId().c_str());
            else
                report.reset(MakeUndeliveredMessage(&message, kDeliveringTimeout));
            if (CMailBox* out = GetSmtpOutBox(); report && out)
                out->PutMessage(report.get());
            attempt.removeElement = true;
        }
        break;
    case CDeliveryAttempt::LoopedBack: {
        // The only server reached was this one: deliver here, every
        // recipient into the mailbox its local part names.
        message.ResetForInput();
        std::string ownAddress = GetMyInternetAddress();
        for (CRcpt* rcpt : message.m_rcpts) {
            std::string address = rcpt->m_strAddress;
            size_t at = address.find('@');
            rcpt->m_strAddress = address.substr(0, at) + "@" + ownAddress;
        }
        message.m_strOriginHost = GetMyHostName();
        message.m_strOriginAddress = ownAddress;
        if (CMailBox* in = GetSmtpInBox()) {
            in->PutMessage(&message);
            WakeIncomingWorker();
        }
        attempt.removeElement = true;
        break;
    }
    case CDeliveryAttempt::Running:
        // The session stores the message again if it does not deliver it;
        // the element taken from the queue goes either way.
        attempt.removeElement = true;
        break;
    case CDeliveryAttempt::Failed:
        break;
    }
    return attempt;
}
