#include "server/transport/OutgoingDelivery.h"

#include "platform/Exceptions.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ProcessorContext.h"
#include "server/core/ServerContext.h"
#include "server/core/StoreBatch.h"
#include "server/transport/ClientSocketEx.h"
#include "server/transport/NextHops.h"
#include "server/transport/SmtpClientEx.h"
#include "server/transport/TransportStatus.h"
#include "server/transport/UndeliveredMessage.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

CNarrowedRcpts::CNarrowedRcpts(CMessage& message, const std::vector<int>& indexes)
    : m_message(message), m_all(std::move(message.m_rcpts))
{
    try {
        for (int i : indexes)
            message.m_rcpts.Add(new CRcpt(*m_all.GetAt(i)));
    } catch (...) {
        message.m_rcpts = std::move(m_all);
        throw;
    }
}

CNarrowedRcpts::~CNarrowedRcpts()
{
    m_message.m_rcpts = std::move(m_all);
}

namespace {

// Stores a report into the outgoing queue: it travels like any outgoing
// message, also to a local sender (a connection to this server loops it back).
void QueueReport(CMessage* report)
{
    std::unique_ptr<CMessage> owned(report);
    if (CMailBox* out = GetSmtpOutBox(); out && report)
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
    CNarrowedRcpts narrowed(message, indexes);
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

std::string SettleOutgoingMessage(CMessage& message, const CSessionOutcome& session)
{
    const int count = message.m_rcpts.GetSize();
    auto outcome = [&](int i) {
        return static_cast<size_t>(i) < session.rcptOutcome.size() ? session.rcptOutcome[static_cast<size_t>(i)]
                                                                   : RcptOutcome::Pending;
    };
    // Refused recipients grouped by the reply that refused them, in order.
    std::vector<std::string> replies;
    std::map<std::string, std::vector<int>> refused;
    std::vector<int> again;
    for (int i = 0; i < count; ++i) {
        RcptOutcome o = outcome(i);
        std::string reply;
        if (o == RcptOutcome::Refused && static_cast<size_t>(i) < session.rcptReply.size())
            reply = session.rcptReply[static_cast<size_t>(i)];
        else if (o == RcptOutcome::Accepted && session.textAccepted)
            continue;
        else if (!session.permanentReply.empty())
            reply = session.permanentReply;
        else {
            again.push_back(i);
            continue;
        }
        if (!refused.count(reply))
            replies.push_back(reply);
        refused[reply].push_back(i);
    }
    std::string storedAgain;
    if (static_cast<int>(again.size()) == count) {
        storedAgain = RequeueOutput(message);
    } else if (!again.empty()) {
        // Only those not reached yet go back to the queue: nobody gets a
        // copy twice.
        CNarrowedRcpts narrowed(message, again);
        storedAgain = RequeueOutput(message);
    }
    for (const std::string& reply : replies)
        ReportRecipients(message, refused[reply], reply);
    return storedAgain;
}

std::string DomainMissingReason(const std::string& domain)
{
    return "Domain " + domain + " does not exist";
}

void FinishDeliveryAttempt(CMessage& message, CDeliveryAttempt& attempt)
{
    CMailBox* out = GetSmtpOutBox();
    if (!out)
        return;
    CMailBox* in = nullptr;
    switch (attempt.start) {
    case CDeliveryAttempt::NoSession:
        if (!attempt.timedOut && !attempt.domainMissing)
            return;
        break;
    case CDeliveryAttempt::LoopedBack:
        in = GetSmtpInBox();
        if (!in)
            AfxThrowNotSupportedException();
        break;
    case CDeliveryAttempt::Running:
        // A session that let go of the message early left nothing to settle.
        if (!attempt.outcome || !attempt.outcome->ended)
            return;
        break;
    case CDeliveryAttempt::Failed:
        return;
    }
    // The element goes only with what replaces it: one transaction.
    CStoreBatch batch;
    std::string storedAgain;
    switch (attempt.start) {
    case CDeliveryAttempt::NoSession: {
        const std::string domain = message.m_rcpts.IsEmpty() ? std::string() : message.GetRcptDomain(0);
        if (attempt.domainMissing && IsReportOrNullSender(message))
            // Nobody can be told, and trying again cannot make the domain.
            ReportStatusAndInet("Report id='%s' dropped: the domain '%s' of its recipient does not exist",
                                message.GetMessageId().c_str(), domain.c_str());
        else if (IsReportOrNullSender(message))
            ReportStatusAndInet("No report about a report or a message without sender: id='%s'",
                                message.GetMessageId().c_str());
        else
            QueueReport(MakeUndeliveredMessage(
                &message, attempt.domainMissing ? DomainMissingReason(domain).c_str() : kDeliveringTimeout));
        break;
    }
    case CDeliveryAttempt::LoopedBack:
        in->PutMessage(&message);
        break;
    case CDeliveryAttempt::Running:
        storedAgain = SettleOutgoingMessage(message, *attempt.outcome);
        break;
    case CDeliveryAttempt::Failed:
        break;
    }
    if (!message.m_strElementName.empty())
        out->TakeOutMessage(message.m_strElementName, message.GetBodyName());
    batch.Commit();
    attempt.storedAgain = storedAgain;
    if (in)
        WakeIncomingWorker();
}

std::string RequeueOutput(CMessage& message)
{
    CMailBox* out = GetSmtpOutBox();
    return out ? out->PutMessage(&message) : std::string();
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
        auto* session = static_cast<CSmtpClientEx*>(context->m_pProcessor);
        attempt.done = session->m_hDoneEvent;
        attempt.outcome = session->m_outcome;
        context = nullptr;
    }
    return attempt;
}

CDeliveryAttempt SendSmtp(CMessage& message)
{
    std::string domain = message.m_rcpts.IsEmpty() ? std::string() : message.GetRcptDomain(0);
    ReportStatusAndInet("Sending SMTP Message: id='%s', host='%s'", message.GetMessageId().c_str(), domain.c_str());
    bool resolved = false, domainMissing = false;
    {
        // Each name server has limits of its own, and all of them together
        // the attempt's deadline, whatever the answers name.
        CAttemptDeadline finding(DELIVERY_ATTEMPT_LIMIT_MS);
        if (message.m_nextHops.IsEmpty()) {
            resolved = true;
            ApplyRoutingException(message);
            if (message.m_nextHops.IsEmpty())
                ResolveAddress(message, &domainMissing);
        }
    }
    if (domainMissing) {
        // No server could take mail for a domain that does not exist, and
        // none will later: the recipients are reported now.
        ReportStatusAndInet("Domain '%s' does not exist", domain.c_str());
        CDeliveryAttempt attempt;
        attempt.resolved = attempt.domainMissing = true;
        return attempt;
    }
    // The next hops found keep a deadline of their own, however long the
    // name servers took.
    CAttemptDeadline reaching(DELIVERY_ATTEMPT_LIMIT_MS);
    CDeliveryAttempt attempt = StartDelivery(message);
    attempt.resolved = resolved;
    switch (attempt.start) {
    case CDeliveryAttempt::NoSession:
        message.m_timeLastAttempt = CTime::GetCurrentTime();
        attempt.timedOut = message.m_timeLastAttempt - message.m_timeQueued > DELIVERY_TIMEOUT;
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
        break;
    }
    case CDeliveryAttempt::Running:
    case CDeliveryAttempt::Failed:
        break;
    }
    return attempt;
}
