/*
 * Keeps one process-wide list of pointers to live sessions, guarded by a lock; the list does not
 * own them. Entries add and remove themselves, and counting, describing and ending all work from
 * it. Calls into a listed entry are made with the lock held, so Unregister on another thread waits
 * until they return. DestroyProcessorsOfThread differs: it gathers its processors under the lock
 * and destroys them after letting it go.
 */
#include "server/core/ProcessorEntry.h"

#include "platform/Sync.h"
#include "server/core/Log.h"
#include "server/core/Processor.h"
#include "server/core/ProcessorContext.h"

#include <algorithm>
#include <vector>

namespace {

struct Registry {
    CCriticalSection lock;
    std::vector<CProcessorEntry*> entries;
};

// Made on first use and never destroyed: processors may still unregister
// while the program's static objects are going away.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Only its address matters: GetOwner returns it as a non-null default that equals the address of
// no other object.
char g_placeholderOwner;

bool IsRegistered(Registry& r, CProcessorEntry* entry)
{
    return std::find(r.entries.begin(), r.entries.end(), entry) != r.entries.end();
}

} // namespace

CProcessorEntry::CProcessorEntry()
{
    Register();
}

// Leaves the entry unlisted until Register runs. If that never happens, the destructor's
// Unregister finds nothing and changes nothing.
CProcessorEntry::CProcessorEntry(DeferRegistration) {}

// The derived parts are already gone here, so this is only the last catch. After an earlier
// Unregister it has no effect.
CProcessorEntry::~CProcessorEntry()
{
    Unregister();
}

void CProcessorEntry::Register()
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    // A second Register must not add a duplicate: Unregister erases one element, and the other
    // would be left dangling.
    if (!IsRegistered(r, this))
        r.entries.push_back(this);
}

void CProcessorEntry::Unregister()
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    auto it = std::find(r.entries.begin(), r.entries.end(), this);
    if (it != r.entries.end())
        r.entries.erase(it);
}

void* CProcessorEntry::GetOwner()
{
    return &g_placeholderOwner;
}

int CProcessorEntry::GetKind()
{
    return PROC_KIND_NONE;
}

bool CProcessorEntry::IsEnded()
{
    return false;
}

void CProcessorEntry::EndSession() {}

int GetProcessorCount()
{
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    return static_cast<int>(r.entries.size());
}

void CountProcessorsByKind(PROCESSOR_COUNTS* p)
{
    if (!p)
        return;
    Registry& r = TheRegistry();
    CSectionLock lock(r.lock);
    for (CProcessorEntry* entry : r.entries) {
        int kind = entry->GetKind();
        // Kinds outside 0 to 9 have no slot and are left out, though GetProcessorCount still
        // includes them. The counts are added to what the caller passed in.
        if (kind >= 0 && kind < 10)
            ++p->anCount[kind];
    }
}

bool EndAllProcessors()
{
    {
        Registry& r = TheRegistry();
        CSectionLock lock(r.lock);
        // A session that ends on the calling thread leaves the registry at
        // once; walk a copy and skip those already gone.
        std::vector<CProcessorEntry*> entries = r.entries;
        for (CProcessorEntry* entry : entries) {
            if (!IsRegistered(r, entry))
                continue;
            try {
                entry->EndSession();
            } catch (...) {
                // One session that fails to end must not keep the others,
                // or the shut-down, from going on.
                LogCatch("EndAllProcessors");
            }
        }
    }
    // The lock is free again by now, so sessions on other threads can unregister during the sleep.
    // Sleeping comes before the check, so even an empty registry costs one second.
    for (int step = 0; step < 100; ++step) {
        TwSleep(1000);
        if (GetProcessorCount() == 0)
            return true;
    }
    LogUnexpError("EndAllProcessors: sessions still running after 100 s: %s; the shut-down goes on without them",
                  DescribeProcessors().c_str());
    return false;
}

std::string DescribeProcessors()
{
    static const char* const kNames[10] = {"other", "other", "other", "other", "TW server",
                                           "other", "POP3 server", "SMTP client", "SMTP delivery", "SMTP server"};
    PROCESSOR_COUNTS counts{};
    counts.cbSize = sizeof counts;
    CountProcessorsByKind(&counts);
    std::string text;
    // Kinds come out in ascending order: two entries of kind 9 and one of kind 6 give "1 POP3
    // server, 2 SMTP server".
    for (int kind = 0; kind < 10; ++kind)
        if (counts.anCount[kind] != 0)
            text += (text.empty() ? "" : ", ") + std::to_string(counts.anCount[kind]) + " " + kNames[kind];
    return text.empty() ? "none" : text;
}

void DestroyProcessorsOfThread(CWinThread* pThread)
{
    // Collected first because Unregister erases from the list, which would invalidate the
    // iterators of a loop still walking it.
    std::vector<CProcessor*> mine;
    {
        Registry& r = TheRegistry();
        CSectionLock lock(r.lock);
        for (CProcessorEntry* entry : r.entries) {
            auto* processor = dynamic_cast<CProcessor*>(entry);
            if (processor && processor->m_pContext && processor->m_pContext->m_pThread == pThread)
                mine.push_back(processor);
        }
    }
    // Only this thread destroys these, so they cannot go away meanwhile.
    for (CProcessor* processor : mine) {
        processor->Unregister();
        try {
            processor->Destroy();
        } catch (...) {
            LogCatch("DestroyProcessorsOfThread");
        }
    }
}
