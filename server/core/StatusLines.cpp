// The form of a status line, shared by the application object and its tests.
#include "server/core/Log.h"
#include "server/core/StatusLines.h"

#include <cstdio>
#include <ctime>

std::string MakeStatusLine(const char* prefix, const std::string& text)
{
    // The clock part changes once a second; converting to local time takes
    // the C library's time-zone lock, which every session's lines would
    // otherwise queue on.
    thread_local time_t s_second = -1;
    thread_local std::string s_clock;
    const time_t now = time(nullptr);
    if (now != s_second) {
        struct tm t {};
        localtime_r(&now, &t);
        s_clock = tw::Format("%02d:%02d:%02d > ", t.tm_hour, t.tm_min, t.tm_sec);
        s_second = now;
    }
    std::string line = s_clock;
    if (prefix)
        line += prefix;
    // Control bytes escaped, then cut to the line's buffer, never inside an
    // escape.
    std::string escaped = EscapeLogText(text);
    size_t cut = 0;
    for (size_t i = 0; i < escaped.size();) {
        size_t len = 1;
        if (escaped[i] == '\\' && i + 1 < escaped.size())
            len = escaped[i + 1] == 'x' ? 4 : 2;
        if (cut + len > STATUS_LINE_MAX)
            break;
        cut += len;
        i += len;
    }
    line.append(escaped, 0, cut);
    return line;
}
