// KORVOAdmin: the post office administration wizard.
#include "admin/AdminApp.h"

#include <cstdio>
#include <cstdlib>

CAdminApp theApp;

int main(int argc, char** argv)
{
    // A wizard nobody can see would wait for ever: without a window system
    // say so (Qt's offscreen platform, asked for by name, still runs it).
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "KORVOAdmin needs a window system (DISPLAY is not set); "
                             "without one, korvopo makes and changes post offices\n");
        return 1;
    }
    // InitInstance runs the whole wizard and answers false: that is the
    // program's normal end, not a failure.
    AfxWinMain(argc, argv);
    return 0;
}
