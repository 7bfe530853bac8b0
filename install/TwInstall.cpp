// TWINSTALL: the MAPISVC.INF entries, the profile wizard run and the start
// of KORVOAdmin. The illustrations are in Illustrations.cpp.
#include "install/TwInstall.h"
#include "install/Mapisvc.h"

#include <QApplication>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace twinstall {

namespace {

const char kMapiLibrary[] = "mapi32.dll";
const char kAdminProgram[] = "KORVOAdmin";
const char kServiceName[] = "Quorvane Tarnwick";

// The library's own file: a value that is exactly this gets the directory.
const char kProviderFile[] = "korvo.dll";

struct Entry {
    const char* key;
    const char* value;
};
struct Section {
    const char* name;
    const Entry* entries;
    size_t count;
};

const Entry kKorvo[] = {
    {"PR_DISPLAY_NAME", "Quorvane Tarnwick"},   {"PR_RESOURCE_FLAGS", "SERVICE_SINGLE_COPY"},
    {"Providers", "KORVO_AB, KORVO_XP"},        {"PR_SERVICE_DLL_NAME", kProviderFile},
    {"PR_SERVICE_SUPPORT_FILES", kProviderFile}, {"PR_SERVICE_DELETE_FILES", kProviderFile},
    {"PR_SERVICE_ENTRY_NAME", "ServiceEntry"},  {"WIZARD_ENTRY_NAME", "TarnwickWizard"},
};
const Entry kKorvoAb[] = {
    {"PR_RESOURCE_TYPE", "MAPI_AB_PROVIDER"},     {"PR_RESOURCE_FLAGS", "STATUS_PRIMARY_IDENTITY"},
    {"PR_PROVIDER_DLL_NAME", kProviderFile},      {"PR_PROVIDER_DISPLAY", "Tarnwick address book"},
    {"PR_DISPLAY_NAME", "Tarnwick address book"},
};
const Entry kKorvoXp[] = {
    {"PR_RESOURCE_TYPE", "MAPI_TRANSPORT_PROVIDER"}, {"PR_RESOURCE_FLAGS", "STATUS_PRIMARY_IDENTITY"},
    {"PR_PROVIDER_DLL_NAME", kProviderFile},         {"PR_PROVIDER_DISPLAY", "Tarnwick courier"},
    {"PR_DISPLAY_NAME", "Tarnwick courier"},
};
const Section kMapisvcEntries[] = {
    {"KORVO", kKorvo, std::size(kKorvo)},
    {"KORVO_AB", kKorvoAb, std::size(kKorvoAb)},
    {"KORVO_XP", kKorvoXp, std::size(kKorvoXp)},
};

void Complain(const std::string& what)
{
    std::fprintf(stderr, "TWINSTALL: %s\n", what.c_str());
}

// The library loaded by name the way the platform's loader finds it, or null.
void* LoadMapi()
{
    return ::dlopen(kMapiLibrary, RTLD_NOW | RTLD_LOCAL);
}

// The box that tells the setup's user why KORVOAdmin did not start: a real
// one with a display, standard error without (a setup run from a script).
void ShowStartError(int error)
{
    char text[64];
    std::snprintf(text, sizeof text, "Error : %d", error);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    const QString platform = app ? QGuiApplication::platformName() : QString();
    if (app && platform != "offscreen" && platform != "minimal") {
        QMessageBox::critical(nullptr, "RunWizard GetLastError", text);
        return;
    }
    std::fprintf(stderr, "RunWizard GetLastError: %s\n", text);
}

int RunMapiProfileWizard(void* window)
{
    void* mapi = LoadMapi();
    if (!mapi)
        return 0;
    std::string why;
    CMapisvcFile file;
    // A run that died while it had the personal address book taken out left
    // its value beside the file: put it back before anything else.
    if (!file.Open(why) || !file.RestorePersonalAddressBook(why)) {
        Complain(why);
        ::dlclose(mapi);
        return 0;
    }
    auto entry = reinterpret_cast<LAUNCHWIZARDENTRY>(::dlsym(mapi, "LAUNCHWIZARD"));
    if (!entry) {
        ::dlclose(mapi);
        return 0;
    }
    // The wizard would offer the personal address book beside ours; it is
    // out of MAPISVC.INF only for the wizard's call.
    bool removed = false;
    if (!file.TakeOutPersonalAddressBook(removed, why)) {
        Complain(why);
        ::dlclose(mapi);
        return 0;
    }
    const char* services[] = {kServiceName, nullptr};
    char profile[256] = "";
    entry(window, MAPI_PW_LAUNCHED_BY_CONFIG | MAPI_PW_PROVIDER_UI_ONLY, services, 255, profile);
    int result = 1;
    if (removed && !file.RestorePersonalAddressBook(why)) {
        Complain(why + " (it is put back by the next call)");
        result = 0;
    }
    ::dlclose(mapi);
    return result;
}

int RunAdminProgram(const std::string& directory)
{
    const std::string program = directory + kAdminProgram;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program runs in the installation directory, as it was started there.
    int error = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    if (error == 0) {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ShowStartError(error);
        return 0;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 1;
}

} // namespace

bool InstallationDirectory(const char* text, std::string& directory)
{
    // The folder need not exist yet: a setup may register its services
    // before it copies its files. A line break would end the entry's line
    // in MAPISVC.INF and start another.
    if (!text || text[0] != '/' || std::strpbrk(text, "\r\n"))
        return false;
    directory = text;
    if (directory.back() != '/')
        directory += '/';
    return true;
}

bool WriteMapisvcEntries(CMapisvcFile& file, const std::string& directory)
{
    bool ok = file.Profile().Write("Services", "KORVO", std::string(kServiceName));
    for (const Section& section : kMapisvcEntries) {
        for (size_t i = 0; i < section.count; i++) {
            std::string value = section.entries[i].value;
            if (value == kProviderFile)
                value = directory + kProviderFile;
            ok = file.Profile().Write(section.name, section.entries[i].key, value) && ok;
        }
    }
    return ok;
}

} // namespace twinstall

using namespace twinstall;

extern "C" int EditMapisvc(void*, uint32_t*, const char* text)
{
    std::string directory;
    if (!InstallationDirectory(text, directory)) {
        Complain("the installation directory must be an absolute path on one line");
        return 0;
    }
    std::string why;
    CMapisvcFile file;
    if (!file.Open(why) || !file.RestorePersonalAddressBook(why)) {
        Complain(why);
        return 0;
    }
    // Every entry goes into the one copy in memory, which replaces the file
    // in one rename: a setup never leaves half of the service registered.
    if (!WriteMapisvcEntries(file, directory) || !file.Profile().Save(why)) {
        Complain(why.empty() ? "the installation directory cannot be written into MAPISVC.INF" : why);
        return 0;
    }
    return 1;
}

extern "C" int RunWizard(void* window, uint32_t* value, const char* text)
{
    if (!value)
        return 0;
    switch (*value) {
    case 0:
        return RunMapiProfileWizard(window);
    case 1: {
        std::string directory;
        if (!InstallationDirectory(text, directory)) {
            Complain("the installation directory must be an absolute path on one line");
            return 0;
        }
        return RunAdminProgram(directory);
    }
    default:
        return 0;
    }
}

extern "C" int CheckMapi(void*, uint32_t*, const char*)
{
    void* mapi = LoadMapi();
    if (!mapi)
        return 0;
    ::dlclose(mapi);
    return 1;
}
