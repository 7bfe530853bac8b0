#pragma once
// The registry of running protocol processors: every session of the server,
// incoming or outgoing, is in it from its construction until just before its
// destruction. The application asks it whether connections are open and ends
// them all at shut-down; the status display counts sessions by kind.
#include <cstdint>
#include <string>

enum {
    PROC_KIND_NONE = 0,
    PROC_KIND_TW_SERVER = 4,
    PROC_KIND_POP3_SERVER = 6,
    PROC_KIND_SMTP_CLIENT = 7,
    PROC_KIND_SMTP_DELIVERY = 8,
    PROC_KIND_SMTP_SERVER = 9,
};

struct PROCESSOR_COUNTS {
    uint32_t cbSize;       // the caller sets it to sizeof(PROCESSOR_COUNTS)
    uint32_t anCount[10];  // by processor kind; the caller zeroes them
};

class CProcessorEntry {
public:
    CProcessorEntry();
    virtual ~CProcessorEntry();
    CProcessorEntry(const CProcessorEntry&) = delete;
    CProcessorEntry& operator=(const CProcessorEntry&) = delete;

    virtual void* GetOwner();
    virtual int GetKind();
    virtual bool IsEnded();
    virtual void EndSession();

    // Takes the entry out of the registry now. Every way of destroying a
    // processor does this first, so no other thread can call into an object
    // that is being torn down. Idempotent.
    void Unregister();

protected:
    // For classes that finish their own construction before they can be
    // reached: they call Register at the end of their constructor.
    struct DeferRegistration {};
    explicit CProcessorEntry(DeferRegistration);
    void Register();
};

int GetProcessorCount();
void CountProcessorsByKind(PROCESSOR_COUNTS* p);
// Ends every registered session and waits, in one-second steps (at least one,
// at most 100), for the registry to empty. True when it did; otherwise the
// sessions left are named in the log.
bool EndAllProcessors();
// The registered sessions by kind, for the log: "2 SMTP server, 1 POP3
// server", or "none".
std::string DescribeProcessors();

class CWinThread;
// Destroys, on the calling thread, every processor that was started on it
// (its context names it as the thread): a thread that owns sessions does
// this before it ends, so none is left behind that nobody can destroy.
void DestroyProcessorsOfThread(CWinThread* pThread);
