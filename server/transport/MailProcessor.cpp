#include "server/transport/MailProcessor.h"

#include "platform/Exceptions.h"
#include "platform/WinThread.h"
#include "postoffice/PostOffice.h"
#include "postoffice/Records.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"
#include "server/core/StoreBatch.h"
#include "server/transport/MessageStamps.h"
#include "server/transport/OutgoingDelivery.h"
#include "server/transport/OutputSmtpMail.h"
#include "server/transport/SmtpClientEx.h"
#include "server/transport/Reports.h"
#include "server/transport/SavedTextFiles.h"
#include "server/transport/TransportStatus.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Pause after a pass that failed before the same element is tried again.
constexpr int64_t kRetryPauseMs = 1000;

// Pause after a pass that emptied the queue before the next one. Every group
// is committed with a sync while the store's other writers (the SMTP
// sessions storing what they receive) wait; a worker that went again at once
// made a group of one or two messages each time, so the sessions waited on
// twice as many syncs. Meanwhile the sessions' next messages gather for one
// group; none waits longer for its delivery than this.
constexpr auto kDeliveryGatherPause = std::chrono::milliseconds(2);

// The running "Input SMTP Mail", for wake-ups from other threads; cleared
// before the record goes.
std::mutex g_inputLock;
CMailProcessor* g_inputSmtp = nullptr;

class CMailWorkerThread : public CWinThread {
public:
    CMailWorkerThread(MAIL_PROCESSOR_PROC procedure, CMailProcessor* processor)
        : m_procedure(procedure), m_processor(processor)
    {
        m_bAutoDelete = false;
    }
    bool InitInstance() override { return true; }
    int Run() override
    {
        int code = static_cast<int>(m_procedure(m_processor));
        ExitInstance();
        return code;
    }

private:
    MAIL_PROCESSOR_PROC m_procedure;
    CMailProcessor* m_processor;
};

std::string Cut(const char* field, size_t size)
{
    return std::string(field, ::strnlen(field, size));
}

PO_NOMAILBOX_INFO ReadNoMailboxInfo(CIServerConfig* config)
{
    PO_NOMAILBOX_INFO info{};
    info.nMode = 0xFFFF; // no record: the copy is dropped
    if (config) {
        unsigned long size = sizeof info;
        if (config->GetProperty(POPROP_NOMAILBOX, &info, &size) != 0)
            info.nMode = 0xFFFF;
    }
    return info;
}

// A body name as a file name: the store's names are plain, but a name that
// could leave the folder is never used.
bool IsPlainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Names the pass whose texts HandleNoMailbox saves while it lives.
struct CurrentSaves {
    CSavedTextFiles*& current;
    CSavedTextFiles* previous;
    CurrentSaves(CSavedTextFiles*& slot, CSavedTextFiles* saves) : current(slot), previous(slot) { current = saves; }
    ~CurrentSaves() { current = previous; }
};

} // namespace

void WakeInputSmtpMail()
{
    std::lock_guard<std::mutex> lock(g_inputLock);
    if (g_inputSmtp)
        g_inputSmtp->Resume();
}

CMailProcessor::CMailProcessor(MAIL_PROCESSOR_PROC procedure, const char* name, uint32_t period)
    : m_nPeriod(period), m_strName(name ? name : "")
{
    auto* thread = new CMailWorkerThread(procedure, this);
    if (!thread->CreateThread(CREATE_SUSPENDED)) {
        delete thread;
        AfxThrowResourceException();
    }
    m_pThread = thread;
    if (procedure == &CMailProcessor::ProcInputSMTPMail) {
        std::lock_guard<std::mutex> lock(g_inputLock);
        g_inputSmtp = this;
    }
    m_pThread->ResumeThread();
}

CMailProcessor::~CMailProcessor()
{
    {
        std::lock_guard<std::mutex> lock(g_inputLock);
        if (g_inputSmtp == this)
            g_inputSmtp = nullptr;
    }
    m_bStop = 1;
    m_wake.Wake();
    // The output worker may wait for a delivery attempt that waits for its
    // peer.
    if (OutputWorkerStopRequested())
        CSmtpClientEx::CancelLiveSessions();
    if (m_pThread) {
        m_pThread->WaitForThread(INFINITE_WAIT);
        delete m_pThread;
        m_pThread = nullptr;
    }
}

void CMailProcessor::Resume()
{
    m_wake.Wake();
}

int64_t CMailProcessor::IdleWaitMs() const
{
    const auto next = m_failed.NextTry();
    if (next == CFailedMessages::Clock::time_point::max())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - CFailedMessages::Clock::now());
    return std::max<int64_t>(1, left.count() + 1);
}

unsigned CMailProcessor::ProcInputSMTPMail(CMailProcessor* p)
{
    while (!p->m_bStop) {
        bool worked = true;
        try {
            worked = p->WorkMessages(GetSmtpInBox(), false, MAX_DELIVERY_GROUP);
        } catch (...) {
            // The queue itself could not be walked (the store failed): it is
            // met again after a breath, not in a loop that floods the log.
            LogCatch("CMailProcessor::ProcInputSMTPMail");
            p->m_wake.Wait(kRetryPauseMs);
            continue;
        }
        if (worked && p->m_bQueueTaken && !p->m_bStop)
            std::this_thread::sleep_for(kDeliveryGatherPause);
        if (worked || p->m_bStop)
            continue;
        const int64_t wait = p->IdleWaitMs();
        if (wait < 0)
            p->m_wake.Wait();
        else
            p->m_wake.Wait(static_cast<uint32_t>(std::min<int64_t>(wait, 0x7FFFFFFF)));
    }
    return 0;
}

unsigned CMailProcessor::ProcInputMapiMail(CMailProcessor* p)
{
    while (!p->m_bStop) {
        bool worked = true;
        try {
            worked = p->WorkOneMessage(GetMapiToSmtpBox(), true);
        } catch (...) {
            LogCatch("CMailProcessor::ProcInputMapiMail");
            p->m_wake.Wait(kRetryPauseMs);
            continue;
        }
        if (worked)
            continue;
        // Polled: an element resting after a failure waits for the next
        // poll at the latest.
        for (uint32_t s = 0; s < p->m_nPeriod / 1000 && !p->m_bStop; ++s)
            p->m_wake.Wait(1000);
    }
    return 0;
}

struct CMailProcessor::CPrepared {
    CMessagePtr message;
    CMessagePtr remote;
    // A copy holding the recipients refused on arrival, for their report.
    CMessagePtr refused;
    bool local = false;
    // The remote part has passed too many servers: it goes back to its
    // sender instead of on.
    bool looped = false;
    std::string strElement;
    std::string strBody;
};

void CMailProcessor::Prepare(CPrepared& work, bool lan)
{
    CMessage* message = work.message.Get();
    if (lan) {
        CRcpts refused = PrepareLanSubmission(*message);
        if (!refused.IsEmpty()) {
            work.refused.Reset(new CMessage);
            work.refused->CopyFrom(*message);
            work.refused->m_rcpts.Copy(refused);
            work.refused->ParseHeader();
        }
    }
    CMessage* remotePart = nullptr;
    work.local = SplitLocal(*message, remotePart) != 0;
    work.remote.Reset(remotePart);
    // Reading the text and looking up the sender's host happen before the
    // store's transaction, which holds other writers back.
    if (work.local) {
        message->ParseHeader();
        if (lan)
            StampLan(*message);
        else
            StampLocal(*message);
    }
    if (work.remote) {
        work.remote->ParseHeader();
        // A part that goes back to its sender instead of on is not stamped.
        work.looped = CountReceivedLines(*work.remote) > MAX_RECEIVED_LINES;
        if (work.looped)
            return;
        if (lan)
            StampLan(*work.remote);
        else
            StampRelay(*work.remote);
    }
}

void CMailProcessor::Deliver(CPrepared& work)
{
    if (work.refused) {
        // Told to the sender, as a refusal of the next hop would be.
        std::vector<int> all;
        for (int i = 0; i < work.refused->m_rcpts.GetSize(); ++i) {
            ReportStatusAndInet("(%s): Recipient '%s' refused: %s", m_strName.c_str(),
                                ShowControlChars(work.refused->m_rcpts.GetAt(i)->m_strAddress).c_str(),
                                UNSENDABLE_ADDRESS_REASON);
            all.push_back(i);
        }
        ReturnToSender(work.refused.Get(), all, UNSENDABLE_ADDRESS_REASON);
    }
    if (work.local)
        DeliveringToInternalUsers(work.message.Get());
    if (work.remote && work.looped)
        ReturnLooped(work.remote.Get());
    else if (work.remote)
        RouteByHost(work.remote.Get());
}

void CMailProcessor::ReturnLooped(CMessage* message)
{
    ReportStatusAndInet("(%s): Message '%s' has %d Received lines, a mail loop: not sent on", m_strName.c_str(),
                        ShowControlChars(message->GetMessageId()).c_str(), CountReceivedLines(*message));
    std::vector<int> all(static_cast<size_t>(message->m_rcpts.GetSize()));
    std::iota(all.begin(), all.end(), 0);
    const std::string reason = "Mail loop: more than " + std::to_string(MAX_RECEIVED_LINES) + " Received lines";
    ReturnToSender(message, all, reason.c_str());
}

CMessage* CMailProcessor::NextReady(CMailBox* queue, bool hold)
{
    for (;;) {
        CMessagePtr message(hold ? queue->GetNextMessage() : queue->GetNextMessageUnheld());
        if (!message)
            return nullptr;
        const std::string element = queue->GetCurrentElement();
        const auto now = CFailedMessages::Clock::now();
        if (m_failed.IsResting(element, now))
            continue;
        if (!m_failed.IsDue(element, now))
            return message.Release();
        GiveUp(queue, message.Get());
    }
}

void CMailProcessor::PassOver(CMailBox* queue, const std::string& element)
{
    m_failed.PassOver(m_strName, queue, element);
}

void CMailProcessor::GiveUp(CMailBox* queue, CMessage* message)
{
    CSavedTextFiles saved(queue, queue->GetCurrentElement());
    CurrentSaves current(m_pSaved, &saved);
    if (m_failed.GiveUp(m_strName, queue, message, [this](CMessage* report) { RouteReport(report); }))
        saved.Committed();
}

bool CMailProcessor::WorkOneMessage(CMailBox* queue, bool lan)
{
    if (!queue)
        return false;
    queue->Rewind();
    CPrepared work;
    work.message.Reset(NextReady(queue, true));
    if (!work.message)
        return false;
    const std::string element = queue->GetCurrentElement();
    try {
        Prepare(work, lan);
        // Texts saved into files are cut back when the pass fails, after
        // the store has undone the rest.
        CSavedTextFiles saved(queue, element);
        CurrentSaves current(m_pSaved, &saved);
        // The lines tell of what was committed: a failed pass is undone, and
        // says nothing of deliveries it did not make.
        CHeldReports held;
        CStoreBatch batch;
        // Call by call, a failure part-way would leave part of the message
        // delivered and the rest delivered again by the retry: without its
        // transaction the message waits for a later pass.
        batch.Require();
        Deliver(work);
        queue->TakeOutMessage(element, queue->GetCurrentBody());
        batch.Commit();
        saved.Committed();
        held.Release();
    } catch (...) {
        PassOver(queue, element);
        return true;
    }
    m_failed.Worked(element);
    return true;
}

bool CMailProcessor::WorkMessages(CMailBox* queue, bool lan, int most, std::chrono::milliseconds budget)
{
    if (!queue)
        return false;
    m_bQueueTaken = false;
    if (most <= 1)
        return WorkOneMessage(queue, lan);
    queue->Rewind();
    bool passedOver = false;
    std::vector<std::unique_ptr<CPrepared>> group;
    while (group.size() < size_t(most)) {
        auto work = std::make_unique<CPrepared>();
        // This worker alone removes elements of its queue, and only once it
        // is done with their objects: the objects need no holds of their own.
        work->message.Reset(NextReady(queue, false));
        if (!work->message)
            break;
        work->strElement = queue->GetCurrentElement();
        work->strBody = queue->GetCurrentBody();
        try {
            Prepare(*work, lan);
        } catch (...) {
            // This one fails here as it would alone; the others go on.
            PassOver(queue, work->strElement);
            passedOver = true;
            continue;
        }
        group.push_back(std::move(work));
    }
    if (group.empty())
        return passedOver;
    try {
        CHeldReports held;
        CStoreBatch batch;
        batch.Require(); // without it: one at a time, each waiting for its own
        // SMTP sessions' commits wait while the group is written: it stops
        // growing after a while, and what is left stays queued, first in the
        // next pass.
        const auto until = std::chrono::steady_clock::now() + budget;
        size_t done = 0;
        for (auto& work : group) {
            Deliver(*work);
            queue->TakeOutMessage(work->strElement, work->strBody);
            ++done;
            if (std::chrono::steady_clock::now() >= until)
                break;
        }
        batch.Commit();
        held.Release();
        for (size_t i = 0; i < done; ++i)
            m_failed.Worked(group[i]->strElement);
        m_bQueueTaken = done == group.size() && group.size() < size_t(most);
    } catch (...) {
        // Nothing of the group is in the store (the transaction is undone,
        // its lines dropped). The same elements are still in the queue: each
        // is worked again from the queue, in a transaction of its own, so
        // the one that fails is passed over as when worked alone.
        const size_t count = group.size();
        group.clear();
        for (size_t i = 0; i < count; ++i)
            if (!WorkOneMessage(queue, lan))
                break;
    }
    return true;
}

void CMailProcessor::DeliveringToInternalUsers(CMessage* message)
{
    const int count = message->m_rcpts.GetSize();
    // Users already given this message, lower-cased: a user named twice (by
    // an alias, another spelling) gets one copy. The file its text was saved
    // into for names without a mailbox stands here too.
    std::unordered_set<std::string> delivered;
    // Recipients without a mailbox whose sender is told: in one report, not
    // one each (a message names up to a thousand).
    std::vector<int> returned;
    for (int i = 0; i < count && i < message->m_rcpts.GetSize(); ++i) {
        const std::string name = message->GetRcptLocalPart(i);
        CMailBoxPtr folder(CMailBox::Open(name.c_str()));
        if (!folder) {
            if (HandleNoMailbox(message, i, delivered))
                returned.push_back(i);
            continue;
        }
        if (!FirstCopyFor(*folder.Get(), delivered))
            continue;
        folder->PutMessage(message);
        ReportStatusAndInet("DeliveringToInternalUsers(%s): Message delivered to %s", m_strName.c_str(),
                            ShowControlChars(name).c_str());
        folder.Reset();
        SendReturnReceipt(message, name.c_str(), nullptr);
    }
    if (!returned.empty())
        ReturnToSender(message, returned);
}

bool CMailProcessor::FirstCopyFor(CMailBox& folder, std::unordered_set<std::string>& delivered)
{
    char user[256] = {};
    return !folder.GetMailBox() || folder.GetMailBox()->GetName(user, sizeof user) != PO_OK ||
           delivered.insert(LowerAscii(user)).second;
}

std::string CMailProcessor::SaveText(const std::string& path, CMessage& message)
{
    try {
        m_pSaved->Append(path, message);
        return {};
    } catch (const CFileException& e) {
        if (e.m_strFileName != path)
            throw; // not the file: the store, and the pass fails
        return e.m_lOsError > 0 ? std::strerror(static_cast<int>(e.m_lOsError)) : "it cannot be written";
    }
}

bool CMailProcessor::HandleNoMailbox(CMessage* message, int index, std::unordered_set<std::string>& delivered)
{
    const std::string name = message->GetRcptLocalPart(index);
    const std::string shown = ShowControlChars(name);
    PO_NOMAILBOX_INFO info = ReadNoMailboxInfo(GetServerConfig().get());
    const std::string undelivered = "------ Message undelivered, because there is no mailbox for %s";
    switch (info.nMode) {
    case PO_NOMAILBOX_FORWARD: {
        const std::string target = Cut(info.szMailbox, sizeof info.szMailbox);
        CMailBoxPtr folder(target.empty() ? nullptr : CMailBox::Open(target.c_str()));
        if (!folder) {
            // The copy has nowhere to go: its sender is told, as with the
            // report policy, instead of the mail being dropped after its 250.
            ReportStatusAndInet("(%s): Undelivered message for '%s': forwarding mailbox '%s' does not exist",
                                m_strName.c_str(), shown.c_str(), ShowControlChars(target).c_str());
            return true;
        }
        // Every name without a mailbox goes to the one target: it gets one
        // copy, however many of them a message names.
        if (!FirstCopyFor(*folder.Get(), delivered))
            return false;
        folder->PutMessage(message);
        ReportStatusAndInet("(%s): Undelivered message for '%s' forvarding to '%s'", m_strName.c_str(),
                            shown.c_str(), ShowControlChars(target).c_str());
        folder.Reset();
        SendReturnReceipt(message, name.c_str(), undelivered.c_str());
        return false;
    }
    case PO_NOMAILBOX_SAVE_FILE: {
        // An appended text is taken back only by the pass that made it
        // (CSavedTextFiles): a group is worked again one message at a time.
        if (!m_pSaved)
            AfxThrowNotSupportedException();
        const std::string body = message->GetBodyName();
        const std::string folder = Cut(info.szFolder, sizeof info.szFolder);
        const std::string path = folder + "/" + body + ".txt";
        std::string why;
        if (folder.empty())
            why = "no folder is set";
        else if (!IsPlainFileName(body))
            why = "the text's name is no file name";
        else if (!delivered.count(path)) {
            // One message is saved once, however many of its names have no
            // mailbox. The path (it holds a '/', which no user name does)
            // stands among the users given a copy.
            why = SaveText(path, *message);
            if (why.empty())
                delivered.insert(path);
        }
        if (!why.empty()) {
            // The copy has nowhere to go: its sender is told, as with the
            // report policy, instead of the mail being dropped after its 250.
            ReportStatusAndInet("(%s): Undelivered message for '%s' cannot be saved as '%s': %s",
                                m_strName.c_str(), shown.c_str(), ShowControlChars(path).c_str(), why.c_str());
            return true;
        }
        ReportStatusAndInet("(%s): Undelivered message '%s' for '%s' saved as '%s'", m_strName.c_str(),
                            ShowControlChars(message->GetMessageId()).c_str(), shown.c_str(),
                            ShowControlChars(path).c_str());
        SendReturnReceipt(message, name.c_str(), undelivered.c_str());
        return false;
    }
    case PO_NOMAILBOX_REPORT:
        return true;
    default:
        return false;
    }
}

void CMailProcessor::ReturnToSender(CMessage* message, const std::vector<int>& indexes, const char* reason)
{
    if (IsReportMessage(*message)) {
        // No report about a report or a message without a sender: two
        // servers must never answer each other's notices for ever.
        for (int i : indexes)
            ReportInet("(%s): Undelivered report for '%s' dropped", m_strName.c_str(),
                       ShowControlChars(message->GetRcptLocalPart(i)).c_str());
        return;
    }
    CMessagePtr report;
    {
        CNarrowedRcpts narrowed(*message, indexes);
        report.Reset(MakeUndeliveredMessage(message, reason));
    }
    if (report)
        RouteReport(report.Get());
}

void CMailProcessor::RouteReport(CMessage* report)
{
    if (m_nReportDepth >= MAX_REPORT_DEPTH) {
        ReportInet("(%s): Report '%s' not routed: too many reports about reports", m_strName.c_str(),
                ShowControlChars(report->GetMessageId()).c_str());
        return;
    }
    struct Depth {
        int& n;
        explicit Depth(int& d) : n(d) { ++n; }
        ~Depth() { --n; }
    } depth(m_nReportDepth);
    CMessage* remotePart = nullptr;
    const int local = SplitLocal(*report, remotePart);
    CMessagePtr remote(remotePart);
    if (local) {
        // A report goes out with the null reverse-path; delivered here, its
        // mailbox copy says so as one that came back over SMTP does.
        report->m_strHeaderPrefix = "Return-Path: <>\r\n" + report->m_strHeaderPrefix;
        DeliveringToInternalUsers(report);
    } else if (remote) {
        CMailBox* out = GetSmtpOutBox();
        if (!out)
            AfxThrowNotSupportedException();
        out->PutMessage(remote.Get());
    }
}

void CMailProcessor::RouteByHost(CMessage* message)
{
    CMailBox* out = GetSmtpOutBox();
    if (!out)
        AfxThrowNotSupportedException();
    CRcpts pending;
    pending.Copy(message->m_rcpts);
    while (!pending.IsEmpty()) {
        CRcpts group = pending.ExtractFirstDomain();
        message->m_rcpts.Copy(group);
        out->PutMessage(message);
        std::string line = m_strName + ": HostName: '" + group.GetDomain(0) + "', Mailbox: ";
        for (int i = 0; i < group.GetSize(); ++i)
            line += group.GetLocalPart(i) + "; ";
        ReportStatusAndInet("%s", ShowControlChars(line).c_str());
    }
}
