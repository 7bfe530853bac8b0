#pragma once
// CMailProcessor: one named mail worker thread. "Input SMTP Mail" works the
// incoming SMTP queue (it sleeps while the queue is empty and is woken by
// whoever queues a message: WakeInputSmtpMail); "Input MAPI Mail" polls the
// queue of LAN submissions. Each message is split into its local part,
// delivered into the users' mailboxes, and its remote part, stored into the
// outgoing queue once per destination domain; then its element leaves the
// input queue.
//
// All that one element causes in the post office (copies in mailboxes,
// outgoing elements, reports, and the removal of the element) is committed
// as one store transaction where the store offers it: a crash or a failure
// part-way leaves the element to be worked again from scratch, so no copy is
// ever delivered twice. A text saved into a file for a name without a
// mailbox is taken back with it (CSavedTextFiles). "Input SMTP Mail" works
// several elements from the head of its queue per transaction (one sync for
// all of them); when such a group fails it is worked again one element per
// transaction, so a failing element is met exactly as when it is worked
// alone. An element whose pass fails is passed over and tried again later
// (CFailedMessages): the others go on meanwhile.
#include "platform/Sync.h"
#include "server/transport/FailedMessages.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

class CMailBox;
class CMessage;
class CWinThread;
class CIServerConfig;
class CIPostOffice;
class CSavedTextFiles;

// How many queued messages "Input SMTP Mail" delivers in one transaction at
// most, and how long a group keeps taking more: SMTP sessions' commits wait
// while a group is written.
constexpr int MAX_DELIVERY_GROUP = 64;
constexpr std::chrono::milliseconds DELIVERY_GROUP_BUDGET{25};

class CMailProcessor;
typedef unsigned (*MAIL_PROCESSOR_PROC)(CMailProcessor* processor);

// Wakes "Input SMTP Mail" after a message was put into the incoming queue.
// Safe from any thread at any time: without a running worker it does
// nothing (the worker looks at the queue first when it starts).
void WakeInputSmtpMail();

class CMailProcessor {
public:
    // Starts the worker thread at once; the record is complete before the
    // procedure first looks at it.
    CMailProcessor(MAIL_PROCESSOR_PROC procedure, const char* name, uint32_t period);
    CMailProcessor(const CMailProcessor&) = delete;
    CMailProcessor& operator=(const CMailProcessor&) = delete;
    // Stops the worker: a pass under way is finished first; a sleeping or
    // waiting worker is woken. Waits for the thread.
    ~CMailProcessor();

    static unsigned ProcInputSMTPMail(CMailProcessor* processor);
    static unsigned ProcInputMapiMail(CMailProcessor* processor);
    // "Output SMTP Mail" (server/transport/OutputSmtpMail.cpp).
    static unsigned ProcOutputSMTPMail(CMailProcessor* processor);

    // One wake-up of a worker waiting for its queue (never lost).
    void Resume();
    // How long a worker with nothing to work may sleep before an element
    // that rests after a failure is due (-1: until woken).
    int64_t IdleWaitMs() const;

    // One pass over a queue: works its first loadable message that is not
    // resting after a failure. A failed pass is undone, and the element
    // rests (see CFailedMessages). False when the queue had none to work.
    // lan: the message came from a LAN client.
    bool WorkOneMessage(CMailBox* queue, bool lan);
    // One pass that works up to most messages from the head of the queue in
    // one store transaction (fewer when delivering them takes long: other
    // writers wait behind it). When the group fails, its elements are worked
    // again one per transaction, as WorkOneMessage does. False when the
    // queue had none to work. budget: how long the
    // group keeps taking more once its writing has begun (at least one
    // message is always delivered).
    bool WorkMessages(CMailBox* queue, bool lan, int most,
                      std::chrono::milliseconds budget = DELIVERY_GROUP_BUDGET);

    void DeliveringToInternalUsers(CMessage* message);
    void RouteByHost(CMessage* message);
    // The no-mailbox policy for one recipient; true when its sender is to
    // be told (ReturnToSender). delivered: the users given a copy so far,
    // and the file the text was saved into.
    bool HandleNoMailbox(CMessage* message, int index, std::unordered_set<std::string>& delivered);
    // The report policy for the recipients without a mailbox: one report
    // to the sender naming them all (none about a report). Also for other
    // recipients that cannot be delivered, for the reason given.
    void ReturnToSender(CMessage* message, const std::vector<int>& indexes,
                        const char* reason = "There is NO mailbox here");
    // True, and the folder's user noted in delivered, when it has not had a
    // copy of this message yet.
    static bool FirstCopyFor(CMailBox& folder, std::unordered_set<std::string>& delivered);

    // Reports (server/transport/Reports.cpp).
    CMessage* MakeReturnReceipt(CMessage* message, const char* mailbox, const char* text);
    void SendReturnReceipt(CMessage* message, const char* mailbox, const char* text);

    CWinThread* m_pThread = nullptr;
    uint32_t m_nPeriod = 0;
    std::string m_strName;
    std::atomic<int> m_bStop{0};

private:
    struct CPrepared;
    // Splits and stamps a message taken from a queue: the work of a pass
    // that comes before the store's transaction.
    void Prepare(CPrepared& work, bool lan);
    // What a pass stores for a prepared message, inside the transaction.
    void Deliver(CPrepared& work);
    // Returns to its sender a message going round a loop, instead of
    // sending it on.
    void ReturnLooped(CMessage* message);

    // Saves the message's text into the file at path for the pass under
    // way; empty, or why the file could not be written.
    std::string SaveText(const std::string& path, CMessage& message);

    // Routes a report made while delivering: local recipients by local
    // delivery, the rest straight into the outgoing queue.
    void RouteReport(CMessage* report);

    // The next message of the queue that may be worked now (nullptr at the
    // end); one that has failed for too long is given up on the way.
    CMessage* NextReady(CMailBox* queue, bool hold);
    // A pass of the current element failed: it rests.
    void PassOver(CMailBox* queue, const std::string& element);
    // Returns the current message to its sender and removes it, in one
    // transaction, or keeps it aside when there is nobody to tell.
    void GiveUp(CMailBox* queue, CMessage* message);

    CFailedMessages m_failed;

    CWakeEvent m_wake;
    // How deep reports about undelivered reports go (each level is a report
    // routed from inside a delivery).
    int m_nReportDepth = 0;
    // The texts the pass under way saves into files (HandleNoMailbox). Only
    // a pass of one message has it: a group is worked again one message at
    // a time when one of them is to be saved.
    CSavedTextFiles* m_pSaved = nullptr;
    // Set by WorkMessages when its group took every message the queue
    // showed, none left behind by the budget or the group's size.
    bool m_bQueueTaken = false;
};


// The most reports one delivery may cause about reports it made itself.
constexpr int MAX_REPORT_DEPTH = 2;
