#pragma once
// Inside the library: the store's own settings file
// ($XDG_CONFIG_HOME/Quorvane/KORVOPOSTOFFICE.ini) and the lock file beside the
// active post office that a running server holds.
#include "postoffice/PostOffice.h"

#include <string>

namespace po {

std::string SettingsFilePath();
std::string DefaultPOPath();
std::string ActivePOPath();                   // "" when none was set
void SetActivePOPath(const std::string& path); // throws StoreError
bool ActivePOWorks();
bool POFileInUse(const std::string& path);
PORESULT SetActivePOWorksImpl(bool works);

bool MakeDirectories(const std::string& dir);
std::string DirectoryOf(const std::string& path);
std::string AbsolutePath(const std::string& path);

} // namespace po
