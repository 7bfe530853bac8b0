/*
 * Formats the LAN layer's printf-style lines and hands them to one process-wide sink, on the
 * calling thread.
 */
#include "lan/LanLog.h"

#include "platform/Exceptions.h"

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<LanLogSink> g_sink{nullptr};

void Emit(LanLogKind kind, const char* format, va_list args)
{
    // Loaded once, so a concurrent reset to null cannot come between test and call; without a sink
    // nothing is formatted.
    if (LanLogSink sink = g_sink.load(std::memory_order_acquire))
        sink(kind, tw::FormatV(format, args));
}

} // namespace

void SetLanLogSink(LanLogSink sink)
{
    g_sink.store(sink, std::memory_order_release);
}

void LanLogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(LanLogKind::error, format, args);
    va_end(args);
}

void LanLogLan(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(LanLogKind::lan, format, args);
    va_end(args);
}

void LanLogCatch(const char* where)
{
    // Passed as an argument, so a % in it stays literal.
    LanLogError("THREAD_CATCH:%s: %s", where ? where : "", CatchKindText());
}
