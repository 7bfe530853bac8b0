/*
 * Each line is formatted once, given to the application object when there is one, and then to the
 * observer, which gets it either way. The observer is set and read under one mutex. Without an
 * application object the address and port fall back to the loopback address and the default port.
 */
#include "server/core/AppLink.h"

#include "platform/StringTable.h"
#include "server/core/Log.h"
#include "server/core/ServerApp.h"
#include "server/ui/ServerStrings.h"

#include <cstdarg>
#include <mutex>

namespace {

std::mutex g_observerMutex;
std::function<void(const std::string&)>& Observer()
{
    // Never deleted, so a thread still writing a line while the process exits finds it intact.
    static auto* observer = new std::function<void(const std::string&)>;
    return *observer;
}

void Emit(const std::string& line)
{
    // Called through a copy outside the lock, so an observer may write a status line or replace
    // itself without deadlock. One just replaced may still get a last line.
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = Observer();
    }
    if (observer)
        observer(line);
}

} // namespace

void FwSetStatusObserver(std::function<void(const std::string&)> observer)
{
    std::lock_guard<std::mutex> lock(g_observerMutex);
    Observer() = std::move(observer);
}

void FwStatusLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    // Passed through "%s" because the finished text may hold percent signs, which must not be
    // formatted again.
    if (CServerApp* app = GetServerApp())
        app->StatusLine("%s", text.c_str());
    Emit(text);
}

void FwStatusLineWithId(int id, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    if (CServerApp* app = GetServerApp())
        app->StatusLineWithId(id, "%s", text.c_str());
    Emit("ID=" + std::to_string(id) + " > " + text);
}

void FwListenerFailed(const char* protocol, int error)
{
    std::string text = tw::FindString(IDS_LISTENER_NOT_CREATED)
        ? tw::FormatRes(IDS_LISTENER_NOT_CREATED, protocol, error)
        : tw::Format("Windows sockets for %s wasn't created, error #%d", protocol, error);
    if (CServerApp* app = GetServerApp())
        app->StatusLine("%s", text.c_str());
    Emit(text);
    LogInet("%s", text.c_str());
}

std::string FwMyInternetAddress()
{
    return GetServerApp() ? GetMyInternetAddress() : std::string("127.0.0.1");
}

unsigned FwTwPort()
{
    CServerApp* app = GetServerApp();
    return app ? app->m_nTwPort : DEFAULT_IPPORT_TW;
}
