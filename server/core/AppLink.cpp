#include "server/core/AppLink.h"

#include "platform/StringTable.h"
#include "server/core/Log.h"

#include <cstdarg>
#include <mutex>

namespace {

std::mutex g_observerMutex;
std::function<void(const std::string&)>& Observer()
{
    static auto* observer = new std::function<void(const std::string&)>;
    return *observer;
}

void Emit(const std::string& line)
{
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
    Emit(text);
}

void FwStatusLineWithId(int id, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    Emit("ID=" + std::to_string(id) + " > " + text);
}

void FwListenerFailed(const char* protocol, int error)
{
    std::string text = tw::FindString(10224)
        ? tw::FormatRes(10224, protocol, error)
        : tw::Format("Windows sockets for %s wasn't created, error #%d", protocol, error);
    Emit(text);
    LogInet("%s", text.c_str());
}

std::string FwMyInternetAddress()
{
    return "127.0.0.1";
}

unsigned FwTwPort()
{
    return 3110;
}
