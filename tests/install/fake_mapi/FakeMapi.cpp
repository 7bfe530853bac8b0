// A stand-in for the MAPI library, loaded by TWINSTALL as "mapi32.dll". Its
// profile wizard does what TW_FAKE_MAPI_MODE says: "record" copies
// MAPISVC.INF as it is during the call, with the arguments, to
// TW_FAKE_MAPI_RECORD and answers as if the user cancelled; "die" ends the
// process on the spot, as a crash in the wizard would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) long LAUNCHWIZARD(void*, unsigned long flags, const char** services,
                                                                     unsigned long bufferMax, char* newProfileName)
{
    const char* mode = std::getenv("TW_FAKE_MAPI_MODE");
    if (mode && std::string(mode) == "die")
        ::raise(SIGKILL);
    const char* record = std::getenv("TW_FAKE_MAPI_RECORD");
    const char* inf = std::getenv("TW_MAPISVC_INF");
    if (record && inf) {
        std::ifstream in(inf);
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream out(record);
        out << "flags=" << flags << "\nbufferMax=" << bufferMax << "\n";
        for (const char** s = services; s && *s; s++)
            out << "service=" << *s << "\n";
        out << "---\n" << text.str();
    }
    if (newProfileName)
        newProfileName[0] = '\0';
    return 0x80040113L; // MAPI_E_USER_CANCEL
}
