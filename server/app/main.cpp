// KORVOSERVER: the mail server. Runs with a tray icon where there is a
// display, and on Qt's offscreen platform where there is none.
#include "platform/Signals.h"
#include "platform/WinApp.h"
#include "server/app/ServerApp.h"

#include <QString>
#include <QtGlobal>

#include <csignal>
#include <sys/resource.h>

CServerApp theApp;

namespace {

QtMessageHandler g_qtDefaultHandler = nullptr;

// Without a display the windows live on Qt's offscreen platform, which says
// for every window that it cannot raise it or pass on its size limits; that
// is no news to the administrator reading standard error.
void QtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support")))
        return;
    if (g_qtDefaultHandler)
        g_qtDefaultHandler(type, context, text);
}

} // namespace

int main(int argc, char** argv)
{
    tw::UseOffscreenWithoutDisplay();
    g_qtDefaultHandler = qInstallMessageHandler(&QtMessages);
    // A closed peer or a closed standard output must give an error, not end
    // the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection costs a socket and an event-loop wake-up descriptor;
    // the usual soft limit of 1024 would stop the server near 500 clients.
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    return AfxWinMain(argc, argv);
}
