// KORVOSERVER: the mail server. Runs with a tray icon where there is a
// display, and on Qt's offscreen platform where there is none.
#include "platform/Signals.h"
#include "platform/WinApp.h"
#include "server/app/ServerApp.h"

#include <csignal>
#include <sys/resource.h>

CServerApp theApp;

int main(int argc, char** argv)
{
    tw::UseOffscreenWithoutDisplay();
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
