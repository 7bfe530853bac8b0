#include "server/core/StatusLines.h"

#include "server/core/Log.h"
#include "server/core/ServerContext.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held shared while a line goes to the view, so sessions do not queue behind
// one another; held alone while the view is set or taken away, so no line
// reaches a view that is gone.
std::shared_mutex g_viewLock;
std::function<void(const std::string&)>& View()
{
    // Never destroyed: threads may still write lines while the program ends.
    static auto* view = new std::function<void(const std::string&)>;
    return *view;
}

// Where the lines go. A pipe or terminal is opened a second time, without
// blocking, through /proc: that description is ours alone, so the one that
// the process shares with others (its parent's pipe, the terminal) keeps
// its own mode. A socket is written with a flag that does not wait; a file
// never holds a writer back for long and is written as it is.
struct StatusOutput {
    int fd = -1;
    bool socket = false;
    // A write never waits for a reader: no look for room first.
    bool neverWaits = false;
};

std::mutex g_outputMutex;
std::atomic<StatusOutput*> g_output{nullptr};
std::atomic<uint64_t> g_dropped{0};

StatusOutput* OpenStatusOutput()
{
    auto* out = new StatusOutput;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0)
        return out; // no standard output: the lines are only shown
    out->fd = STDOUT_FILENO;
    if (S_ISSOCK(st.st_mode)) {
        out->socket = true;
        out->neverWaits = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            out->fd = fd;
            out->neverWaits = true;
        }
    } else if (S_ISREG(st.st_mode)) {
        out->neverWaits = true;
    }
    return out;
}

StatusOutput* Output()
{
    if (StatusOutput* out = g_output.load(std::memory_order_acquire))
        return out;
    std::lock_guard<std::mutex> lock(g_outputMutex);
    if (!g_output.load())
        g_output.store(OpenStatusOutput(), std::memory_order_release);
    return g_output.load();
}

// One write of the whole line, or none: false when it would have waited.
bool WriteWhole(const StatusOutput& out, const std::string& line)
{
    if (out.fd < 0)
        return true;
    if (!out.neverWaits) {
        // Only where no second description could be made: a line goes out
        // when there is room for it now, or not at all.
        struct pollfd p {out.fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
            return false;
    }
    for (;;) {
        const ssize_t n = out.socket ? ::send(out.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : ::write(out.fd, line.data(), line.size());
        if (n >= 0)
            return true; // a line is far below a pipe's atomic size: written whole
        if (errno == EINTR)
            continue;
        // A full pipe drops the line; a closed or failing output too, but
        // nobody is there to miss it.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

} // namespace

void WriteStatusOutput(const std::string& line)
{
    if (!WriteWhole(*Output(), line)) {
        ++g_dropped;
        return;
    }
    if (g_dropped.load(std::memory_order_relaxed) == 0)
        return;
    if (const uint64_t dropped = g_dropped.exchange(0))
        LogUnexpError("%llu status lines were not written: standard output was full",
                      static_cast<unsigned long long>(dropped));
}

uint64_t DroppedStatusLines()
{
    return g_dropped.load();
}

void ReopenStatusOutputForTests()
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    StatusOutput* old = g_output.exchange(OpenStatusOutput());
    if (old && old->fd > STDOUT_FILENO)
        ::close(old->fd);
    delete old;
    g_dropped = 0;
}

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

void AddStatusLine(const char* prefix, const char* format, va_list args)
{
    std::string line = MakeStatusLine(prefix, tw::FormatV(format, args));
    // One write per line, without a lock and without waiting for a reader
    // that does not read: sessions' lines never mix and never hold a session.
    if (ServerContext()) {
        line += '\n';
        WriteStatusOutput(line);
        line.pop_back();
    }
    std::shared_lock<std::shared_mutex> lock(g_viewLock);
    if (View())
        View()(line);
}

void StatusLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    AddStatusLine(nullptr, format, args);
    va_end(args);
}

void StatusLineWithId(int id, const char* format, ...)
{
    std::string prefix = tw::Format("ID=%d > ", id);
    va_list args;
    va_start(args, format);
    AddStatusLine(prefix.c_str(), format, args);
    va_end(args);
}

void SetStatusLineView(std::function<void(const std::string&)> view)
{
    std::unique_lock<std::shared_mutex> lock(g_viewLock);
    View() = std::move(view);
}
