#pragma once
// The application object the programs are built around: one global object
// derived from CWinApp, constructed before main(). AfxWinMain makes the Qt
// application, runs InitInstance, the event loop and ExitInstance.
//
// Profile settings are the user's per-program INI file (QSettings, INI form):
// $XDG_CONFIG_HOME/<registry key>/<profile name>.ini, one [section] per
// settings section, values 32-bit integers or strings.
#include <string>

class QWidget;

// Show commands for the main window.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;

class CWinApp {
public:
    explicit CWinApp(const char* appName = nullptr);
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    virtual ~CWinApp();

    // FALSE ends the program before the event loop.
    virtual bool InitInstance();
    // Its result is the program's exit status.
    virtual int ExitInstance();
    // The event loop; returns when the program is told to quit.
    virtual int Run();

    int GetProfileInt(const char* section, const char* entry, int defaultValue) const;
    bool WriteProfileInt(const char* section, const char* entry, int value);
    std::string GetProfileString(const char* section, const char* entry, const char* defaultValue = "") const;
    bool WriteProfileString(const char* section, const char* entry, const char* value);
    // The INI file the profile functions use.
    std::string GetProfilePath() const;

    std::string m_pszAppName;      // title of the program (message box captions)
    std::string m_pszExeName;      // the program file's own path
    std::string m_pszRegistryKey;  // folder of the profile file
    std::string m_pszProfileName;  // name of the profile file, without ".ini"
    std::string m_pszHelpFilePath;
    QWidget* m_pMainWnd = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    int m_nExitCode = 0;
};

// The one application object (nullptr before it is constructed).
CWinApp* AfxGetApp();

// Runs the program: the Qt application over argc/argv, then InitInstance;
// when that fails ExitInstance and exit status 1, else the event loop and
// ExitInstance's result.
int AfxWinMain(int argc, char** argv);

// Ends the event loop with the given exit status (from any thread).
void AfxPostQuitMessage(int exitCode);

// The directory part of the program's own path ("" when unknown).
std::string AfxGetModuleDirectory();
