/*
 * Gathers the figures and listings a status display needs and carries out its one change, deleting
 * a listed message. The counters are read from the server context and the processor counts at the
 * moment of the call; the start time is kept here. Listing goes in two steps: the post office
 * enumerates its mailboxes, then one folder is opened and walked into rows, whose array keeps a
 * reference to the mailbox. Deletion works from that array: it takes the lock that fits the kind
 * of folder, then names the message by two strings saved in its row.
 */
#include "server/ui/StatusData.h"

#include "postoffice/PostOffice.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/OutgoingQueueLock.h"
#include "server/core/ProcessorEntry.h"
#include "server/core/ServerContext.h"
#include "server/core/UserHolder.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstring>
#include <ctime>

namespace {

const CTime g_startTime = CTime::GetCurrentTime();

int CountPostOfficeSessions()
{
    CServerContext* context = ServerContext();
    return context ? context->CountPostOfficeSessions() : 0;
}

struct EnumContext {
    CMailBoxInfoArray* boxes;
};

// Callback for EnumMailBoxes. The context is the EnumContext set up by EnumMailBoxNames and
// arrives as an untyped pointer, so the cast here must match what is passed there.
int AddMailBoxInfo(CIMailBox* mailbox, void* context)
{
    char name[32] = {};
    mailbox->GetName(name, sizeof name);
    // However GetName fills its 32 bytes, the last one is forced to zero, so at most 31 characters
    // reach the row.
    name[sizeof name - 1] = '\0';
    static_cast<EnumContext*>(context)->boxes->push_back(std::make_unique<CMailBoxInfo>(name, mailbox));
    return 0;
}

CMailBox* OpenOutgoingFolder(CIPostOffice* postOffice)
{
    CStorage storage;
    CIMailBox* mailbox = nullptr;
    if (postOffice->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, storage, mailbox) != PO_OK || !mailbox)
        return nullptr;
    auto* folder = new CMailBox(storage, mailbox, "");
    // Given up only after the folder has been built, so the mailbox stays alive while the
    // constructor uses it.
    mailbox->Release();
    return folder;
}

CMailBox* OpenUserFolder(CIPostOffice* postOffice, const char* name)
{
    CIMailBox* mailbox = nullptr;
    if (postOffice->OpenMailBox(name, mailbox) != PO_OK || !mailbox)
        return nullptr;
    CMailBox* folder = CMailBox::Create(mailbox, name);
    mailbox->Release();
    return folder;
}

// Waits for the outgoing queue's turn lock, keeping the window painted.
std::unique_lock<std::timed_mutex> TakeOutgoingTurn()
{
    // Deferred, so that the wait below can be done in short slices. On a timeout the returned lock
    // owns nothing, and the caller must test owns_lock().
    std::unique_lock<std::timed_mutex> turn(OutgoingQueueLock(), std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutgoingWaitMs);
    const bool gui = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    // A free lock is taken at once, since the deadline is tested only after a failed try. Each
    // further round waits up to 50 ms for the lock and, on the user-interface thread, gives up to
    // 50 ms to events. User input is held back there, so a second click cannot start another
    // deletion in the middle of this one.
    while (!turn.try_lock_for(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (gui)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    }
    return turn;
}

} // namespace

int GetUserCount()
{
    return CountPostOfficeSessions() + GetProcessorCount();
}

int GetSmtpCount()
{
    PROCESSOR_COUNTS counts {};
    counts.cbSize = sizeof counts;
    CountProcessorsByKind(&counts);
    return static_cast<int>(counts.anCount[PROC_KIND_SMTP_CLIENT] + counts.anCount[PROC_KIND_SMTP_DELIVERY] +
                            counts.anCount[PROC_KIND_SMTP_SERVER]);
}

uint32_t GetReceivedCount()
{
    CServerContext* context = ServerContext();
    return context ? context->m_nMessagesReceived.load() : 0;
}

uint32_t GetTransmittedCount()
{
    CServerContext* context = ServerContext();
    return context ? context->m_nMessagesSent.load() : 0;
}

CTime GetStartTime()
{
    return g_startTime;
}

int64_t GetRunningTime()
{
    return CTime::GetCurrentTime() - g_startTime;
}

std::string FormatLocalTime(const char* format, const CTime& t)
{
    std::time_t clock = static_cast<std::time_t>(t.GetTime());
    std::tm local {};
    localtime_r(&clock, &local);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The names are always English, whatever the machine's locale.
    std::string out;
    char number[16];
    for (const char* p = format; *p; ++p) {
        // A percent sign at the very end has no conversion letter after it and is copied as it is;
        // this also keeps the step below from running past the terminating zero.
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'a': out += kDays[local.tm_wday % 7]; break;
        case 'b': out += kMonths[local.tm_mon % 12]; break;
        case 'd': std::snprintf(number, sizeof number, "%02d", local.tm_mday); out += number; break;
        // tm_mon counts from 0 and tm_year from 1900: a tm_mon of 2 prints as 03, a tm_year of 100
        // as 2000.
        case 'm': std::snprintf(number, sizeof number, "%02d", local.tm_mon + 1); out += number; break;
        case 'Y': std::snprintf(number, sizeof number, "%d", local.tm_year + 1900); out += number; break;
        case 'H': std::snprintf(number, sizeof number, "%02d", local.tm_hour); out += number; break;
        case 'M': std::snprintf(number, sizeof number, "%02d", local.tm_min); out += number; break;
        case 'S': std::snprintf(number, sizeof number, "%02d", local.tm_sec); out += number; break;
        case '%': out += '%'; break;
        // A conversion not listed above, %y for example, comes out unchanged with its percent
        // sign.
        default: out += '%'; out += *p; break;
        }
    }
    return out;
}

// Each unit is cut down by the next larger one, except days, which have no upper limit and no
// leading zero. For 93784 seconds %D gives 1, %H gives 26 % 24 = 02, %M gives 1563 % 60 = 03 and
// %S gives 04. A negative span counts as zero.
std::string FormatTimeSpan(const char* format, int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    std::string out;
    char number[32];
    for (const char* p = format; *p; ++p) {
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        long long value = -1;
        const char* pad = "%02lld";
        switch (*++p) {
        case 'D': value = seconds / 86400; pad = "%lld"; break;
        case 'H': value = seconds / 3600 % 24; break;
        case 'M': value = seconds / 60 % 60; break;
        case 'S': value = seconds % 60; break;
        // The continue goes on to the next character of the format, past the number printing below
        // the switch.
        case '%': out += '%'; continue;
        default: out += '%'; out += *p; continue;
        }
        std::snprintf(number, sizeof number, pad, value);
        out += number;
    }
    return out;
}

CMailBoxInfo::CMailBoxInfo(const std::string& name, CIMailBox* mailbox) : m_strName(name), m_pMailBox(mailbox)
{
    if (m_pMailBox)
        m_pMailBox->AddRef();
}

CMailBoxInfo::~CMailBoxInfo()
{
    if (m_pMailBox)
        m_pMailBox->Release();
}

CMessageInfoArray::~CMessageInfoArray()
{
    Clear();
}

void CMessageInfoArray::Clear()
{
    m_rows.clear();
    SetMailBox(nullptr);
    m_bOutgoing = false;
}

void CMessageInfoArray::SetMailBox(CIMailBox* mailbox)
{
    // The new reference is taken before the old one is released, so setting the mailbox already
    // held cannot drop its last reference in between. Null only releases.
    if (mailbox)
        mailbox->AddRef();
    CIMailBox* old = m_pMailBox;
    m_pMailBox = mailbox;
    if (old)
        old->Release();
}

int EnumMailBoxNames(CIPostOffice* postOffice, CMailBoxInfoArray& boxes)
{
    if (postOffice) {
        EnumContext context{&boxes};
        postOffice->EnumMailBoxes(&AddMailBoxInfo, &context);
    }
    // The enumeration appends, so the count includes whatever the array held before; a fresh
    // listing needs an empty array.
    return static_cast<int>(boxes.size());
}

int EnumFolderMessages(CIPostOffice* postOffice, const char* name, CMessageInfoArray& rows)
{
    if (!postOffice)
        return 0;
    CMailBoxPtr folder(name ? OpenUserFolder(postOffice, name) : OpenOutgoingFolder(postOffice));
    if (!folder)
        return 0;
    // Both fields are needed later by DeleteListedMessage, to reopen the folder and to pick the
    // lock. A return before this point leaves the caller's rows as they were.
    rows.SetMailBox(folder->GetMailBox());
    rows.m_bOutgoing = name == nullptr;
    folder->Rewind();
    while (CMessage* raw = folder->PeekNextMessage()) {
        CMessagePtr message(raw);
        auto row = std::make_unique<CMessageInfo>();
        row->m_strElement = message->m_strElementName;
        row->m_strBody = message->GetBodyName();
        row->m_strMessageId = message->GetMessageId();
        row->m_time = message->m_date.m_time;
        row->m_strOriginHost = message->m_strOriginHost;
        row->m_nLength = static_cast<int>(message->m_nLength);
        row->m_nRcpts = message->m_rcpts.GetSize();
        // Only the first recipient's domain is kept; the test keeps index 0 from being asked for
        // in an empty list.
        row->m_strRcptDomain = message->m_rcpts.IsEmpty() ? std::string() : message->GetRcptDomain(0);
        rows.m_rows.push_back(std::move(row));
    }
    return static_cast<int>(rows.m_rows.size());
}

// The text in why is set only for Busy; the other results leave it as the caller passed it.
DeleteResult DeleteListedMessage(const CMessageInfoArray& rows, const CMessageInfo& row, std::string& why)
{
    CIMailBox* mailbox = rows.GetMailBox();
    if (!mailbox)
        return DeleteResult::Failed;
    CMailBoxPtr folder(CMailBox::Create(mailbox, ""));
    // Only a removal the store made is a deletion. One it could not make,
    // and a message someone removed first, keep their row: Refresh shows
    // which it was.
    auto remove = [&] {
        return folder->RemoveMessage(row.m_strElement.c_str(), row.m_strBody.c_str()) == CMailBox::Removal::Removed
            ? DeleteResult::Deleted
            : DeleteResult::Failed;
    };
    if (rows.m_bOutgoing) {
        std::unique_lock<std::timed_mutex> turn = TakeOutgoingTurn();
        if (!turn.owns_lock()) {
            why = "The message is being sent now and cannot be deleted. Try again later.";
            return DeleteResult::Busy;
        }
        // The removal runs while the turn is still held: the result is computed before the local
        // lock is destroyed.
        return remove();
    }
    // The user's lock keeps POP3, TW and LAN sessions away while the element
    // and its text go; deliveries only add elements.
    mailbox->AddRef();
    CUserHolder holder;
    holder.Attach(mailbox);
    // Not retried, unlike the outgoing lock: one refusal gives Busy. The holder lives until the
    // return below has done the removal.
    if (!holder.TryActivate()) {
        why = "The mailbox is in use by a client session; the message cannot be deleted now. Try again later.";
        return DeleteResult::Busy;
    }
    return remove();
}
