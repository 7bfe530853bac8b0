/*
 * Moves signals out of the handler, where few calls are allowed, into the Qt event loop. OnSignal
 * writes the signal number as one byte to g_pipe, and a notifier on the read end drains the pipe
 * and passes each byte to the callback.
 */
#include "platform/Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tw {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signal)
{
    // The interrupted code may still need its errno.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool Unset(const char* name)
{
    const char* value = std::getenv(name);
    return !value || !*value;
}

} // namespace

bool OnTerminationSignal(std::function<void(int)> handler)
{
    // One pipe serves the process, so a second call returns false. Without O_NONBLOCK the drain
    // loop would hang on the empty pipe.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler] {
        unsigned char byte;
        while (::read(g_pipe[0], &byte, 1) == 1)
            handler(byte);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void UseOffscreenWithoutDisplay()
{
    if (Unset("QT_QPA_PLATFORM") && Unset("DISPLAY") && Unset("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace tw
