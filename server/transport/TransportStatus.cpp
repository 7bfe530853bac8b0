#include "server/transport/TransportStatus.h"

#include "server/core/Log.h"
#include "server/core/ServerApp.h"

#include <cstdarg>
#include <string>

namespace {

void StatusLineText(const std::string& text)
{
    if (CServerApp* app = GetServerApp())
        app->StatusLine("%s", text.c_str());
}

} // namespace

void ReportStatusAndInet(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusLineText(text);
    LogInet("%s", text.c_str());
}

void ReportStatusAndDialUp(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusLineText(text);
    LogDialUp("%s", text.c_str());
}

void TransportStatusLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    StatusLineText(text);
}

void TransportStatusLineWithId(int id, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = tw::FormatV(format, args);
    va_end(args);
    if (CServerApp* app = GetServerApp())
        app->StatusLineWithId(id, "%s", text.c_str());
}
