/*
 * Runs one session on its own thread and keeps the counts of such threads. InitInstance starts the
 * processor that the context points to, and ExitInstance unregisters and destroys it. The counters
 * are atomics, changed by the constructor, SetKind and the destructor, so other threads can read
 * them without a lock.
 */
#include "server/core/ProcessorThread.h"

#include "server/core/ListeningSocket.h"
#include "server/core/Log.h"
#include "server/core/Processor.h"
#include "server/core/ProcessorContext.h"
#include "server/core/StatusLines.h"

#include <atomic>

namespace {

std::atomic<int> g_nRunning{0};
constexpr int kKinds = 8;
std::atomic<int> g_nRunningByKind[kKinds];

} // namespace

CProcessorThread::CProcessorThread()
{
    ++g_nRunning;
}

CProcessorThread::~CProcessorThread()
{
    // The kind's count drops before the total, so once the total reads 0 no ended thread is still
    // counted under a kind.
    SetKind(-1);
    --g_nRunning;
}

void CProcessorThread::SetKind(int nCtxKind)
{
    // Moves the thread from its old slot to the new one: going from 2 to 5 lowers slot 2 and
    // raises slot 5. Values outside 0 to 7, such as the initial -1, are stored but not counted.
    if (m_nKind >= 0 && m_nKind < kKinds)
        --g_nRunningByKind[m_nKind];
    m_nKind = nCtxKind;
    if (m_nKind >= 0 && m_nKind < kKinds)
        ++g_nRunningByKind[m_nKind];
}

int RunningProcessorThreads()
{
    return g_nRunning.load();
}

int RunningProcessorThreads(int nCtxKind)
{
    return nCtxKind >= 0 && nCtxKind < kKinds ? g_nRunningByKind[nCtxKind].load() : 0;
}

bool CProcessorThread::InitInstance()
{
    // Start takes the connection from the listening socket, if any; after
    // that the listener no longer waits for this thread.
    CListeningSocket* listener = m_pContext ? m_pContext->m_pListeningSocket : nullptr;
    bool result;
    try {
        CProcessor* processor = m_pContext ? m_pContext->m_pProcessor : nullptr;
        result = processor && processor->Start();
    } catch (...) {
        LogCatch("CProcessorThread::InitInstance");
        result = false;
    }
    // Reached after success, failure and exception alike, so the pending accept is given back in
    // each case. The listener was read before Start, so the context is not needed here.
    if (listener)
        --listener->m_nPendingAccepts;
    return result;
}

int CProcessorThread::ExitInstance()
{
    CProcessor* processor = m_pContext ? m_pContext->m_pProcessor : nullptr;
    // Read now for the status line at the end, when the processor is already destroyed.
    SOCKET handle = processor ? processor->m_hSocket.load() : INVALID_SOCKET;
    int code = 0;
    try {
        if (processor) {
            m_pContext->m_pProcessor = nullptr;
            // Out of the registry before anything of it is destroyed, so
            // EndAllProcessors never reaches a half-destroyed session.
            processor->Unregister();
            code = processor->Destroy();
        } else {
            delete m_pContext;
        }
    } catch (...) {
        LogCatch("CProcessorThread::ExitInstance");
        code = -1;
    }
    m_pContext = nullptr;
    StatusLine("ExitInstance ID=%d", handle);
    return code;
}
