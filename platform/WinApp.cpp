/*
 * Carries a program from start to exit and keeps its settings in an INI file. The constructor
 * registers the global object; AfxWinMain picks it up, makes the QApplication and calls the
 * object's virtual steps. AfxPostQuitMessage ends the loop with a code that Run stores and the
 * default ExitInstance returns. Profile calls open the file anew, at a path worked out from the
 * object's name fields at that moment.
 */
#include "platform/WinApp.h"

#include <QApplication>
#include <QMetaObject>
#include <QSettings>
#include <QString>

#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

CWinApp* g_pApp = nullptr;

std::string ModulePath()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminator, so the length comes from its result.
    return std::string(buffer, static_cast<size_t>(n));
}

// Entry "x/y" in section "Main" becomes "Main/x_y", the same key as entry "x_y". A slash in the
// section stays and makes a nested group.
QString Key(const char* section, const char* entry)
{
    // QSettings takes "/" as a group separator; profile entries are flat.
    QString s = QString::fromUtf8(section ? section : "");
    QString e = QString::fromUtf8(entry ? entry : "");
    e.replace('/', '_');
    return s.isEmpty() ? e : s + "/" + e;
}

} // namespace

CWinApp::CWinApp(const char* appName)
{
    g_pApp = this;
    m_pszExeName = ModulePath();
    if (appName) {
        m_pszAppName = appName;
    } else {
        size_t slash = m_pszExeName.rfind('/');
        m_pszAppName = slash == std::string::npos ? m_pszExeName : m_pszExeName.substr(slash + 1);
    }
    // Copied once: changing m_pszAppName later leaves the settings file where it was.
    m_pszProfileName = m_pszAppName;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
        g_pApp = nullptr;
}

bool CWinApp::InitInstance()
{
    return true;
}

int CWinApp::ExitInstance()
{
    return m_nExitCode;
}

int CWinApp::Run()
{
    m_nExitCode = QApplication::exec();
    return m_nExitCode;
}

std::string CWinApp::GetProfilePath() const
{
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the file's place would then depend on the working
    // directory.
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    std::string key = m_pszRegistryKey.empty() ? std::string("Quorvane") : m_pszRegistryKey;
    return base + "/" + key + "/" + m_pszProfileName + ".ini";
}

int CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue) const
{
    QSettings settings(QString::fromStdString(GetProfilePath()), QSettings::IniFormat);
    QVariant value = settings.value(Key(section, entry));
    if (!value.isValid())
        return defaultValue;
    bool ok = false;
    // Stored as 32-bit values: accept the whole unsigned range and wrap it.
    qlonglong n = value.toLongLong(&ok);
    if (!ok || n < INT_MIN || n > static_cast<qlonglong>(UINT_MAX))
        return defaultValue;
    // A stored 4294967295 comes back as -1; 4294967296 is out of range and gives the default.
    return static_cast<int>(static_cast<unsigned>(n));
}

bool CWinApp::WriteProfileInt(const char* section, const char* entry, int value)
{
    QSettings settings(QString::fromStdString(GetProfilePath()), QSettings::IniFormat);
    settings.setValue(Key(section, entry), value);
    // Written out now, so that status can report a failed write to the caller.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

std::string CWinApp::GetProfileString(const char* section, const char* entry, const char* defaultValue) const
{
    QSettings settings(QString::fromStdString(GetProfilePath()), QSettings::IniFormat);
    QVariant value = settings.value(Key(section, entry));
    if (!value.isValid())
        return defaultValue ? defaultValue : "";
    return value.toString().toStdString();
}

bool CWinApp::WriteProfileString(const char* section, const char* entry, const char* value)
{
    QSettings settings(QString::fromStdString(GetProfilePath()), QSettings::IniFormat);
    // Null removes the entry, so later reads give their default; an empty string is stored as a
    // value.
    if (value)
        settings.setValue(Key(section, entry), QString::fromUtf8(value));
    else
        settings.remove(Key(section, entry));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

CWinApp* AfxGetApp()
{
    return g_pApp;
}

int AfxWinMain(int argc, char** argv)
{
    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    auto qapp = std::make_unique<QApplication>(argc, argv);
    // The programs live in the notification area: closing the last window
    // is not the end; the programs end the loop themselves.
    QApplication::setQuitOnLastWindowClosed(false);
    int code;
    if (!app->InitInstance()) {
        // Called on this path too, but its result is dropped in favour of 1.
        app->ExitInstance();
        code = 1;
    } else {
        app->Run();
        code = app->ExitInstance();
    }
    return code;
}

void AfxPostQuitMessage(int exitCode)
{
    // Queued, so the exit runs on the application object's thread, and a call made before the loop
    // starts is kept until it runs instead of being lost. Without a QCoreApplication nothing
    // happens.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

std::string AfxGetModuleDirectory()
{
    std::string path = ModulePath();
    size_t slash = path.rfind('/');
    // The result has no trailing slash: "/opt/x/prog" gives "/opt/x".
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
