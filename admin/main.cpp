// KORVOAdmin: the post office administration wizard.
#include "admin/AdminApp.h"

#include <cstdlib>

CAdminApp theApp;

int main(int argc, char** argv)
{
    // A wizard needs a display; with none, Qt's offscreen platform at least
    // lets it report why on standard error instead of failing to start.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // InitInstance runs the whole wizard and answers false: that is the
    // program's normal end, not a failure.
    AfxWinMain(argc, argv);
    return 0;
}
