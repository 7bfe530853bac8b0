#include "server/transport/OutputSmtpMail.h"

#include "server/core/OutgoingQueueLock.h"

#include "platform/Exceptions.h"
#include "platform/Time.h"
#include "postoffice/PostOffice.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StatusLines.h"
#include "server/transport/DialUp.h"
#include "server/transport/MailProcessor.h"
#include "server/transport/SilentPeers.h"
#include "server/transport/SmtpSender.h"
#include "server/transport/TransportStatus.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/TimeScale.h"

namespace {

constexpr unsigned long kDialUpRecordSize = 260;

constexpr const char* kWorkerName = "CMailProcessor::ProcOutputSMTPMail";

std::mutex g_runningMutex;
const COutputSmtpMail* g_pRunning = nullptr;

} // namespace

uint64_t RetryPeriodMs(uint32_t minutes)
{
    return static_cast<uint64_t>(minutes) * 60000u;
}

bool OutputWorkerStopRequested()
{
    std::lock_guard<std::mutex> lock(g_runningMutex);
    return g_pRunning && g_pRunning->IsStopping();
}

COutputSmtpMail::COutputSmtpMail(std::atomic<bool>& stop, uint64_t periodMs) : m_pStop(&stop), m_nPeriodMs(periodMs)
{
    std::lock_guard<std::mutex> lock(g_runningMutex);
    g_pRunning = this;
}

COutputSmtpMail::COutputSmtpMail(std::atomic<int>& stop, uint64_t periodMs) : m_pStopFlag(&stop), m_nPeriodMs(periodMs)
{
    std::lock_guard<std::mutex> lock(g_runningMutex);
    g_pRunning = this;
}

COutputSmtpMail::~COutputSmtpMail()
{
    delete m_pDialUp;
    std::lock_guard<std::mutex> lock(g_runningMutex);
    if (g_pRunning == this)
        g_pRunning = nullptr;
}

int COutputSmtpMail::Run()
{
    if (CMailBox* out = GetSmtpOutBox())
        out->Rewind();
    if (!m_pDialUp)
        m_pDialUp = new CDialUp;
    while (!IsStopping())
        Turn();
    // Hangs up the connection it holds.
    delete m_pDialUp;
    m_pDialUp = nullptr;
    return 0;
}

uint64_t COutputSmtpMail::SleepMs() const
{
    return std::max(m_nPeriodMs, kMinOutputSleepMs);
}

void COutputSmtpMail::RetrySleep()
{
    StatusLine("ProcOutputSMTPMail: I want to sleep %ld min", static_cast<long>(SleepMs() / 60000));
    uint64_t steps = SleepMs() / 1000;
    for (uint64_t i = 0; i < steps && !IsStopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(tw::ScaledMs(1000)));
    StatusLine("ProcOutputSMTPMail: I am waking up");
    if (CMailBox* out = GetSmtpOutBox())
        out->Rewind();
    EndPass();
}

void COutputSmtpMail::EndPass()
{
    m_cameBack.clear();
    SilentPeers().Forget();
}

bool COutputSmtpMail::WaitsForNextPass(CMessage& message, const std::string& domain)
{
    if (SilentPeers().Find(CSilentPeers::Kind::Domain, domain) == CSilentPeers::How::None)
        return false;
    ReportStatusAndInet("ProcOutputSMTPMail: no server for '%s' answered in this pass: id='%s' waits for the next pass",
                        domain.c_str(), message.GetMessageId().c_str());
    // It counts as an attempt that reached no server: after three days it
    // goes back to its sender now, not only once it is the first of its
    // domain in a pass.
    CDeliveryAttempt attempt;
    attempt.timedOut = CTime::GetCurrentTime() - message.m_timeQueued > DELIVERY_TIMEOUT;
    if (attempt.timedOut)
        FinishDeliveryAttempt(message, attempt);
    return true;
}

bool COutputSmtpMail::DialFirst()
{
    const CServerConfigRef config = GetServerConfig();
    if (!config)
        return true;
    unsigned char record[kDialUpRecordSize] = {};
    unsigned long size = sizeof record;
    config->GetProperty(POPROP_DIALUP, record, &size);
    if ((record[0] | (record[1] << 8)) != 1)
        return true;
    std::string entry(reinterpret_cast<const char*>(record + 2), strnlen(reinterpret_cast<const char*>(record + 2),
                                                                          kDialUpRecordSize - 2));
    if (!m_pDialUp)
        m_pDialUp = new CDialUp;
    return m_pDialUp->Connect(entry);
}

void COutputSmtpMail::Turn()
{
    // Held while a message of the queue is in hand; never while sleeping.
    std::unique_lock<std::timed_mutex> turn(OutgoingQueueLock());
    CMessagePtr message;
    std::string element;
    try {
        CServerContext* context = ServerContext();
        CMailBox* out = GetSmtpOutBox();
        if (context && context->m_bDeleteAllOutput) {
            if (out)
                out->DeleteAllMessages();
            ReportStatusAndInet("ProcOutputSMTPMail: All messages deleted");
            context->m_bDeleteAllOutput = false;
            m_cameBack.clear();
            return;
        }
        if (out)
            message.Reset(out->GetNextMessage());
        if (!message) {
            turn.unlock();
            RetrySleep();
            return;
        }
        // A message whose attempts fail rests while the others go on, and is
        // given up after a day of failures.
        element = message->m_strElementName;
        const auto now = CFailedMessages::Clock::now();
        if (m_failed.IsResting(element, now))
            return;
        if (m_failed.IsDue(element, now)) {
            m_failed.GiveUp(kWorkerName, out, message.Get(), [out](CMessage* report) { out->PutMessage(report); });
            return;
        }
        // An element that an attempt of this pass stored again (a session
        // that did not deliver it all) waits for the next pass: trying the
        // same peers again at once would only fail again. The elements
        // behind it are still worked in this pass.
        if (m_cameBack.count(element))
            return;
        const std::string domain = message->m_rcpts.IsEmpty() ? std::string() : message->GetRcptDomain(0);
        if (WaitsForNextPass(*message, domain))
            return;
        if (!DialFirst()) {
            message.Reset();
            turn.unlock();
            RetrySleep();
            return;
        }
        const CDeliveryAttempt attempt =
            m_pfnRunSmtpSender ? m_pfnRunSmtpSender(message.Get()) : RunSmtpSender(message.Get());
        if (attempt.start == CDeliveryAttempt::Failed)
            CFileException::Throw(CFileException::generic, -1, "delivery attempt");
        if (!attempt.storedAgain.empty())
            m_cameBack.insert(attempt.storedAgain);
        // No server of the domain took the connection: its other messages
        // wait for the next pass. Only an attempt that found the next hops
        // itself says so for the domain; one that went to hops a message
        // carried from an earlier session speaks only for those.
        if (attempt.start == CDeliveryAttempt::NoSession && attempt.resolved && !attempt.domainMissing)
            SilentPeers().Note(CSilentPeers::Kind::Domain, domain, CSilentPeers::How::Refused);
        m_failed.Worked(element);
    } catch (...) {
        if (element.empty() || !GetSmtpOutBox())
            LogCatch(kWorkerName);
        else
            m_failed.PassOver(kWorkerName, GetSmtpOutBox(), element);
    }
}

unsigned CMailProcessor::ProcOutputSMTPMail(CMailProcessor* processor)
{
    try {
        COutputSmtpMail(processor->m_bStop, processor->m_nPeriod).Run();
    } catch (...) {
        LogCatch("CMailProcessor::ProcOutputSMTPMail");
    }
    return 0;
}
