#include "server/core/Log.h"

#include "lan/LanLog.h"
#include "platform/Exceptions.h"
#include "platform/NamedLock.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

namespace {

// This program's label in a log file that other programs may share.
constexpr const char* kLabel = "Server";

// The process-wide log state. g_state guards the descriptor and the named
// mutex so that LogDone can never close either under a writer; the mask and
// the counter are read without it.
std::mutex g_state;
int g_fd = -1;
std::unique_ptr<CNamedMutex> g_mutex;
std::atomic<uint32_t> g_mask{0};
std::atomic<uint32_t> g_lineCounter{0};

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct tm LocalNow()
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return t;
}

// Names written by hand: the program runs under the user's locale (the
// toolkit sets it), but the file always carries English names.
std::string LongDate(const struct tm& t)
{
    return tw::Format("%s, %02d %s %04d %02d:%02d:%02d", kWeekdays[t.tm_wday % 7], t.tm_mday,
                      kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string Block(const char* title)
{
    std::string rule = " " + std::string(78, '=') + " ";
    return rule + title + LongDate(LocalNow()) + "\r\n" + rule + "\r\n";
}

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a failed write is not reported
        done += static_cast<size_t>(n);
    }
}

// Caller holds g_state.
void AppendLocked(const std::string& text)
{
    if (g_fd < 0 || !g_mutex)
        return;
    g_mutex->Lock();
    WriteAll(g_fd, text); // O_APPEND: each write lands at the current end
    g_mutex->Unlock();
}

void Writer(uint32_t bit, const char* tag, const char* format, va_list args) TW_PRINTF(3, 0);
void Writer(uint32_t bit, const char* tag, const char* format, va_list args)
{
    if (bit && !(g_mask.load(std::memory_order_relaxed) & bit))
        return;
    LogLine(tag, format, args);
}

} // namespace

std::string EscapeLogText(std::string_view text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                       text[end - 1] == '\n'))
        --end;
    std::string out;
    out.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += tw::Format("\\x%02X", c);
        }
    }
    return out;
}

std::string LogMutexName(const char* path)
{
    std::string name = std::string("_?_") + (path ? path : "") + "_KORVOLogMutex";
    for (char& c : name) {
        if (c == '\\')
            c = '_';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

bool CreateLogMutex(const char* path)
{
    // Returns with the mutex held, as a mutex created with initial ownership
    // (and then waited for) would be.
    auto mutex = std::make_unique<CNamedMutex>();
    bool created = false;
    if (!mutex->Create(LogMutexName(path), true, &created))
        return false;
    g_mutex = std::move(mutex);
    return created;
}

std::string LogMaskToString(uint32_t mask)
{
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {
        {LOG_UNEXPERROR, "UnexpError"}, {LOG_MAIL, "Mail"}, {LOG_INET, "Inet"}, {LOG_MSG, "Msg"},
        {LOG_SECURITY, "Security"},     {LOG_VKT, "VKT"},   {LOG_LAN, "LAN"},   {LOG_TW, "TW"},
        {LOG_DIALUP, "DialUp"},         {LOG_DEBUG, "Debug"},
    };
    std::string out;
    for (const auto& n : names) {
        if (!(mask & n.bit))
            continue;
        if (!out.empty())
            out += "|";
        out += n.name;
    }
    return out;
}

bool KORVOLogInit(const char* path, uint32_t mask)
{
    {
        std::lock_guard<std::mutex> lock(g_state);
        if (g_fd >= 0 || !path || !*path)
            return false; // opened at most once per run
        g_mutex.reset();
        bool created = CreateLogMutex(path);
        if (!g_mutex) {
            std::fprintf(stderr, "Log %s: its lock cannot be made; running without a log\n", path);
            return false;
        }
        // Only the first process to use this path empties the file; later
        // ones append to what is there (and fail when it is gone).
        int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
        if (created)
            flags |= O_CREAT | O_TRUNC;
        int fd;
        do {
            fd = ::open(path, flags, 0640);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            g_mutex->Unlock();
            g_mutex.reset();
            return false;
        }
        g_fd = fd;
        WriteAll(g_fd, Block(tw::Format("\r\n === Init Protocol (%s)\r\n === ", kLabel).c_str()));
        g_mutex->Unlock();
    }
    g_mask.store(mask);
    LogAlways("KORVOLogInit Ok, Mask 0x%x(%s)", mask, LogMaskToString(mask).c_str());
    return true;
}

void LogDone()
{
    g_mask.store(0);
    std::lock_guard<std::mutex> lock(g_state);
    if (!g_mutex)
        return;
    if (g_fd >= 0) {
        AppendLocked(Block(tw::Format("\r\n === Done Protocol\r\n === %s\r\n === ", kLabel).c_str()));
        ::close(g_fd);
        g_fd = -1;
    }
    g_mutex.reset();
}

void LogLine(const char* tag, const char* format, va_list args)
{
    std::string text = EscapeLogText(tw::FormatV(format, args));
    uint32_t number = g_lineCounter.fetch_add(1) + 1;
    struct tm t = LocalNow();
    std::string line = tw::Format(" %02d:%02d:%02d %s#%u %s > %s\r\n", t.tm_hour, t.tm_min, t.tm_sec,
                                  kLabel, number, tag, text.c_str());
    std::lock_guard<std::mutex> lock(g_state);
    AppendLocked(line);
}

bool LogEnabled(uint32_t bit)
{
    return (g_mask.load(std::memory_order_relaxed) & bit) != 0;
}

uint32_t LogMask()
{
    return g_mask.load();
}

#define TW_DEFINE_WRITER(name, bit, tag)         \
    void name(const char* format, ...)           \
    {                                            \
        va_list args;                            \
        va_start(args, format);                  \
        Writer(bit, tag, format, args);          \
        va_end(args);                            \
    }

TW_DEFINE_WRITER(LogUnexpError, LOG_UNEXPERROR, "ER")
TW_DEFINE_WRITER(LogMail, LOG_MAIL, "ML")
TW_DEFINE_WRITER(LogInet, LOG_INET, "IN")
TW_DEFINE_WRITER(LogMsg, LOG_MSG, "MSG")
TW_DEFINE_WRITER(LogLan, LOG_LAN, "LAN")
TW_DEFINE_WRITER(LogTw, LOG_TW, "TW")
TW_DEFINE_WRITER(LogDialUp, LOG_DIALUP, "DIAL")
TW_DEFINE_WRITER(LogDns, LOG_DNS, "DNS")
TW_DEFINE_WRITER(LogAlways, 0, "LOG")

#undef TW_DEFINE_WRITER

void LogCatch(const char* where)
{
    LogUnexpError("THREAD_CATCH:%s: %s", where ? where : "", CatchKindText());
}

void LogDoubleCatch(const char* where)
{
    LogUnexpError("THREAD_CATCH:%s: DOUBLE EXCEPTION: %s", where ? where : "", CatchKindText());
}

namespace {

// The LAN layer's lines join this log: its unexpected errors and its own
// category. Set before main(), so no LAN line of the server is lost.
void LanLineToLog(LanLogKind kind, const std::string& line)
{
    if (kind == LanLogKind::error)
        LogUnexpError("%s", line.c_str());
    else
        LogLan("%s", line.c_str());
}

[[maybe_unused]] const bool g_lanLogJoined = (SetLanLogSink(&LanLineToLog), true);

} // namespace
