/*
 * Turns a number for a file kind or a setting into the text that belongs to it, and works on file
 * paths as plain strings. Settings go through SettingValueName to the application's profile, and
 * the path functions build on one another: BrowseForFile completes a name with AddExtension, then
 * cleans it with GetUncFullPath. Both dialogs register the string table before they load a text,
 * and they write to the caller's string only after OK. The socket probe is a replaceable pointer
 * shared by SocketLayerAvailable and SetSocketProbe.
 */
#include "admin/AdminHelpers.h"

#include "admin/AdminStrings.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"
#include "platform/WinApp.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cctype>
#include <climits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kSection[] = "Settings";

struct SettingName {
    int id;
    bool isString;
    const char* name;
};

// Several ids share a value name and so one stored value: 0 and 11 both mean Postoffice, 3 and 4
// both mean No TCP warning. Ids 7 to 9 have no entry, so the table is searched by id and not
// indexed.
const SettingName kSettings[] = {
    {0, true, "Postoffice"},   {1, true, "TCP Host"},  {2, true, "IPC Host"},   {3, false, "No TCP warning"},
    {4, false, "No TCP warning"}, {5, false, "logo"},   {6, true, "Path"},       {10, false, "DebugLog"},
    {11, true, "Postoffice"},  {12, false, "DebugLog"}, {13, true, "profile"},   {14, false, "Use Default profile"},
    {15, true, "Path"},
};

// The value name of a setting of the given kind; nullptr for an id that is
// not in the table or is of the other kind.
const char* SettingValueName(int id, bool isString)
{
    for (const SettingName& s : kSettings)
        if (s.id == id)
            return s.isString == isString ? s.name : nullptr;
    return nullptr;
}

constexpr size_t kMaxSettingString = 1000;

// Opens and closes an IPv4 stream socket without connecting it, so a true answer says that sockets
// can be made, not that a host can be reached.
bool RealSocketProbe()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Must not be null, since SocketLayerAvailable calls it without a check; SetSocketProbe keeps to
// this by putting the real probe in for nullptr.
bool (*g_socketProbe)() = RealSocketProbe;

std::string KindExtension(int kind)
{
    switch (kind) {
    case FILE_KIND_ADDRESS_BOOK: return tw::LoadString(IDS_EXT_ADDRESS_BOOK);
    case FILE_KIND_POSTOFFICE: return tw::LoadString(IDS_EXT_POSTOFFICE);
    case FILE_KIND_KEY_FILE: return tw::LoadString(IDS_EXT_KEY_FILE);
    case FILE_KIND_LOG_FILE: return tw::LoadString(IDS_EXT_LOG_FILE);
    default: return {};
    }
}

std::string KindDescription(int kind)
{
    switch (kind) {
    case FILE_KIND_ADDRESS_BOOK: return tw::LoadString(IDS_DESC_ADDRESS_BOOK);
    case FILE_KIND_POSTOFFICE: return tw::LoadString(IDS_DESC_POSTOFFICE);
    case FILE_KIND_KEY_FILE: return tw::LoadString(IDS_DESC_KEY_FILE);
    case FILE_KIND_LOG_FILE: return tw::LoadString(IDS_DESC_LOG_FILE);
    default: return {};
    }
}

std::string CurrentDirectory()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

} // namespace

namespace admin {

bool SocketLayerAvailable()
{
    return g_socketProbe();
}

void SetSocketProbe(bool (*probe)())
{
    g_socketProbe = probe ? probe : RealSocketProbe;
}

} // namespace admin

int BrowseForFile(QWidget* owner, std::string& path, bool open, int kind)
{
    admin::RegisterAdminStrings();
    const std::string extension = KindExtension(kind);
    const std::string description = KindDescription(kind);
    QFileDialog dialog(owner);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // In save mode the dialog does not ask before an existing file is chosen, so a caller that
    // writes has to handle that case itself.
    if (!open)
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilter(QString::fromStdString(description + " (*." + extension + ")"));
    dialog.setDefaultSuffix(QString::fromStdString(extension));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return 0;
    std::string chosen = dialog.selectedFiles().front().toStdString();
    // A name typed without an extension gets the kind's (never a bare '.').
    std::string chosenExtension = GetExtensionPart(chosen);
    chosen = AddExtension(chosen, chosenExtension.empty() ? extension : chosenExtension, false);
    path = GetUncFullPath(chosen, true);
    return 1;
}

// Cleans the path by its text alone: links are not followed and nothing has to exist. From
// /srv/a/../b/./c the parts srv and a are taken, a is dropped at .., then b and c are added, which
// gives /srv/b/c.
std::string GetUncFullPath(const std::string& name, bool)
{
    std::string full = name.empty() ? CurrentDirectory() : name[0] == '/' ? name : CurrentDirectory() + "/" + name;
    std::vector<std::string> parts;
    size_t start = 0;
    // start may equal the length after a final '/': substr then gives an empty part, which is
    // skipped, so /srv/ ends as /srv.
    while (start <= full.size()) {
        size_t slash = full.find('/', start);
        std::string part = full.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

bool HasExtension(const std::string& name)
{
    return name.find('.') != std::string::npos;
}

std::string GetExtensionPart(const std::string& path)
{
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// Cuts at the last '.' first and then takes what follows the last '/', so /srv/office.tpo goes
// through /srv/office to office.
std::string GetBaseName(const std::string& path)
{
    size_t dot = path.rfind('.');
    std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    size_t slash = stem.rfind('/');
    return slash == std::string::npos ? stem : stem.substr(slash + 1);
}

std::string GetFileNamePart(const std::string& path, const char* extension)
{
    if (extension)
        return GetBaseName(path) + "." + extension;
    const std::string own = GetExtensionPart(path);
    return own.empty() ? GetBaseName(path) : GetBaseName(path) + "." + own;
}

std::string GetDirectoryPart(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// With replace, /srv/office.tpo and txt give /srv/ plus office plus .txt. The extension is passed
// without its '.', which is added here.
std::string AddExtension(const std::string& name, const std::string& extension, bool replace)
{
    if (!HasExtension(name))
        return name + "." + extension;
    if (replace)
        return GetDirectoryPart(name) + GetBaseName(name) + "." + extension;
    return name;
}

// Any failure of stat counts as missing, so a link to nothing or a folder that may not be searched
// gives false too.
bool FileExists(const std::string& name)
{
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0;
}

bool IsExistingDirectory(const std::string& directory)
{
    // GetDirectoryPart gives an empty string for a bare file name, which stands for the current
    // directory.
    if (directory.empty())
        return true;
    struct stat st {};
    return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BrowseForComputer(QWidget* owner, std::string& name)
{
    admin::RegisterAdminStrings();
    // There is no network neighbourhood to walk here: the user names the
    // computer (its LAN name or its host name).
    QDialog dialog(owner);
    dialog.setObjectName("BrowseForComputer");
    dialog.setWindowTitle(QString::fromStdString(tw::LoadString(AFX_IDS_APP_TITLE)));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QString::fromStdString(tw::LoadString(IDS_CHOOSE_COMPUTER)), &dialog);
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName("computer");
    edit->setMaxLength(255);
    label->setBuddy(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    std::string chosen = edit->text().trimmed().toStdString();
    if (chosen.empty())
        return false;
    // The cast keeps UTF-8 bytes above 127 from turning negative, which toupper must not be given.
    for (char& ch : chosen)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    name = chosen;
    return true;
}

bool IsValidIPAddress(const std::string& text)
{
    // As "%d.%d.%d.%d" reads it: blanks and a sign before each number, the
    // dots exactly; numbers are bounded here so none can overflow.
    const char* p = text.c_str();
    for (int field = 0; field < 4; field++) {
        if (field > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        long value = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Past 99999 further digits are read but no longer counted, so value stays at 999999
            // or less. A field of 1234567 stops at 123456 and then fails the range check.
            if (value < 100000)
                value = value * 10 + (*p - '0');
            p++;
        }
        if (negative)
            value = -value;
        if (value < 1 || value > 254)
            return false;
    }
    return true;
}

bool IsNonEmpty(const std::string& text)
{
    return !text.empty();
}

// The default comes back, with nullptr read as an empty text, when the id is unknown, belongs to a
// whole-number setting, or no application object exists.
std::string GetSettingString(int id, const char* defaultValue)
{
    const char* name = SettingValueName(id, true);
    CWinApp* app = AfxGetApp();
    std::string value = name && app ? app->GetProfileString(kSection, name, defaultValue ? defaultValue : "")
                                    : std::string(defaultValue ? defaultValue : "");
    if (value.size() > kMaxSettingString) {
        // Cut before the character that does not fit whole: UTF-8
        // continuation bytes (10xxxxxx) never start one.
        size_t cut = kMaxSettingString;
        // The value is longer than the limit here, so value[cut] exists. If a three-byte character
        // starts at byte 999, byte 1000 is a continuation, cut steps back to 999 and the whole
        // character goes.
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
            cut--;
        value.resize(cut);
    }
    return value;
}

void SetSettingString(int id, const std::string& value)
{
    const char* name = SettingValueName(id, true);
    if (CWinApp* app = AfxGetApp(); name && app)
        app->WriteProfileString(kSection, name, value.c_str());
}

int GetSettingInt(int id, int defaultValue)
{
    const char* name = SettingValueName(id, false);
    CWinApp* app = AfxGetApp();
    return name && app ? app->GetProfileInt(kSection, name, defaultValue) : defaultValue;
}

void SetSettingInt(int id, int value)
{
    const char* name = SettingValueName(id, false);
    if (CWinApp* app = AfxGetApp(); name && app)
        app->WriteProfileInt(kSection, name, value);
}

// The owner is not used. The flag is added to whatever type the page passes, and the title is the
// one InitInstance set.
int ShowMessageBox(const std::string& text, unsigned type, QWidget*)
{
    return AfxMessageBox(text, type | MB_SETFOREGROUND);
}
