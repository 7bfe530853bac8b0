#pragma once
// What the wizard's pages lean on: file names and paths, the file and
// computer dialogs, host checks, the remembered settings and the one way
// every page shows a message. Paths are Linux paths ('/' separates folders);
// texts are std::string, so no result is ever cut at a buffer's end.
#include <string>

class QWidget;

constexpr int FILE_KIND_ADDRESS_BOOK = 1;
constexpr int FILE_KIND_POSTOFFICE = 2;
constexpr int FILE_KIND_KEY_FILE = 4;
constexpr int FILE_KIND_LOG_FILE = 128;

constexpr int SETTING_POSTOFFICE = 0;
constexpr int SETTING_TCP_HOST = 1;
constexpr int SETTING_IPC_HOST = 2;
constexpr int SETTING_NO_TCP_WARNING = 3;

// The file dialog for a kind of file; on OK the chosen file's full path goes
// to path and the answer is the filter's number (1); on Cancel 0 and path is
// left as it was.
int BrowseForFile(QWidget* owner, std::string& path, bool open, int kind);
// The absolute, cleaned path of name (the current directory for an empty
// name). Linux has no network names for mapped drives, so toNetwork changes
// nothing: the full path is already the form every program can open.
std::string GetUncFullPath(const std::string& name, bool toNetwork);

// A name without any '.' gets '.' and extension; with replace, a name with one
// gets its folder, base name, '.' and extension; otherwise it is unchanged.
std::string AddExtension(const std::string& name, const std::string& extension, bool replace);
bool HasExtension(const std::string& name);    // a '.' anywhere, folders too
std::string GetExtensionPart(const std::string& path); // after the last '.'
std::string GetBaseName(const std::string& path);
std::string GetFileNamePart(const std::string& path, const char* extension = nullptr);
// The folder of the path, with its final '/' ("" for a bare file name).
std::string GetDirectoryPart(const std::string& path);
bool FileExists(const std::string& name);       // files and folders alike
bool IsExistingDirectory(const std::string& directory); // "" counts as existing

// Asks for the computer that runs the server; on OK its name, upper-cased,
// goes to name.
bool BrowseForComputer(QWidget* owner, std::string& name);
// Four dotted decimal fields, each 1 to 254 (what follows is not looked at).
bool IsValidIPAddress(const std::string& text);
bool IsNonEmpty(const std::string& text);

// The program's settings ($XDG_CONFIG_HOME/Quorvane/Tarnwick Administrator.ini,
// section [Settings]). String settings are read up to 1000 bytes, cut before
// a character that does not fit whole.
std::string GetSettingString(int id, const char* defaultValue = nullptr);
void SetSettingString(int id, const std::string& value);
int GetSettingInt(int id, int defaultValue);
void SetSettingInt(int id, int value);

// A message box with the application's title, brought to the front.
int ShowMessageBox(const std::string& text, unsigned type, QWidget* owner = nullptr);

namespace admin {
// Whether TCP/IP can be used here (an IPv4 socket can be made). Tests put a
// stand-in answer in place with SetSocketProbe (nullptr: the real one).
bool SocketLayerAvailable();
void SetSocketProbe(bool (*probe)());
} // namespace admin
