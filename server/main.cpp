// KORVOSERVER: the mail server. Runs with a tray icon where there is a
// display, and on Qt's offscreen platform where there is none.
#include "platform/Signals.h"
#include "platform/WinApp.h"
#include "server/core/ServerApp.h"

#include <csignal>

CServerApp theApp;

int main(int argc, char** argv)
{
    tw::UseOffscreenWithoutDisplay();
    // A closed peer or a closed standard output must give an error, not end
    // the server.
    std::signal(SIGPIPE, SIG_IGN);
    return AfxWinMain(argc, argv);
}
